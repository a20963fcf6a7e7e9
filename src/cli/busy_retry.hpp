// The retry of an operation that failed because its pool was busy: the
// policy from the command line, the loop and the note it adds to the hint.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cli/unit_values.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

struct RetryPolicy {
  std::uint32_t retries = 1;
  DurationMs delay{50};
};
inline constexpr DurationMs kDefaultRetryDelay{50};

// No policy for 0 retries (the delay text is then not read); else the delay
// from `retry_delay` (parse_duration) when given, 50 ms otherwise.
core::Result<std::optional<RetryPolicy>> retry_policy(std::uint32_t retries, const std::optional<std::string>& retry_delay);

// "Retry attempts: N (waited Mms)." appended to the hint.
core::Error with_retry_note(core::Error error, std::uint32_t attempts, DurationMs waited);

// Pauses between attempts; replaceable so tests need not sleep.
using Sleeper = std::function<void(DurationMs)>;
// Sleeps the calling thread; a saturated delay is cut to what the clock can hold.
void sleep_for(DurationMs d);

// The backoff of the Busy failures that `takes` picks out, made whether or
// not a policy was given: the first pause `first`, each next one twice as
// long up to `most`, until another would bring the pauses past `budget` in
// all. A policy's retries come after it.
struct BusyBackoff {
  bool (*takes)(const core::Error&) = nullptr;
  DurationMs first{10};
  DurationMs most{250};
  DurationMs budget{5000};
};

// A server's refusal of a storage request for want of a permit: nothing was
// stored, and its permits free within moments unless it is overloaded. So an
// append is tried again at once and then more slowly for up to 5 s, as a
// local append waits for a held lock, before the refusal is reported.
BusyBackoff server_storage_backoff();

// Runs `attempt` until it succeeds, fails with a kind other than Busy, or the
// backoff (for the failures it takes) and then the policy's retries are used
// up; a retried failure carries the retry note.
template <typename T, typename Attempt>
core::Result<T> with_busy_backoff(const std::optional<RetryPolicy>& policy, const std::optional<BusyBackoff>& backoff,
                                  Attempt&& attempt, const Sleeper& sleep = sleep_for) {
  if (!policy && !backoff) return attempt();
  std::uint32_t retries = 0;
  std::uint32_t attempts = 0;
  DurationMs waited{0};
  DurationMs backed_off{0};
  DurationMs next = backoff ? backoff->first : DurationMs{0};
  // Saturating: a huge delay repeated must not wrap the total.
  auto pause = [&](DurationMs d) {
    sleep(d);
    waited = waited.count() > UINT64_MAX - d.count() ? DurationMs(UINT64_MAX) : waited + d;
  };
  for (;;) {
    core::Result<T> result = attempt();
    ++attempts;
    if (result) return result;
    if (result.error().kind() == core::ErrorKind::Busy) {
      if (backoff && backoff->takes(result.error()) && next.count() <= backoff->budget.count() - backed_off.count()) {
        pause(next);
        backed_off += next;
        next = std::min(backoff->most, next + next);
        continue;
      }
      if (policy && retries < policy->retries) {
        pause(policy->delay);
        ++retries;
        continue;
      }
    }
    if (attempts == 1) return result;
    return std::unexpected(with_retry_note(std::move(result.error()), attempts, waited));
  }
}

// The same with the policy alone.
template <typename T, typename Attempt>
core::Result<T> with_busy_retry(const std::optional<RetryPolicy>& policy, Attempt&& attempt,
                                const Sleeper& sleep = sleep_for) {
  return with_busy_backoff<T>(policy, std::nullopt, std::forward<Attempt>(attempt), sleep);
}

}  // namespace tarnwick::cli
