// The notices a follow writes on standard error: the loss accounting of one
// loop run with its rate-limited "drop" notices, and the "filter" notices.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/follow_options.hpp"
#include "cli/output_notice.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

// A notice of the follow loop, stamped now; nothing when the clock fails.
std::optional<Notice> follow_notice(std::string kind, std::string_view pool, std::string message);

// Says once why a filter cannot decide some messages (a bound of the engine);
// the failure of the output before it, as emit_notice.
core::Status emit_filter_notice(const FollowOptions& options, std::string_view pool, std::string text);

// Loss accounting of one loop run, with rate-limited "drop" notices.
class DropTracker {
 public:
  DropTracker(const FollowOptions& options, std::string pool, std::string pool_path)
      : options_(&options), pool_(std::move(pool)), pool_path_(std::move(pool_path)) {}

  // Called just before a notice is written, for output the caller holds
  // apart from standard output that the notice follows.
  void before_notice(std::function<core::Status()> ready) { before_notice_ = std::move(ready); }
  // Records the loss of [first, end), then flushes unforced.
  void note_dropped_range(std::uint64_t first, std::uint64_t end);
  // Writes the pending notice; unforced at most once a second. Called after
  // every message: nothing pending costs no call and no clock read.
  void flush(bool forced) {
    if (pending_) flush_pending(forced);
  }
  // A failure of the output a notice follows. It leaves that notice and
  // every later one untold, for a loop that may be where no error can be
  // returned; the loop takes it and ends with it.
  [[gnu::hot]] core::Status take_failure() {
    if (!failed_) return {};
    core::Error error = std::move(*failed_);
    failed_.reset();
    return core::fail(std::move(error));
  }
  bool dropped() const { return dropped_; }
  // 1 for a finite read that lost messages, else 0.
  int finite_read_code() const { return options_->no_follow && dropped_ ? 1 : 0; }

 private:
  void flush_pending(bool forced);

  const FollowOptions* options_;
  std::function<core::Status()> before_notice_;
  std::optional<core::Error> failed_;
  std::string pool_;
  std::string pool_path_;
  bool pending_ = false;
  std::uint64_t last_seen_seq_ = 0;
  std::uint64_t next_seen_seq_ = 0;
  std::uint64_t dropped_count_ = 0;
  std::optional<std::uint64_t> last_notice_ns_;  // monotonic
  bool dropped_ = false;
};

}  // namespace tarnwick::cli
