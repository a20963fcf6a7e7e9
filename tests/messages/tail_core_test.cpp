/*
 * Runs TailCore against a scripted reader in place of a real pool. A test queues messages and
 * resyncs in a Script, then pulls them through next() or drain(), which hand the tail a decoder
 * and a tag accessor. The script goes idle once it is empty, so a tail then ends by its deadline
 * unless a count, a gap or a cancel ends it first. The step and idle counters show which of these
 * happened.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "core/tail.hpp"

namespace tarnwick {
using core::CursorStepKind;
using core::ErrorKind;
using core::FollowSource;
using core::FrameView;
using core::GapPolicy;
using core::Result;
using core::SeqRange;
using core::TailCore;
using core::TailOptions;
using core::fail;

namespace {

using namespace std::chrono_literals;

struct FakeFrame {
  std::uint64_t seq = 0;
  std::vector<std::string> tags;
  // Makes the decoder in Script::next() fail for this frame, although the step that delivered it
  // succeeded.
  bool corrupt = false;
};

// What one step of the scripted reader gives.
enum class Probe : std::uint8_t { Message, Resync };
struct Step {
  Probe kind = Probe::Message;
  FakeFrame frame;
};

// A scripted reader: the steps in order, then Idle forever.
struct Script final : FollowSource {
  std::deque<Step> probes;
  // The frame of the latest Message step. The decoder reads it from here, since the view handed to
  // the tail carries nothing but the sequence number.
  FakeFrame current;
  // Counts every call to step(), while idles counts just those that found the script empty. Zero
  // steps therefore proves that the tail never touched the reader.
  int steps = 0;
  int idles = 0;

  // Appends to the queue, so a test can add messages after the tail has already read some.
  void messages(std::initializer_list<std::uint64_t> seqs) {
    for (auto s : seqs) probes.push_back({Probe::Message, {s, {}, false}});
  }
  Result<SeqRange> open(bool) override { return SeqRange{}; }
  Result<SeqRange> resync() override { return SeqRange{}; }
  Result<CursorStepKind> step(FrameView& view) override {
    ++steps;
    if (probes.empty()) {
      ++idles;
      return CursorStepKind::Idle;
    }
    Step p = std::move(probes.front());
    probes.pop_front();
    // A resync leaves both the view and the current frame as they were.
    if (p.kind == Probe::Resync) return CursorStepKind::Resync;
    current = std::move(p.frame);
    view = FrameView{{}, current.seq, 0, 0};
    return CursorStepKind::Frame;
  }
  Result<std::optional<FakeFrame>> next(TailCore& tail) {
    return tail.next(
        *this,
        [this](const FrameView&) -> Result<FakeFrame> {
          if (current.corrupt) return fail(ErrorKind::Corrupt, "missing meta");
          // Moves the frame out, so one step supports one decode; a second would find the tags
          // gone.
          return std::move(current);
        },
        [](const FakeFrame& f) -> const std::vector<std::string>& { return f.tags; });
  }
  // Collects sequence numbers until the tail ends or fails, and does not tell the two apart. Tests
  // that care about an error call next() themselves.
  std::vector<std::uint64_t> drain(TailCore& tail) {
    std::vector<std::uint64_t> out;
    while (auto r = next(tail)) {
      if (!*r) break;
      out.push_back((*r)->seq);
    }
    return out;
  }
};

// The timeout is short because an emptied script idles forever, and drain() then has to wait for
// the deadline to get its end.
TailOptions quick() {
  TailOptions o;
  o.poll_interval = 1ms;
  o.timeout = 30ms;
  return o;
}

TEST(TailCore, MaxEndsTheTailAndZeroYieldsNothing) {
  TailOptions o = quick();
  o.max = 0;
  TailCore none(o);
  Script s;
  s.messages({1, 2});
  // With max at 0 the tail ends before its first step, so messages 1 and 2 are still queued for
  // the next tail.
  EXPECT_EQ(s.next(none).value(), std::nullopt);
  EXPECT_EQ(s.steps, 0);

  o.max = 2;
  TailCore two(o);
  EXPECT_EQ(s.drain(two), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(s.idles, 0);  // ended by the count, not the deadline
}

TEST(TailCore, DeadlineEndsAnIdleTailInPollSteps) {
  TailOptions o = quick();
  o.poll_interval = 5ms;
  o.timeout = 40ms;
  // Time moves only when the tail sleeps.
  struct FakeClock final : platform::Clock {
    std::uint64_t now = 0;
    std::uint64_t now_ns() override { return now; }
    // Sleeping is what advances time here, so no real waiting takes place and the result does not
    // depend on the load of the machine.
    void sleep_ns(std::uint64_t ns) override { now += ns; }
  } clock;
  TailCore tail(o, clock);
  Script s;
  EXPECT_EQ(s.next(tail).value(), std::nullopt);
  EXPECT_GE(std::chrono::nanoseconds(clock.now), 40ms);
  // Sleeping in steps of the poll interval, not once for the whole timeout.
  EXPECT_GE(s.idles, 4);
}

TEST(TailCore, SinceSkipsOlderMessagesAndGapPoliciesDiffer) {
  {
    TailOptions o = quick();
    o.since_seq = 5;
    Script s;
    s.messages({1, 2, 3, 4, 5, 6, 7, 8, 9});
    TailCore tail(o);
    // The start is inclusive: 5 itself is delivered and 1 to 4 are dropped.
    EXPECT_EQ(s.drain(tail), (std::vector<std::uint64_t>{5, 6, 7, 8, 9}));
  }
  {
    TailOptions o = quick();
    o.since_seq = 5;
    o.gap_policy = GapPolicy::FailClosed;
    Script s;
    s.messages({8, 9});
    TailCore tail(o);
    // The tail expects 5 and meets 8, so 5 to 7 are lost. The error's seq is the first lost
    // message, not the one that was found.
    auto r = s.next(tail);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::RetentionGap);
    EXPECT_EQ(r.error().message(), "messages 5-7 are no longer retained; the next available message is 8");
    EXPECT_EQ(r.error().seq(), 5u);
    EXPECT_TRUE(tail.done());
    // A gap ends the tail for good: the next call reports a plain end and does not go on to 8 or
    // 9.
    EXPECT_EQ(s.next(tail).value(), std::nullopt);
  }
  {
    TailOptions o = quick();
    o.since_seq = 5;
    Script s;
    s.messages({8, 9});
    TailCore tail(o);
    // Under the default policy the same gap is passed over, and reading goes on from the next
    // message there is.
    EXPECT_EQ(s.drain(tail), (std::vector<std::uint64_t>{8, 9}));
  }
}

TEST(TailCore, AGapFailsWithTheLostRangeAndItsHintAfterTheOlderAreSkipped) {
  TailOptions o = quick();
  o.since_seq = 5;
  o.gap_policy = GapPolicy::FailClosed;
  Script s;
  // 3 lies before the start and is skipped without counting as a gap. After 5 the tail expects 6,
  // so meeting 9 means that 6 to 8 are lost.
  s.messages({3, 5, 9});
  TailCore tail(o);
  EXPECT_EQ(s.next(tail).value()->seq, 5u);
  auto gap = s.next(tail);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().kind(), ErrorKind::RetentionGap);
  EXPECT_EQ(gap.error().message(), "messages 6-8 are no longer retained; the next available message is 9");
  EXPECT_EQ(gap.error().hint(),
            "Inspect current pool bounds, then reopen the tail or rebuild from an authoritative source.");
  EXPECT_EQ(gap.error().seq(), 6u);
}

TEST(TailCore, StartAtZeroIsNoGap) {
  TailOptions o = quick();
  // Zero sets no first message to wait for. A start of 5 would have reported everything below 40
  // as lost.
  o.since_seq = 0;
  o.gap_policy = GapPolicy::FailClosed;
  Script s;
  s.messages({40, 41});
  TailCore tail(o);
  EXPECT_EQ(s.drain(tail), (std::vector<std::uint64_t>{40, 41}));
}

TEST(TailCore, FallingBehindFailsClosedWithTheLostRange) {
  TailOptions o = quick();
  o.gap_policy = GapPolicy::FailClosed;
  Script s;
  s.messages({1, 2});
  // The expectation survives a resync: 2 was the last message seen, so 3 is due and 6 reveals the
  // loss of 3 to 5. No start is set here, so it comes from the delivered messages alone.
  s.probes.push_back({Probe::Resync, {}});
  s.messages({6});
  TailCore tail(o);
  EXPECT_EQ(s.next(tail).value()->seq, 1u);
  EXPECT_EQ(s.next(tail).value()->seq, 2u);
  auto r = s.next(tail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "messages 3-5 are no longer retained; the next available message is 6");
}

TEST(TailCore, TagFilterNeedsEveryTagAndStillMovesTheExpectation) {
  TailOptions o = quick();
  o.tags = {"a", "b"};
  o.gap_policy = GapPolicy::FailClosed;
  Script s;
  // Tag order and extra tags do not matter. Messages 2 and 3 lack a wanted tag but still count as
  // seen; otherwise 4 after 1 would fail as a gap.
  s.probes.push_back({Probe::Message, {1, {"b", "a", "c"}, false}});
  s.probes.push_back({Probe::Message, {2, {"a"}, false}});
  s.probes.push_back({Probe::Message, {3, {}, false}});
  s.probes.push_back({Probe::Message, {4, {"a", "b"}, false}});
  TailCore tail(o);
  EXPECT_EQ(s.drain(tail), (std::vector<std::uint64_t>{1, 4}));  // no gap at 4

  TailOptions all = quick();
  Script untagged;
  untagged.probes.push_back({Probe::Message, {1, {}, false}});
  TailCore open(all);
  EXPECT_EQ(untagged.drain(open), (std::vector<std::uint64_t>{1}));
}

TEST(TailCore, DecodeErrorsLeaveTheTailUsableAndCancelStopsIt) {
  TailOptions o = quick();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  o.cancel = cancel;
  Script s;
  // This frame arrives but does not decode. Unlike a gap, that error leaves the tail open, and the
  // next call moves on to 2 without trying 1 again.
  s.probes.push_back({Probe::Message, {1, {}, true}});
  s.messages({2});
  TailCore tail(o);
  auto bad = s.next(tail);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Corrupt);
  EXPECT_FALSE(tail.done());
  EXPECT_EQ(s.next(tail).value()->seq, 2u);
  cancel->store(true);
  // A message is ready, so the end that follows comes from the cancel flag and not from an idle
  // reader reaching its deadline.
  s.messages({3});
  EXPECT_EQ(s.next(tail).value(), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
