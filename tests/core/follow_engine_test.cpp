// The follow engine on a scripted source and a fake clock: start selection,
// loss accounting, back-off and replay pacing, without real sleeps.
#include <gtest/gtest.h>

#include <deque>
#include <utility>
#include <vector>

#include "core/follow.hpp"
#include "support/engine_support.hpp"

namespace tarnwick {
using core::CursorStepKind;
using core::Durability;
using core::ErrorKind;
using core::FollowEngine;
using core::FollowEvent;
using core::FollowHooks;
using core::FollowSettings;
using core::FollowSource;
using core::FrameView;
using core::Pool;
using core::PoolFollowSource;
using core::Result;
using core::SeqRange;
using core::Status;
using core::append_frame;
using core::choose_start_seq;
using core::snapshot_header;

namespace {

constexpr std::uint64_t kEngineMs = 1'000'000;

// Time moves only when the engine sleeps.
struct FakeClock final : platform::Clock {
  std::uint64_t now = 1'000 * kEngineMs;
  std::vector<std::uint64_t> sleeps;
  std::uint64_t now_ns() override { return now; }
  void sleep_ns(std::uint64_t ns) override {
    sleeps.push_back(ns);
    now += ns;
  }
};

struct Step {
  CursorStepKind kind = CursorStepKind::Idle;
  std::uint64_t seq = 0;
  std::uint64_t time = 0;
};

// The steps in order, then Idle forever; a resync reports `after_resync`.
struct ScriptSource final : FollowSource {
  SeqRange at_open;
  SeqRange after_resync;
  std::deque<Step> steps;
  bool opened_from_oldest = false;

  Result<SeqRange> open(bool from_oldest) override {
    opened_from_oldest = from_oldest;
    return at_open;
  }
  Result<CursorStepKind> step(FrameView& frame) override {
    if (steps.empty()) return CursorStepKind::Idle;
    Step s = steps.front();
    steps.pop_front();
    frame = FrameView{{}, s.seq, s.time, 0};
    return s.kind;
  }
  Result<SeqRange> resync() override { return after_resync; }
  void frames(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> seq_time) {
    for (auto [seq, time] : seq_time) steps.push_back({CursorStepKind::Frame, seq, time});
  }
};

struct RecordingHooks final : FollowHooks {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> lost;
  int waits = 0;
  void on_lost(std::uint64_t first, std::uint64_t end) override { lost.emplace_back(first, end); }
  Status before_wait() override {
    ++waits;
    return {};
  }
};

// Runs the loop as a reader that shows every message; the seqs shown and how it ended.
std::pair<std::vector<std::uint64_t>, FollowEvent> drain_engine(FollowEngine& engine, RecordingHooks& hooks) {
  std::vector<std::uint64_t> shown;
  EXPECT_TRUE(engine.start());
  for (;;) {
    auto event = engine.next(hooks);
    EXPECT_TRUE(event) << event.error().display();
    if (!event || *event != FollowEvent::Message) return {shown, event ? *event : FollowEvent::End};
    auto due = engine.pace();
    EXPECT_TRUE(due);
    if (!due || *due != FollowEvent::Message) return {shown, due ? *due : FollowEvent::End};
    shown.push_back(engine.frame().seq);
    engine.delivered();
  }
}

// A replay of the last `tail` messages at `speed`.
FollowSettings replay_of_tail(std::uint64_t tail, double speed) {
  FollowSettings s;
  s.tail = tail;
  s.finite = true;
  s.replay = speed;
  return s;
}

TEST(FollowEngine, StartSelection) {
  struct Case {
    std::uint64_t oldest, newest;
    bool history;
    std::uint64_t tail;
    std::uint64_t start;
  } cases[] = {
      {0, 0, false, 0, 1},   {0, 7, true, 3, 8},     {3, 9, true, 0, 3},   {3, 9, false, 0, 10},
      {3, 9, false, 2, 8},   {3, 9, false, 100, 3},  {3, 9, false, 1, 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_start_seq(c.oldest, c.newest, c.history, c.tail), c.start)
        << c.oldest << " " << c.newest << " " << c.history << " " << c.tail;
  }
}

TEST(FollowEngine, FiniteReadReportsEveryLostRangeOnce) {
  FakeClock clock;
  ScriptSource source;
  source.at_open = {3, 12};
  source.frames({{3, 0}, {5, 0}});
  source.steps.push_back({CursorStepKind::Resync});
  source.after_resync = {9, 14};
  source.frames({{9, 0}, {10, 0}, {13, 0}});
  FollowSettings s;
  s.history = true;
  s.finite = true;
  FollowEngine engine(source, s, clock);
  RecordingHooks hooks;
  auto [shown, end] = drain_engine(engine, hooks);
  EXPECT_TRUE(source.opened_from_oldest);
  EXPECT_EQ(shown, (std::vector<std::uint64_t>{3, 5, 9, 10}));
  EXPECT_EQ(end, FollowEvent::End);
  // 4 skipped, 6-8 overwritten, 11-12 gone by the time 13 (past the end) came.
  EXPECT_EQ(hooks.lost, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, 5}, {6, 9}, {11, 13}}));
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(FollowEngine, LiveFollowBacksOffWhileIdleAndTimesOut) {
  FakeClock clock;
  ScriptSource source;
  source.at_open = {1, 4};
  FollowSettings s;
  s.timeout_ns = 200 * kEngineMs;
  FollowEngine engine(source, s, clock);
  RecordingHooks hooks;
  auto [shown, end] = drain_engine(engine, hooks);
  EXPECT_FALSE(source.opened_from_oldest);
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(end, FollowEvent::TimedOut);
  // Doubling from 1 ms up to 50 ms, the last wait cut to the deadline.
  std::vector<std::uint64_t> want{1, 2, 4, 8, 16, 32, 50, 50};
  for (auto& w : want) w *= kEngineMs;
  want.push_back(200 * kEngineMs - 163 * kEngineMs);
  EXPECT_EQ(clock.sleeps, want);
  EXPECT_EQ(hooks.waits, static_cast<int>(want.size()));
}

