// Waits for a pool's shared lock that a deadline or a cancel flag bound: a
// held lock gives up, a free one is taken at once, and the follow engine
// ends at its timeout instead of waiting for a writer that never lets go.
// flock locks belong to open file descriptions, so a second description in
// this process stands in for another process holding the lock.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>

#include "core/follow.hpp"
#include "core/pool.hpp"
#include "platform/clock.hpp"
#include "platform/file.hpp"
#include "support/engine_support.hpp"

namespace tarnwick {
using core::ErrorKind;
using core::FollowEngine;
using core::FollowEvent;
using core::FollowHooks;
using core::FollowSettings;
using core::LockWaitEnd;
using core::Pool;
using core::PoolFollowSource;
using core::Status;
using core::lock_error;
using core::lock_snapshot;
using core::lock_wait_end;
using core::snapshot_header;

namespace {

constexpr std::uint64_t kLockWaitMs = 1'000'000;

platform::File hold_exclusive(const std::filesystem::path& path) {
  auto file = platform::open_file(path, O_RDONLY);
  EXPECT_TRUE(file);
  EXPECT_EQ(platform::lock_exclusive(file->fd()), 0);
  return std::move(*file);
}

TEST(LockWait, AHeldLockIsWaitedForOnlyAsTheWaitAllows) {
  testing::TempDir dir;
  const auto path = dir / "p";
  Pool pool = testing::make_ring_pool(path, 4096);
  std::atomic<bool> raised{true};
  const std::uint64_t soon = platform::monotonic_now_ns() + 20 * kLockWaitMs;
  struct Case {
    platform::LockWait wait;
    int held;  // the result while another description holds the lock
  } cases[] = {
      {{soon, nullptr}, ETIMEDOUT},
      {{platform::monotonic_now_ns() + 60'000 * kLockWaitMs, &raised}, ECANCELED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    {
      platform::File writer = hold_exclusive(path);
      EXPECT_EQ(platform::lock_shared(pool.file().fd(), c.wait), c.held);
      auto guard = lock_snapshot(pool, c.wait);
      ASSERT_FALSE(guard);
      EXPECT_EQ(lock_wait_end(guard.error()),
                c.held == ETIMEDOUT ? LockWaitEnd::Deadline : LockWaitEnd::Cancelled);
      EXPECT_EQ(guard.error().kind(), ErrorKind::Busy);
    }
    // Free, the lock is taken whatever the wait says.
    EXPECT_EQ(platform::lock_shared(pool.file().fd(), c.wait), 0);
    platform::unlock(pool.file().fd());
    EXPECT_TRUE(snapshot_header(pool, c.wait));
  }
  EXPECT_EQ(lock_wait_end(lock_error(EWOULDBLOCK, path)), LockWaitEnd::None);
}

TEST(LockWait, TheFollowEngineTimesOutWaitingForAHeldLock) {
  // Held before the start (the first header read waits), and taken after
  // the first message (the next step waits).
  for (bool held_at_start : {true, false}) {
    SCOPED_TRACE(held_at_start);
    testing::TempDir dir;
    const auto path = dir / "p";
    Pool pool = testing::make_ring_pool(path, 4096);
    testing::append_or_die(pool, testing::payload_bytes(1, 100));
    PoolFollowSource source(pool, true);
    FollowSettings s;
    s.tail = 1;
    s.timeout_ns = 100 * kLockWaitMs;
    FollowEngine engine(source, s, platform::system_clock());
    struct : FollowHooks {
      void on_lost(std::uint64_t, std::uint64_t) override {}
      Status before_wait() override { return {}; }
    } hooks;
    platform::File writer;
    if (held_at_start) writer = hold_exclusive(path);
    ASSERT_TRUE(engine.start());
    if (!held_at_start) {
      ASSERT_EQ(engine.next(hooks).value(), FollowEvent::Message);
      engine.delivered();
      writer = hold_exclusive(path);
    }
    auto event = engine.next(hooks);
    ASSERT_TRUE(event) << event.error().display();
    EXPECT_EQ(*event, FollowEvent::TimedOut);
    EXPECT_TRUE(engine.timed_out());
    EXPECT_EQ(engine.next(hooks).value(), FollowEvent::TimedOut);
  }
}

}  // namespace
}  // namespace tarnwick
