/*
 * Turns the retry options into a policy, and supplies the sleep and the hint note used by the
 * retry loop templates of the header.
 */
#include "cli/busy_retry.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "api/remote_errors.hpp"
#include "platform/clock.hpp"

namespace tarnwick::cli {
using core::Error;
using core::Result;
using core::fail;

Result<std::optional<RetryPolicy>> retry_policy(std::uint32_t retries, const std::optional<std::string>& retry_delay) {
  if (retries == 0) return std::optional<RetryPolicy>();
  RetryPolicy policy{retries, kDefaultRetryDelay};
  if (retry_delay) {
    auto delay = parse_duration(*retry_delay);
    if (!delay) return fail(std::move(delay.error()));
    policy.delay = *delay;
  }
  return std::optional<RetryPolicy>(policy);
}

BusyBackoff server_storage_backoff() { return BusyBackoff{&api::is_server_storage_busy}; }

void sleep_for(DurationMs d) {
  constexpr std::uint64_t kMaxMs = 9'000'000'000'000ull;  // below the nanosecond clock's limit
  // Cut before multiplying: 9e12 ms times 1,000,000 is 9e18 ns, just under the signed 64-bit limit
  // of about 9.22e18.
  platform::sleep_ns(std::min<std::uint64_t>(d.count(), kMaxMs) * 1'000'000);
}

// The first attempt counts too: two retries at 50 ms give "Retry attempts: 3 (waited 100ms)."
Error with_retry_note(Error error, std::uint32_t attempts, DurationMs waited) {
  auto ms = waited.count();
  std::string note = fmt::format("Retry attempts: {} (waited {}ms).", attempts, ms);
  // The one hint that grows rather than staying as first set.
  error.set_hint(error.hint() ? *error.hint() + " " + note : note);
  return error;
}

}  // namespace tarnwick::cli
