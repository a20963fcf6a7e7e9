#include "core/tail.hpp"

#include <algorithm>

namespace tarnwick::core {

FollowSettings tail_follow_settings(const TailOptions& options) {
  FollowSettings s;
  // No start, or a start at 0, expects nothing in particular: the first
  // message is never reported as a gap.
  s.from_seq = options.since_seq.value_or(0);
  if (options.timeout) s.timeout_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(options.timeout->count(), 0));
  s.timeout_rearms = false;
  s.stop = options.cancel;
  s.fail_on_gap = options.gap_policy == GapPolicy::FailClosed;
  const auto poll = static_cast<std::uint64_t>(std::max<std::int64_t>(options.poll_interval.count(), 0));
  s.first_backoff_ns = poll;
  s.max_backoff_ns = poll;
  return s;
}

TailCore::TailCore(TailOptions options, platform::Clock& clock)
    : options_(std::move(options)), engine_(relay_, tail_follow_settings(options_), clock) {}

bool TailCore::tags_match(const std::vector<std::string>& tags) const {
  for (const auto& wanted : options_.tags) {
    if (std::find(tags.begin(), tags.end(), wanted) == tags.end()) return false;
  }
  return true;
}

}  // namespace tarnwick::core
