// The retry of an operation that failed because its pool was busy: the
// policy from the command line, the loop and the note it adds to the hint.
#pragma once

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

// Runs `attempt` until it succeeds, fails with a kind other than Busy, or the
// policy's retries are used up; a retried failure carries the retry note.
template <typename T, typename Attempt>
core::Result<T> with_busy_retry(const std::optional<RetryPolicy>& policy, Attempt&& attempt,
                          const Sleeper& sleep = sleep_for) {
  if (!policy) return attempt();
  std::uint32_t retries = 0;
  DurationMs waited{0};
  for (;;) {
    core::Result<T> result = attempt();
    if (result) return result;
    if (result.error().kind() == core::ErrorKind::Busy && retries < policy->retries) {
      sleep(policy->delay);
      // Saturating: a huge delay repeated must not wrap the total.
      waited = waited.count() > UINT64_MAX - policy->delay.count() ? DurationMs(UINT64_MAX) : waited + policy->delay;
      ++retries;
      continue;
    }
    if (retries == 0) return result;
    return std::unexpected(with_retry_note(std::move(result.error()), retries + 1, waited));
  }
}

}  // namespace tarnwick::cli
