// Command support shared by the drivers: pool references, the hints for a
// missing pool, the busy-retry loop, the retry command line and the pool
// directory check.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/pool_client.hpp"
#include "api/udp.hpp"
#include "api/url.hpp"
#include "core/error.hpp"
#include "core/lite3/lite3.hpp"
#include "cli/support_parse.hpp"

namespace tarnwick::cli {

// A parsed pool reference.
struct LocalPoolRef {
  std::filesystem::path path;
};
struct RemotePoolRef {
  std::string base_url;  // always with path "/", e.g. http://127.0.0.1:9700/
  std::string pool;      // the segment as written (escapes not decoded)
};
struct UdpPoolRef {
  api::UdpPoolUrl url;
};
using PoolRef = std::variant<LocalPoolRef, RemotePoolRef, UdpPoolRef>;

Result<PoolRef> parse_pool_ref(std::string_view text, const std::filesystem::path& pool_dir);
Result<std::filesystem::path> resolve_local_pool_ref(std::string_view text, const std::filesystem::path& pool_dir);
// The refusal of a command that never takes a UDP address, and the check of
// a reference as typed against it.
Error udp_ref_unsupported_error();
Status refuse_udp_ref(std::string_view text);

// Hints for a NotFound error without a hint; any other error passes unchanged.
Error hint_pool_not_found(Error error, std::string_view text);
Error hint_missing_pool(Error error, std::string_view command, std::string_view text,
                        std::optional<std::string> retry_command);
Error hint_fetch_not_found(Error error, std::string_view text);

// Busy retry.
struct RetryPolicy {
  std::uint32_t retries = 1;
  DurationMs delay{50};
};
inline constexpr DurationMs kDefaultRetryDelay{50};

// No policy for 0 retries (the delay text is then not read); else the delay
// from `retry_delay` (parse_duration) when given, 50 ms otherwise.
Result<std::optional<RetryPolicy>> retry_policy(std::uint32_t retries, const std::optional<std::string>& retry_delay);

// "Retry attempts: N (waited Mms)." appended to the hint.
Error with_retry_note(Error error, std::uint32_t attempts, DurationMs waited);

// Pauses between attempts; replaceable so tests need not sleep.
using Sleeper = std::function<void(DurationMs)>;
// Sleeps the calling thread; a saturated delay is cut to what the clock can hold.
void sleep_for(DurationMs d);

// Runs `attempt` until it succeeds, fails with a kind other than Busy, or the
// policy's retries are used up; a retried failure carries the retry note.
template <typename T, typename Attempt>
Result<T> with_busy_retry(const std::optional<RetryPolicy>& policy, Attempt&& attempt,
                          const Sleeper& sleep = sleep_for) {
  if (!policy) return attempt();
  std::uint32_t retries = 0;
  DurationMs waited{0};
  for (;;) {
    Result<T> result = attempt();
    if (result) return result;
    if (result.error().kind() == ErrorKind::Busy && retries < policy->retries) {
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

// Quoting for the suggested command lines of hints.
std::string shell_quote_arg(std::string_view text);
std::string join_command_line(const std::vector<std::string>& arguments);
std::string follow_retry_command(std::string_view pool, std::uint64_t tail, bool one,
                                 const std::optional<std::string>& timeout, const std::optional<std::string>& since,
                                 const std::vector<std::string>& where_expr, const std::vector<std::string>& tags,
                                 bool quiet_drops, bool no_notify, std::optional<double> replay);
// The shortest decimal text that reads back as the same double, never in exponent form.
std::string shortest_decimal(double value);

// Creates the directory and its missing parents; an existing one is success.
Status ensure_pool_dir(const std::filesystem::path& dir);

// What a command needs to open its pool: the reference as typed, the target
// its client knows the pool by, and what to do when the pool is missing.
struct CommandPool {
  std::string_view command;
  std::string_view text;
  const PoolTarget& target;
  bool create = false;
  std::optional<std::string> size_text;      // --create-size
  std::optional<std::string> retry_command;  // for the missing-pool hint
};
// Opens the pool through `client`, or creates it when it is missing and
// `create` is set (the errors of creating come back unchanged); any other
// failure gets the missing-pool hint of `command`. The pool's lock is
// waited for only as `wait` allows.
Result<Pool> open_command_pool(const PoolClient& client, const CommandPool& target,
                               const std::filesystem::path& pool_dir, const platform::LockWait& wait = {});

// Opens the pool through `client`, or creates it when it is missing and
// `create` is set. Any other failure comes back unchanged.
Result<Pool> open_or_create_pool(const PoolClient& client, const PoolTarget& target, bool create,
                                 const std::filesystem::path& pool_dir, const std::optional<std::string>& size_text);

}  // namespace tarnwick::cli
