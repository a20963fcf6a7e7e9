#include "core/tail.hpp"

#include <limits>

#include <fmt/format.h>

namespace tarnwick {

Result<GapCheck> check_retention_gap(std::optional<std::uint64_t>& expected, std::uint64_t seq, bool fail_closed) {
  if (expected && *expected != 0) {
    const std::uint64_t e = *expected;
    if (seq < e) return GapCheck::Skip;
    if (seq > e && fail_closed) {
      return fail(Error(ErrorKind::RetentionGap)
                      .with_message(fmt::format("messages {}-{} are no longer retained; the next available message is {}",
                                                e, seq - 1, seq))
                      .with_hint("Inspect current pool bounds, then reopen the tail or rebuild from an authoritative "
                                 "source.")
                      .with_seq(e));
    }
  }
  if (seq == std::numeric_limits<std::uint64_t>::max()) {
    expected.reset();
  } else {
    expected = seq + 1;
  }
  return GapCheck::Yield;
}

TailCore::TailCore(TailOptions options) : options_(std::move(options)) {
  // A start at 0 names no message: it means the oldest retained one, so it
  // must not report the messages before it as lost.
  if (options_.since_seq && *options_.since_seq != 0) expected_seq_ = options_.since_seq;
  if (options_.timeout) {
    const auto t = options_.timeout->count();
    const std::uint64_t now = platform::monotonic_now_ns();
    const auto span = static_cast<std::uint64_t>(std::max<std::int64_t>(t, 0));
    if (span <= std::numeric_limits<std::uint64_t>::max() - now) deadline_ = now + span;
  }
  // Processes never wake one another here: every reader polls.
  notifier_ = false;
}

void TailCore::idle_sleep() const {
  auto wait = std::max(options_.poll_interval, std::chrono::nanoseconds(0));
  if (deadline_) {
    const std::uint64_t now = platform::monotonic_now_ns();
    const std::uint64_t rest = now >= *deadline_ ? 0 : *deadline_ - now;
    const auto left = std::chrono::nanoseconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(rest, std::numeric_limits<std::int64_t>::max())));
    wait = std::min(wait, left);
  }
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

bool TailCore::tags_match(const std::vector<std::string>& tags) const {
  for (const auto& wanted : options_.tags) {
    if (std::find(tags.begin(), tags.end(), wanted) == tags.end()) return false;
  }
  return true;
}

}  // namespace tarnwick
