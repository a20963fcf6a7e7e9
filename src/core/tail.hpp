// A bounded, filtered, polling reader over one open pool.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/follow.hpp"
#include "platform/clock.hpp"

namespace tarnwick::core {

enum class GapPolicy : std::uint8_t { Continue, FailClosed };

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

// The follow settings of a tail: from `since_seq` (or the oldest retained),
// ended by the timeout (not re-armed) or the cancel flag, a lost range
// failing only with FailClosed, and idle polls at the poll interval.
FollowSettings tail_follow_settings(const TailOptions& options);

// A tail on the follow engine: its limit, tag filter and decoding over the
// frames of a FollowSource.
class TailCore {
 public:
  explicit TailCore(TailOptions options, platform::Clock& clock = platform::system_clock());
  // The engine holds on to the relay inside.
  TailCore(const TailCore&) = delete;
  TailCore& operator=(const TailCore&) = delete;

  // One item from `source`: `decode(const FrameView&)` gives Result<Item>,
  // `tags_of(const Item&)` the item's tags. Nothing when the tail has ended.
  template <typename Decode, typename TagsOf>
  auto next(FollowSource& source, Decode&& decode, TagsOf&& tags_of)
      -> Result<std::optional<typename std::invoke_result_t<Decode, const FrameView&>::value_type>> {
    if (done_ || (options_.max && delivered_ >= *options_.max)) return std::nullopt;
    relay_.to = &source;
    if (!started_) {
      if (auto s = engine_.start(); !s) return std::unexpected(std::move(s.error()));
      started_ = true;
    }
    for (;;) {
      auto event = engine_.next(hooks_);
      if (!event) {
        done_ = engine_done();
        return std::unexpected(std::move(event.error()));
      }
      if (*event != FollowEvent::Message) return std::nullopt;
      auto item = decode(engine_.frame());
      if (!item) return std::unexpected(std::move(item.error()));
      if (!tags_match(tags_of(*item))) continue;
      ++delivered_;
      return std::optional(std::move(*item));
    }
  }

  const TailOptions& options() const { return options_; }
  std::uint64_t delivered() const { return delivered_; }
  bool done() const { return done_; }

 private:
  // Hands each call's source to the engine, which keeps one for its life.
  struct Relay final : FollowSource {
    FollowSource* to = nullptr;
    Result<SeqRange> open(bool from_oldest) override { return to->open(from_oldest); }
    Result<CursorStepKind> step(FrameView& frame) override { return to->step(frame); }
    Result<SeqRange> resync() override { return to->resync(); }
    void skip_to(std::uint64_t seq) override { to->skip_to(seq); }
    Status check_idle(std::uint64_t now_ns) override { return to->check_idle(now_ns); }
    void limit_lock_waits(const platform::LockWait& wait) override { to->limit_lock_waits(wait); }
    void read_singly() override { to->read_singly(); }
  };
  // A tail only fails on a lost range; it has nothing to write before a wait.
  struct Hooks final : FollowHooks {
    void on_lost(std::uint64_t, std::uint64_t) override {}
    Status before_wait() override { return {}; }
  };
  bool engine_done() const { return engine_.ended_by_gap(); }
  bool tags_match(const std::vector<std::string>& tags) const;

  TailOptions options_;
  Relay relay_;
  Hooks hooks_;
  FollowEngine engine_;
  std::uint64_t delivered_ = 0;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace tarnwick::core
