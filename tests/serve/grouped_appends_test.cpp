// Concurrent appends to one kept pool through its group commit, and those
// made at once beside it: each caller gets the sequence number and time its
// own payload was stored with, and one made at once never waits for a lock
// another holds or for a flush.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <set>
#include <thread>
#include <vector>

#include "core/read.hpp"
#include "platform/file.hpp"
#include "serve/grouped_appends.hpp"
#include "support/engine_support.hpp"

namespace tarnwick::serve {
using core::Durability;

namespace {

// An append at once as a connection's coroutine makes it, from a plain
// thread: `wake` tells it when it was left pending and is settled, or is to
// take over.
struct AtOnce {
  explicit AtOnce(std::span<const std::uint8_t> payload) : request(GroupedAppends::at_once(payload, &woken_now, this)) {}
  AtOnce(const AtOnce&) = delete;
  AtOnce& operator=(const AtOnce&) = delete;
  static void woken_now(void* context) {
    auto& self = *static_cast<AtOnce*>(context);
    // Told under the lock: the waiter cannot end before the notice is out.
    std::lock_guard lock(self.mutex);
    self.woken = true;
    self.changed.notify_all();
  }
  // Waits for the wake; a request left with nobody to store it cannot be
  // taken back, so the test ends there.
  void wait_woken() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return woken; })) {
      std::fprintf(stderr, "an append left pending was never woken\n");
      std::abort();
    }
  }
  bool was_woken() {
    std::lock_guard lock(mutex);
    return woken;
  }
  GroupedAppends::Request request;
  std::mutex mutex;
  std::condition_variable changed;
  bool woken = false;
};

