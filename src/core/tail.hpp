// A bounded, filtered, polling reader over one open pool.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "platform/clock.hpp"

namespace tarnwick {

enum class GapPolicy : std::uint8_t { Continue, FailClosed };

enum class GapCheck : std::uint8_t { Skip, Yield };

// Decides what a message with sequence number `seq` means for a reader that
// expects `expected` next, and moves the expectation on. No expectation (or
// an expectation of 0, which names no message) accepts anything.
Result<GapCheck> check_retention_gap(std::optional<std::uint64_t>& expected, std::uint64_t seq, bool fail_closed);

struct TailOptions {
  // First sequence number wanted; 0 or absent starts at the oldest retained.
  std::optional<std::uint64_t> since_seq;
  std::optional<std::uint64_t> max;
  // Every one must be among a message's tags.
  std::vector<std::string> tags;
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(50);
  std::optional<std::chrono::nanoseconds> timeout;
  std::shared_ptr<const std::atomic<bool>> cancel;
  bool notify = false;
  GapPolicy gap_policy = GapPolicy::Continue;
};

// What one step of the underlying reader gave.
enum class TailProbeKind : std::uint8_t { Message, Idle, Resync };

template <typename Frame>
struct TailProbe {
  TailProbeKind kind = TailProbeKind::Idle;
  Frame frame{};
};

// The waiting, limits, gap policy and tag filter of a tail, apart from the
// reader it steps, so every tail (and its tests) share one loop.
class TailCore {
 public:
  explicit TailCore(TailOptions options);

  // One item: `step()` gives Result<TailProbe<Frame>>, `decode(Frame&&)`
  // gives Result<Item>, `tags_of(const Item&)` the item's tags. Nothing when
  // the tail has ended.
  template <typename Frame, typename Step, typename Decode, typename TagsOf>
  auto next(Step&& step, Decode&& decode, TagsOf&& tags_of)
      -> Result<std::optional<typename std::invoke_result_t<Decode, Frame&&>::value_type>> {
    if (done_ || (options_.max && delivered_ >= *options_.max)) return std::nullopt;
    for (;;) {
      if (options_.cancel && options_.cancel->load(std::memory_order_relaxed)) return std::nullopt;
      if (deadline_ && platform::monotonic_now_ns() >= *deadline_) return std::nullopt;
      Result<TailProbe<Frame>> probe = step();
      if (!probe) return std::unexpected(std::move(probe.error()));
      if (probe->kind == TailProbeKind::Resync) continue;
      if (probe->kind == TailProbeKind::Idle) {
        notifier_ = false;
        idle_sleep();
        continue;
      }
      auto gap = check_retention_gap(expected_seq_, probe->frame.seq, options_.gap_policy == GapPolicy::FailClosed);
      if (!gap) {
        done_ = true;
        return std::unexpected(std::move(gap.error()));
      }
      if (*gap == GapCheck::Skip) continue;
      auto item = decode(std::move(probe->frame));
      if (!item) return std::unexpected(std::move(item.error()));
      if (!tags_match(tags_of(*item))) continue;
      ++delivered_;
      return std::optional(std::move(*item));
    }
  }

  const TailOptions& options() const { return options_; }
  std::uint64_t delivered() const { return delivered_; }
  bool done() const { return done_; }
  std::optional<std::uint64_t> expected_seq() const { return expected_seq_; }

 private:
  void idle_sleep() const;
  bool tags_match(const std::vector<std::string>& tags) const;

  TailOptions options_;
  std::optional<std::uint64_t> expected_seq_;
  std::optional<std::uint64_t> deadline_;  // monotonic nanoseconds
  std::uint64_t delivered_ = 0;
  bool notifier_ = false;
  bool done_ = false;
};

}  // namespace tarnwick
