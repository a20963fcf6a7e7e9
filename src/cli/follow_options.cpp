/*
 * Translates the follow options for the parts that use them. read_follow_window turns the typed
 * window into values; follow_settings hands them to the engine, while follow_open_wait applies the
 * same timeout and stop flag to the wait for the pool's lock. follow_open_failed then maps a wait
 * that was cut short to an exit code.
 */
#include "cli/follow_options.hpp"

#include <algorithm>
#include <limits>

#include "api/message.hpp"
#include "cli/saturating.hpp"
#include "cli/unit_values.hpp"
#include "platform/clock.hpp"

namespace tarnwick::cli {
using core::Error;
using core::FollowEvent;
using core::FollowSettings;
using core::Result;
using core::Status;
using core::fail;
using core::lock_wait_event;
using core::now_unix_nanos;

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kOptionsNsPerMs = 1'000'000;

}  // namespace

Status read_follow_window(const std::optional<std::string>& since, const std::optional<std::string>& timeout,
                          FollowOptions& options) {
  if (since) {
    auto now = now_unix_nanos();
    if (!now) return fail(std::move(now.error()));
    auto at = parse_since(*since, *now);
    if (!at) return fail(std::move(at.error()));
    options.since = *at;
  }
  if (timeout) {
    auto duration = parse_duration(*timeout);
    if (!duration) return fail(std::move(duration.error()));
    // Saturated durations stay far beyond any run.
    options.timeout = std::chrono::milliseconds(std::min<std::uint64_t>(duration->count(), 1ull << 50));
  }
  return {};
}

// Copies member by member, so a member added to FollowOptions must be added here too, or the copy
// silently keeps its default.
FollowOptions clone_follow_options(const FollowOptions& options) {
  FollowOptions copy;
  copy.since = options.since;
  copy.replay = options.replay;
  copy.tags = options.tags;
  copy.filters = options.filters;
  copy.me = options.me;
  copy.timeout = options.timeout;
  copy.tail = options.tail;
  copy.stop = options.stop;
  copy.one = options.one;
  copy.no_follow = options.no_follow;
  copy.quiet_drops = options.quiet_drops;
  copy.notify = options.notify;
  copy.color = options.color;
  copy.format = options.format;
  return copy;
}

FollowSettings follow_settings(const FollowOptions& options) {
  FollowSettings settings;
  settings.history = options.since.has_value();
  settings.tail = options.tail;
  // A replay is finite even without no_follow.
  settings.finite = options.no_follow || options.replay.has_value();
  settings.replay = options.replay;
  if (options.timeout) settings.timeout_ns = static_cast<std::uint64_t>(options.timeout->count()) * kOptionsNsPerMs;
  settings.stop = options.stop;
  return settings;
}

std::optional<std::uint64_t> inactivity_deadline(const FollowOptions& options) {
  if (!options.timeout) return std::nullopt;
  // A negative timeout counts as 0; cast directly, it would become a huge unsigned wait.
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(options.timeout->count(), 0));
  // The division tests for overflow before multiplying: 5 ms adds 5,000,000 ns, while anything
  // above 18,446,744,073,709 ms becomes the maximum, and saturating_add keeps the sum there.
  return saturating_add(platform::monotonic_now_ns(), ms > kMaxU64 / kOptionsNsPerMs ? kMaxU64 : ms * kOptionsNsPerMs);
}

platform::LockWait follow_open_wait(const FollowOptions& options) {
  platform::LockWait wait;
  // A plain pointer without ownership: the flag must be kept alive by its shared owners for as
  // long as the wait is used.
  wait.cancel = options.stop.get();
  wait.deadline_ns = inactivity_deadline(options);
  return wait;
}

Result<int> follow_open_failed(Error error) {
  // Cut short by the stop flag, nothing was read, so nothing was lost.
  if (auto ended = lock_wait_event(error)) return *ended == FollowEvent::TimedOut ? 124 : 0;
  return fail(std::move(error));
}

}  // namespace tarnwick::cli