// The whole append at once: when left pending, it waits for its wake and
// takes over when asked.
std::optional<core::Result<core::GroupFrame>> append_at_once(GroupedAppends& appends, core::Pool& pool,
                                                             std::span<const std::uint8_t> payload) {
  AtOnce at_once(payload);
  if (!appends.try_append_now(pool, at_once.request)) {
    at_once.wait_woken();
    if (GroupedAppends::takes_over(at_once.request)) appends.take_over(pool, at_once.request);
  }
  return GroupedAppends::outcome(at_once.request);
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
// when none come after them: the last of each burst. (Which of these steps
// the scheduler produces here is luck; the tests after it make each one.)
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
    std::barrier burst(kThreads);
    std::atomic<bool> finished = false;
    std::thread holder;
    if (c.lock_held) {
      auto description = platform::open_file(path, O_RDONLY);
      ASSERT_TRUE(description);
      // Held from the start, till the first append at once has met it, so
      // that one always does; then taken and let go again and again, so that
      // appends meet it at other steps too: queued, writing, and handed on
      // to the next writer.
      ASSERT_EQ(platform::lock_exclusive(description->fd()), 0);
      holder = std::thread([&, held = std::move(*description)] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (handed_back == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        platform::unlock(held.fd());
        while (!finished) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          ASSERT_EQ(platform::lock_exclusive(held.fd()), 0);
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          platform::unlock(held.fd());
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
            now = append_at_once(appends, pool, payload);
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

// Holds a writer on a connection's thread before each store it makes, till
// the test lets that store go, so that another append meets it mid-store.
struct StoreGate {
  static void hold(void* context) {
    auto& gate = *static_cast<StoreGate*>(context);
    std::unique_lock lock(gate.mutex);
    const int mine = ++gate.reached;
    gate.changed.notify_all();
    gate.changed.wait(lock, [&] { return gate.open || gate.let_go >= mine; });
  }
  void attach(GroupedAppends& appends) { appends.hold_before_store = {&StoreGate::hold, this}; }
  // Waits until `n` stores in all have come to the gate, or `or_else` holds.
  bool wait_reached(int n, const std::function<bool()>& or_else = [] { return false; }) {
    std::unique_lock lock(mutex);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reached < n && !or_else()) {
      if (changed.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(1))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= until) {
        return false;
      }
    }
    return reached >= n;
  }
  void let_one_go() {
    std::lock_guard lock(mutex);
    ++let_go;
    changed.notify_all();
  }
  void open_all() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  int reached = 0;
  int let_go = 0;
  bool open = false;
};

// A pool, its group, and a first append at once on its own thread, held
// at its store by the gate: the writer another append then meets.
struct HeldWriter {
  HeldWriter() {
    gate.attach(appends);
    writer = std::thread([this] { first = append_at_once(appends, pool, first_payload); });
    if (!gate.wait_reached(1)) ADD_FAILURE() << "the first append never came to its store";
  }
  ~HeldWriter() {
    gate.open_all();
    if (writer.joinable()) writer.join();
  }
  std::vector<std::uint8_t> payload(std::uint64_t tag) const { return testing::payload_bytes(tag, 40 + tag % 5); }
  // The stored message `seq` is the one of `tag`.
  void expect_stored(std::uint64_t seq, std::uint64_t tag) {
    auto frame = core::read_frame_by_seq(pool, seq);
    ASSERT_TRUE(frame) << frame.error().display();
    EXPECT_EQ(frame->payload, payload(tag)) << "seq " << seq;
  }
  testing::TempDir dir;
  std::filesystem::path path = dir.path() / "w.tarnwick";
  core::Pool pool = testing::make_ring_pool(path, 1 << 20, 256);
  GroupedAppends appends;
  StoreGate gate;
  std::vector<std::uint8_t> first_payload = payload(0);
  std::optional<core::Result<core::GroupFrame>> first;
  std::thread writer;
};

std::uint64_t seq_of(const std::optional<core::Result<core::GroupFrame>>& outcome) {
  EXPECT_TRUE(outcome.has_value()) << "handed back unstored";
  if (!outcome) return 0;
  EXPECT_TRUE(*outcome) << outcome->error().display();
  return *outcome ? (*outcome)->seq : 0;
}

// The last append of a burst, left pending behind the writer's store with
// none after it, is stored by that writer, which wakes it.
TEST(GroupedAppends, AnAppendLeftPendingIsStoredByTheWriterItMet) {
  HeldWriter w;
  const auto payload = w.payload(1);
  AtOnce last(payload);
  ASSERT_FALSE(w.appends.try_append_now(w.pool, last.request)) << "not left pending behind the held store";
  w.gate.open_all();
  last.wait_woken();
  EXPECT_FALSE(GroupedAppends::takes_over(last.request));
  w.writer.join();
  EXPECT_EQ(seq_of(w.first), 1u);
  EXPECT_EQ(seq_of(GroupedAppends::outcome(last.request)), 2u);
  w.expect_stored(1, 0);
  w.expect_stored(2, 1);
}

// A writer stores on for the appends left pending behind it only for a few
// runs: then the newest of them is handed the writer's place, and stores
// itself. Each is stored once, in arrival order.
TEST(GroupedAppends, AWriterStoringForPendingOnesHandsItsPlaceOn) {
  HeldWriter w;
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::uint64_t tag = 1; tag <= 32; ++tag) payloads.push_back(w.payload(tag));
  std::vector<std::unique_ptr<AtOnce>> pending;
  // One more comes at each store the writer makes, till it hands over.
  while (true) {
    ASSERT_LT(pending.size(), payloads.size()) << "the writer never handed its place on";
    pending.push_back(std::make_unique<AtOnce>(payloads[pending.size()]));
    AtOnce& newest = *pending.back();
    ASSERT_FALSE(w.appends.try_append_now(w.pool, newest.request)) << "not left pending behind the held store";
    const int stores = static_cast<int>(pending.size());
    w.gate.let_one_go();
    // The writer either comes to its next store, for the newest, or wakes
    // the newest to take its place.
    ASSERT_TRUE(w.gate.wait_reached(stores + 1, [&] { return newest.was_woken(); }) || newest.was_woken());
    if (newest.was_woken()) break;
  }
  AtOnce& heir = *pending.back();
  ASSERT_TRUE(GroupedAppends::takes_over(heir.request));
  EXPECT_GT(pending.size(), 1u) << "the writer stored nothing for the pending ones";
  w.gate.open_all();
  w.appends.take_over(w.pool, heir.request);
  w.writer.join();
  EXPECT_EQ(seq_of(w.first), 1u);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    SCOPED_TRACE("pending append " + std::to_string(i + 1));
    pending[i]->wait_woken();
    // Woken only once settled, but for the heir.
    if (i + 1 < pending.size()) {
      EXPECT_FALSE(GroupedAppends::takes_over(pending[i]->request));
    }
    EXPECT_EQ(seq_of(GroupedAppends::outcome(pending[i]->request)), i + 2);
    w.expect_stored(i + 2, i + 1);
  }
}