TEST(FollowEngine, AMessageResetsTheBackOffAndRearmsTheTimeout) {
  FakeClock clock;
  ScriptSource source;
  source.at_open = {1, 1};
  source.steps.push_back({});
  source.steps.push_back({});
  source.frames({{2, 0}});
  FollowSettings s;
  s.timeout_ns = 10 * kEngineMs;
  FollowEngine engine(source, s, clock);
  RecordingHooks hooks;
  auto [shown, end] = drain_engine(engine, hooks);
  EXPECT_EQ(shown, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(end, FollowEvent::TimedOut);
  // 1 + 2 ms, the message, then again from 1 ms until 10 ms after it.
  EXPECT_EQ(clock.sleeps, (std::vector<std::uint64_t>{1 * kEngineMs, 2 * kEngineMs, 1 * kEngineMs, 2 * kEngineMs, 4 * kEngineMs, 3 * kEngineMs}));
}

TEST(FollowEngine, ReplayWaitsTheScaledGapsInSlices) {
  FakeClock clock;
  ScriptSource source;
  source.at_open = {1, 3};
  source.frames({{1, 5'000 * kEngineMs}, {2, 5'120 * kEngineMs}, {3, 5'100 * kEngineMs}});
  FollowEngine engine(source, replay_of_tail(3, 2.0), clock);
  RecordingHooks hooks;
  auto [shown, end] = drain_engine(engine, hooks);
  EXPECT_EQ(shown, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(end, FollowEvent::End);
  // 120 ms at twice the speed is 60 ms, in slices of at most 50 ms; a time
  // earlier than the previous one is shown at once.
  EXPECT_EQ(clock.sleeps, (std::vector<std::uint64_t>{50 * kEngineMs, 10 * kEngineMs}));
}

TEST(FollowEngine, ReplayStopsAtTheTimeoutAndTheStopFlag) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    FakeClock clock;
    ScriptSource source;
    source.at_open = {1, 2};
    source.frames({{1, 0}, {2, 3'600'000 * kEngineMs}});
    FollowSettings s;
    s.history = true;
    s.finite = true;
    s.replay = 1.0;
    s.timeout_ns = 120 * kEngineMs;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    s.stop = flag;
    FollowEngine engine(source, s, clock);
    RecordingHooks hooks;
    ASSERT_TRUE(engine.start());
    ASSERT_EQ(engine.next(hooks).value(), FollowEvent::Message);
    ASSERT_EQ(engine.pace().value(), FollowEvent::Message);
    engine.delivered();
    ASSERT_EQ(engine.next(hooks).value(), FollowEvent::Message);
    if (stop) flag->store(true);
    EXPECT_EQ(engine.pace().value(), stop ? FollowEvent::End : FollowEvent::TimedOut);
    const std::vector<std::uint64_t> sliced{50 * kEngineMs, 50 * kEngineMs, 20 * kEngineMs};
    EXPECT_EQ(clock.sleeps, stop ? std::vector<std::uint64_t>{} : sliced);
  }
}

// A replay's waits on a real pool: the first one lets a writer append
// enough to overwrite every message the reader has not read yet.
struct OverwritingClock final : platform::Clock {
  Pool* pool = nullptr;
  int appends = 0;
  std::uint64_t now = 1'000 * kEngineMs;
  std::uint64_t now_ns() override { return now; }
  void sleep_ns(std::uint64_t ns) override {
    for (; appends > 0; --appends) testing::append_or_die(*pool, testing::payload_bytes(100, 200));
    now += ns;
  }
};

TEST(FollowEngine, AReplayReportsMessagesOverwrittenWhileItWaits) {
  // Made batched, as a reader that drains backlogs makes it: a replay must
  // still not show what the ring overwrote before its turn.
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched);
    testing::TempDir dir;
    Pool pool = testing::make_ring_pool(dir / "p", 4096);
    for (std::uint64_t i = 1; i <= 5; ++i) {
      ASSERT_TRUE(append_frame(pool, testing::payload_bytes(i, 200), i * 1'000 * kEngineMs, Durability::Fast));
    }
    PoolFollowSource source(pool, batched);
    OverwritingClock clock;
    clock.pool = &pool;
    clock.appends = 20;
    FollowEngine engine(source, replay_of_tail(5, 1.0), clock);
    RecordingHooks hooks;
    auto [shown, end] = drain_engine(engine, hooks);
    ASSERT_GT(snapshot_header(pool).value().oldest_seq, 5u);
    // 2 was read before the wait for its time; 3 to 5 were overwritten
    // during it and are lost up to the end of the read.
    EXPECT_EQ(shown, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(hooks.lost, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 6}}));
    EXPECT_EQ(end, FollowEvent::End);
  }
}

TEST(FollowEngine, FailOnGapEndsTheLoopWithTheLostRange) {
  FakeClock clock;
  ScriptSource source;
  source.at_open = {1, 9};
  source.frames({{4, 0}, {7, 0}});
  FollowSettings s;
  s.from_seq = 4;
  s.fail_on_gap = true;
  FollowEngine engine(source, s, clock);
  RecordingHooks hooks;
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(engine.next(hooks).value(), FollowEvent::Message);
  auto gap = engine.next(hooks);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().kind(), ErrorKind::RetentionGap);
  EXPECT_EQ(gap.error().message(), "messages 5-6 are no longer retained; the next available message is 7");
  EXPECT_TRUE(engine.ended_by_gap());
  EXPECT_EQ(engine.next(hooks).value(), FollowEvent::End);
  EXPECT_TRUE(hooks.lost.empty());
}

}  // namespace
}  // namespace tarnwick
