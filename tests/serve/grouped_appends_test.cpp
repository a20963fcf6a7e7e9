// Concurrent appends to one kept pool through its group commit, and those
// made at once beside it: each caller gets the sequence number and time its
// own payload was stored with, and one made at once never waits for a lock
// another holds or for a flush.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/read.hpp"
#include "platform/file.hpp"
#include "platform/thread.hpp"
#include "serve/grouped_appends.hpp"
#include "support/engine_support.hpp"

namespace tarnwick::serve {
using core::Durability;

namespace {

// How often appends at once were left pending, and handed the writer's place.
struct AtOnceCounts {
  std::atomic<int> pending = 0;
  std::atomic<int> took_over = 0;
};

// An append at once from a plain thread, as a connection's coroutine makes
// it: when left pending, it waits for its wake and takes over when asked.
std::optional<core::Result<core::GroupFrame>> append_at_once(GroupedAppends& appends, core::Pool& pool,
                                                             std::span<const std::uint8_t> payload,
                                                             AtOnceCounts* counts = nullptr) {
  struct Woken {
    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;
  } woken;
  const auto wake = [](void* context) {
    auto& w = *static_cast<Woken*>(context);
    // Told under the lock: the waiter cannot end before the notice is out.
    std::lock_guard lock(w.mutex);
    w.woken = true;
    w.changed.notify_one();
  };
  GroupedAppends::Request request = GroupedAppends::at_once(payload, wake, &woken);
  if (!appends.try_append_now(pool, request)) {
    if (counts) ++counts->pending;
    {
      std::unique_lock lock(woken.mutex);
      if (!woken.changed.wait_for(lock, std::chrono::seconds(30), [&] { return woken.woken; })) {
        // Left with nobody to store it: the request cannot be taken back.
        std::fprintf(stderr, "an append left pending was never woken\n");
        std::abort();
      }
    }
    if (GroupedAppends::takes_over(request)) {
      if (counts) ++counts->took_over;
      appends.take_over(pool, request);
    }
  }
  return GroupedAppends::outcome(request);
}

TEST(GroupedAppends, EveryCallerIsAnsweredWithItsOwnStoredFrame) {
  testing::TempDir dir;
  core::Pool pool = testing::make_ring_pool(dir.path() / "g.tarnwick", 4 << 20, 4096);
  GroupedAppends appends;
  constexpr int kThreads = 12;
  constexpr int kEach = 150;
  struct Answer {
    std::uint64_t tag;
    std::uint64_t seq;
    std::uint64_t time;
  };
  std::vector<std::vector<Answer>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::uint64_t tag = static_cast<std::uint64_t>(t) * 1000 + static_cast<std::uint64_t>(i);
        // Some callers flush, so groups hold runs of both kinds.
        const Durability durability = (t % 3 == 0) ? Durability::Flush : Durability::Fast;
        const auto payload = testing::payload_bytes(tag, 40 + static_cast<std::size_t>(i % 7) * 13);
        // Others try to store at once first, as the server's connections do,
        // and join the group when they cannot.
        std::optional<core::Result<core::GroupFrame>> now;
        if (t % 3 == 1) now = append_at_once(appends, pool, payload);
        auto stored = now ? std::move(*now) : appends.append(pool, payload, durability);
        ASSERT_TRUE(stored) << stored.error().display();
        answers[t].push_back({tag, stored->seq, stored->time_ns});
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::uint64_t> seqs;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(answers[t].size(), static_cast<std::size_t>(kEach));
    for (std::size_t i = 0; i < answers[t].size(); ++i) {
      const Answer& a = answers[t][i];
      EXPECT_TRUE(seqs.insert(a.seq).second) << "seq " << a.seq << " answered twice";
      // One caller's appends are stored in the order it made them.
      if (i > 0) {
        EXPECT_GT(a.seq, answers[t][i - 1].seq);
      }
      auto frame = core::read_frame_by_seq(pool, a.seq);
      ASSERT_TRUE(frame) << frame.error().display();
      EXPECT_EQ(frame->payload, testing::payload_bytes(a.tag, 40 + (i % 7) * 13)) << "seq " << a.seq;
      EXPECT_EQ(frame->time, a.time) << "seq " << a.seq;
    }
  }
  EXPECT_EQ(*seqs.begin(), 1u);
  EXPECT_EQ(*seqs.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
}

// Appends from connections' threads store one another's at once; each is
// handed back unstored, for the waiting way, whenever storing would mean
// waiting: behind a flush, or for a writer lock another description holds.
// Those left pending behind another's store are stored all the same, also
// when none come after them: the last of each burst.
TEST(GroupedAppends, AppendsAtOnceAreStoredOnceEachWhateverTheyMeet) {
  struct Case {
    const char* name;
    bool some_flush;   // every fourth caller flushes through the waiting way
    bool lock_held;    // another description takes the writer lock, time and again
    bool bursts;       // the callers start each append together, and wait for one another after it
  };
  const Case cases[] = {{"only at once", false, false, false},
                        {"beside flushes", true, false, false},
                        {"under a lock held elsewhere", false, true, false},
                        {"beside flushes, under a lock held elsewhere", true, true, false},
                        {"in bursts, under a lock held elsewhere", false, true, true}};
  for (const Case& c : cases) {
    testing::TempDir dir;
    const auto path = dir.path() / "q.tarnwick";
    core::Pool pool = testing::make_ring_pool(path, 4 << 20, 4096);
    GroupedAppends appends;
    constexpr int kThreads = 12;
    constexpr int kEach = 120;
    std::atomic<int> handed_back = 0;
    AtOnceCounts counts;
    std::barrier burst(kThreads);
    std::atomic<bool> finished = false;
    std::thread holder;
    if (c.lock_held) {
      auto description = platform::open_file(path, O_RDONLY);
      ASSERT_TRUE(description);
      // Takes the lock and lets it go again and again, so that appends meet
      // it at every step: queued, writing, and handed on to the next writer.
      holder = std::thread([&, held = std::move(*description)] {
        while (!finished) {
          ASSERT_EQ(platform::lock_exclusive(held.fd()), 0);
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          platform::unlock(held.fd());
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
    }
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> answers(kThreads);  // tag, seq
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::uint64_t tag = static_cast<std::uint64_t>(t) * 1000 + static_cast<std::uint64_t>(i);
          const auto payload = testing::payload_bytes(tag, 30 + static_cast<std::size_t>(i % 5) * 17);
          std::optional<core::Result<core::GroupFrame>> now;
          const bool flush = c.some_flush && t % 4 == 0;
          if (c.bursts) burst.arrive_and_wait();
          if (!flush) {
            now = append_at_once(appends, pool, payload, &counts);
            if (!now) ++handed_back;
          }
          auto stored = now ? std::move(*now) : appends.append(pool, payload, flush ? Durability::Flush : Durability::Fast);
          if (c.bursts) burst.arrive_and_wait();
          EXPECT_TRUE(stored) << c.name << ": " << stored.error().display();
          if (stored) answers[t].emplace_back(tag, stored->seq);
        }
      });
    }
    for (auto& th : threads) th.join();
    finished = true;
    if (holder.joinable()) holder.join();
    if (c.lock_held) {
      EXPECT_GT(handed_back.load(), 0) << c.name << ": nothing met the lock";
    }
    // On one CPU the callers hardly ever meet mid-store.
    if (c.bursts && platform::usable_cpu_count() > 1) {
      EXPECT_GT(counts.pending.load(), 0) << c.name << ": nothing was left pending";
      EXPECT_GT(counts.took_over.load(), 0) << c.name << ": no pending append took the writer's place";
    }

    std::set<std::uint64_t> seqs;
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(answers[t].size(), static_cast<std::size_t>(kEach)) << c.name;
      for (std::size_t i = 0; i < answers[t].size(); ++i) {
        const auto [tag, seq] = answers[t][i];
        EXPECT_TRUE(seqs.insert(seq).second) << c.name << ": seq " << seq << " answered twice";
        if (i > 0) {
          EXPECT_GT(seq, answers[t][i - 1].second) << c.name;
        }
        auto frame = core::read_frame_by_seq(pool, seq);
        ASSERT_TRUE(frame) << c.name << ": " << frame.error().display();
        EXPECT_EQ(frame->payload, testing::payload_bytes(tag, 30 + (i % 5) * 17)) << c.name << ": seq " << seq;
      }
    }
    // Every append stored once: nothing lost, nothing stored twice.
    EXPECT_EQ(core::peek_newest_seq(pool), static_cast<std::uint64_t>(kThreads * kEach)) << c.name;
    EXPECT_EQ(*seqs.rbegin(), static_cast<std::uint64_t>(kThreads * kEach)) << c.name;
  }
}