// A writer that meets the writer lock held elsewhere hands its own append
// back, and the writer's place to the one left pending behind it, which is
// handed back as well: both go the waiting way, and nothing is stored
// twice or left in the writer's place.
TEST(GroupedAppends, AnAppendLeftPendingBehindALockHeldElsewhereIsHandedBack) {
  HeldWriter w;
  const auto payload = w.payload(1);
  AtOnce behind(payload);
  ASSERT_FALSE(w.appends.try_append_now(w.pool, behind.request)) << "not left pending behind the held store";
  auto holder = platform::open_file(w.path, O_RDONLY);
  ASSERT_TRUE(holder);
  ASSERT_EQ(platform::lock_exclusive(holder->fd()), 0);
  w.gate.let_one_go();
  behind.wait_woken();
  ASSERT_TRUE(GroupedAppends::takes_over(behind.request));
  w.writer.join();
  EXPECT_FALSE(w.first.has_value()) << "stored under a lock held elsewhere";
  w.gate.open_all();
  w.appends.take_over(w.pool, behind.request);
  EXPECT_FALSE(GroupedAppends::outcome(behind.request).has_value()) << "stored under a lock held elsewhere";
  EXPECT_EQ(core::peek_newest_seq(w.pool), 0u);
  platform::unlock(holder->fd());

  // The waiting way stores them, and the next append at once finds the
  // writer's place free.
  auto first = w.appends.append(w.pool, w.first_payload, Durability::Fast);
  auto second = w.appends.append(w.pool, payload, Durability::Fast);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->seq, 1u);
  EXPECT_EQ(second->seq, 2u);
  const auto third_payload = w.payload(2);
  EXPECT_EQ(seq_of(append_at_once(w.appends, w.pool, third_payload)), 3u);
  w.expect_stored(3, 2);
}

// What queues behind a writer's store is stored in its next runs under the
// same hold of the writer lock, taken and checked once: another description
// finds it held between the runs, and free once the writer stops. A pool
// path that names another file by the next hold is seen by its check.
TEST(GroupedAppends, TheRunsOfOneWriterShareOneHoldOfTheWriterLock) {
  HeldWriter w;
  const auto second_payload = w.payload(1);
  const auto third_payload = w.payload(2);
  AtOnce second(second_payload);
  ASSERT_FALSE(w.appends.try_append_now(w.pool, second.request)) << "not left pending behind the held store";
  w.gate.let_one_go();
  ASSERT_TRUE(w.gate.wait_reached(2)) << "the writer did not store on for the pending append";
  auto other = platform::open_file(w.path, O_RDONLY);
  ASSERT_TRUE(other);
  if (const int rc = platform::try_lock_exclusive(other->fd()); rc != EWOULDBLOCK) {
    if (rc == 0) platform::unlock(other->fd());
    ADD_FAILURE() << "the lock was let go between two runs";
  }
  AtOnce third(third_payload);
  ASSERT_FALSE(w.appends.try_append_now(w.pool, third.request)) << "not left pending behind the held store";
  w.gate.open_all();
  second.wait_woken();
  third.wait_woken();
  w.writer.join();
  EXPECT_EQ(seq_of(w.first), 1u);
  EXPECT_EQ(seq_of(GroupedAppends::outcome(second.request)), 2u);
  EXPECT_EQ(seq_of(GroupedAppends::outcome(third.request)), 3u);
  w.expect_stored(2, 1);
  w.expect_stored(3, 2);
  EXPECT_EQ(w.appends.lock_holds(), 1u);
  ASSERT_EQ(platform::try_lock_exclusive(other->fd()), 0) << "the writer kept the lock after it stopped";
  platform::unlock(other->fd());

  // Replaced between two holds: the next one's check finds it, and nothing
  // goes into the file no longer named by the path.
  ASSERT_EQ(platform::rename_path(w.path, w.dir.path() / "moved.tarnwick"), 0);
  core::Pool replacement = testing::make_ring_pool(w.path, 1 << 20, 64);
  const auto fourth_payload = w.payload(3);
  EXPECT_FALSE(append_at_once(w.appends, w.pool, fourth_payload).has_value());
  EXPECT_EQ(core::peek_newest_seq(w.pool), 3u);
  EXPECT_EQ(core::peek_newest_seq(replacement), 0u);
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
