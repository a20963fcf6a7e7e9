// How a follow runs: the options of the follow commands, read from the
// command line, and what the follow engine and its waits make of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/option_values.hpp"
#include "core/error.hpp"
#include "core/follow.hpp"
#include "jq_filter/where.hpp"
#include "platform/file.hpp"

namespace tarnwick::cli {

struct FollowOptions {
  std::optional<std::uint64_t> since;  // nanoseconds since the epoch
  std::optional<double> replay;
  std::vector<std::string> tags;
  std::vector<jq_filter::WhereFilter> filters;
  std::optional<std::string> me;
  std::optional<std::chrono::milliseconds> timeout;
  std::uint64_t tail = 0;
  std::shared_ptr<const std::atomic<bool>> stop;
  bool one = false;
  bool no_follow = false;
  bool quiet_drops = false;
  bool notify = true;
  ColorMode color = ColorMode::Never;
  OutputFormat format = OutputFormat::Json;
};

// Reads --since (against the clock now) and --timeout into `options`;
// the first failure is returned.
core::Status read_follow_window(const std::optional<std::string>& since, const std::optional<std::string>& timeout,
                          FollowOptions& options);

// Copies the lists and scalars; both copies share one stop flag.
FollowOptions clone_follow_options(const FollowOptions& options);

// How the follow engine runs for these options.
core::FollowSettings follow_settings(const FollowOptions& options);

// The exit code of a follow that Ctrl-C ended.
inline constexpr int kInterruptedExit = 130;

// Now plus the timeout on the monotonic clock (saturating), or nothing
// without a timeout: the inactivity deadline of a follow loop.
std::optional<std::uint64_t> inactivity_deadline(const FollowOptions& options);

// How long opening the pool may wait for its lock: for the timeout from now,
// and while the stop flag stays clear.
platform::LockWait follow_open_wait(const FollowOptions& options);
// A failed open: one that the timeout cut short ends as the timeout does
// (124), one that the stop flag cut short as the stop flag does (0); any
// other failure stays.
core::Result<int> follow_open_failed(core::Error error);

}  // namespace tarnwick::cli