TEST(GroupedAppends, AnAppendAtOnceGivesWayToAWriterLockHeldElsewhere) {
  testing::TempDir dir;
  const auto path = dir.path() / "h.tarnwick";
  core::Pool pool = testing::make_ring_pool(path, 1 << 20, 64);
  GroupedAppends appends;
  const auto payload = testing::payload_bytes(7, 50);
  {
    // A second description of the file stands in for another process.
    auto holder = platform::open_file(path, O_RDONLY);
    ASSERT_TRUE(holder);
    ASSERT_EQ(platform::lock_exclusive(holder->fd()), 0);
    EXPECT_FALSE(append_at_once(appends, pool, payload).has_value());
    platform::unlock(holder->fd());
  }
  EXPECT_EQ(core::peek_newest_seq(pool), 0u) << "nothing was stored while the lock was held";
  auto now = append_at_once(appends, pool, payload);
  ASSERT_TRUE(now.has_value());
  ASSERT_TRUE(*now) << now->error().display();
  EXPECT_EQ((*now)->seq, 1u);
  auto frame = core::read_frame_by_seq(pool, 1);
  ASSERT_TRUE(frame) << frame.error().display();
  EXPECT_EQ(frame->payload, payload);
  EXPECT_EQ(frame->time, (*now)->time_ns);

  // A pool path that names another file now: nothing at once (the server
  // opens the path afresh through the group's way).
  ASSERT_EQ(platform::rename_path(path, dir.path() / "moved.tarnwick"), 0);
  core::Pool other = testing::make_ring_pool(path, 1 << 20, 64);
  EXPECT_FALSE(append_at_once(appends, pool, payload).has_value());
  EXPECT_EQ(core::peek_newest_seq(pool), 1u);
}

}  // namespace
}  // namespace tarnwick::serve
