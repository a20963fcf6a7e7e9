/*
 * Stamps notices and turns losses into "drop" notices. A loss joins the pending notice, which
 * flush_pending writes when forced or when the interval has passed, after the caller's held output
 * has gone out. A failure on the way is kept in failed_ and blocks later notices until
 * take_failure collects it.
 */
#include "cli/follow_notices.hpp"

#include <nlohmann/json.hpp>

#include "cli/follow_options.hpp"
#include "cli/output_notice.hpp"
#include "cli/output_support.hpp"
#include "cli/saturating.hpp"
#include "platform/clock.hpp"

namespace tarnwick::cli {
using core::Status;

namespace {

constexpr std::uint64_t kNoticeIntervalNs = 1'000'000'000;

}  // namespace

std::optional<Notice> follow_notice(std::string kind, std::string_view pool, std::string message) {
  auto time = now_rfc3339();
  if (!time) return std::nullopt;
  Notice notice;
  notice.kind = std::move(kind);
  notice.time = std::move(*time);
  notice.cmd = "follow";
  notice.pool = std::string(pool);
  notice.message = std::move(message);
  return notice;
}

Status emit_filter_notice(const FollowOptions& options, std::string_view pool, std::string text) {
  auto notice = follow_notice("filter", pool, std::move(text));
  if (!notice) return {};
  return emit_notice(*notice, options.color, options.format);
}

void DropTracker::note_dropped_range(std::uint64_t first, std::uint64_t end) {
  if (first >= end) return;
  // Set before the quiet check, so a finite read that lost messages still exits with 1 when its
  // notices are silenced.
  dropped_ = true;
  if (options_->quiet_drops) return;
  if (pending_) {
    // Widens the pending notice: [5, 8) and then [10, 12) give last seen 4, next seen 12 and a
    // count of 5, not the width of the gap.
    dropped_count_ = saturating_add(dropped_count_, end - first);
    next_seen_seq_ = end;
  } else {
    pending_ = true;
    last_seen_seq_ = first == 0 ? 0 : first - 1;
    next_seen_seq_ = end;
    dropped_count_ = end - first;
  }
  flush(false);
}

void DropTracker::flush_pending(bool forced) {
  const std::uint64_t now = platform::monotonic_now_ns();
  // Returning here leaves the notice pending, so later losses join it until the interval is over.
  if (!forced && last_notice_ns_ && saturating_add(*last_notice_ns_, kNoticeIntervalNs) > now) return;
  if (failed_) return;
  if (before_notice_) {
    if (auto ready = before_notice_(); !ready) {
      failed_ = std::move(ready).error();
      return;
    }
  }
  auto made = follow_notice("drop", pool_, "dropped " + std::to_string(dropped_count_) + " messages");
  // Without a clock reading the notice is given up, which does not count as a failure.
  if (!made) {
    pending_ = false;
    return;
  }
  Notice& notice = *made;
  notice.details = nlohmann::json{{"last_seen_seq", last_seen_seq_},
                                  {"next_seen_seq", next_seen_seq_},
                                  {"dropped_count", dropped_count_},
                                  {"pool_path", pool_path_}};
  if (auto told = emit_notice(notice, options_->color, options_->format); !told) {
    failed_ = std::move(told).error();
    return;
  }
  pending_ = false;
  last_notice_ns_ = now;
}

}  // namespace tarnwick::cli
