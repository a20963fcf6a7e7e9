// Many processes on one pool, random workloads checked against the
// integrity scan, and appenders killed at random moments.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "core/cursor.hpp"
#include "core/pool.hpp"
#include "core/read.hpp"
#include "core/validate.hpp"
#include "support/engine_support.hpp"

namespace tarnwick {
namespace {

using testing::TempDir;

// A payload that carries its own check: an 8-byte tag, then bytes derived
// from the tag and the length. Torn or misplaced payloads fail `intact`.
std::vector<std::uint8_t> tagged_payload(std::uint64_t tag, std::size_t len) {
  auto out = testing::payload_bytes(tag, len < 8 ? 8 : len);
  std::memcpy(out.data(), &tag, 8);
  return out;
}

bool intact(std::span<const std::uint8_t> payload) {
  if (payload.size() < 8) return false;
  std::uint64_t tag;
  std::memcpy(&tag, payload.data(), 8);
  auto want = tagged_payload(tag, payload.size());
  return std::equal(want.begin(), want.end(), payload.begin());
}

pid_t spawn(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 100;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(EngineStress, FourAppendersAndAFollower) {
  TempDir dir;
  const auto path = dir / "stress.tarnwick";
  ASSERT_TRUE(create_pool_file(path, {64 * 1024, std::nullopt}));
  constexpr int kWriters = 4;
  constexpr std::uint64_t kEach = 2000;
  constexpr std::uint64_t kTotal = kWriters * kEach;

  // Follower: strictly increasing sequence numbers, intact payloads, until it
  // has seen the last message. Exit code 0 on success.
  pid_t follower = spawn([&] {
    auto pool = open_pool_file(path);
    if (!pool) return 10;
    Cursor c;
    std::uint64_t last = 0;
    std::uint64_t delivered = 0;
    while (last < kTotal) {
      auto step = cursor_next(c, *pool);
      if (!step) return 11;
      if (auto m = std::get_if<StoredFrame>(&*step)) {
        if (m->seq <= last) return 12;
        if (!intact(m->payload)) return 13;
        last = m->seq;
        ++delivered;
      } else if (std::holds_alternative<CursorIdle>(*step)) {
        std::this_thread::yield();
      }
    }
    return delivered > 0 ? 0 : 14;
  });
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(spawn([&, w] {
      auto pool = open_pool_file(path);
      if (!pool) return 20;
      std::mt19937_64 rng(w + 1);
      std::uniform_int_distribution<std::size_t> size(8, 1500);
      for (std::uint64_t i = 0; i < kEach; ++i) {
        auto payload = tagged_payload((std::uint64_t(w) << 32) | i, size(rng));
        if (!append_frame(*pool, payload, 1000, Durability::Fast)) return 21;
      }
      return 0;
    }));
  }
  for (pid_t pid : writers) EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(wait_exit(follower), 0);

  auto pool = open_pool_file(path);
  ASSERT_TRUE(pool);
  EXPECT_EQ(snapshot_header(*pool)->newest_seq, kTotal);
  auto scan = scan_pool(*pool);
  ASSERT_TRUE(scan) << scan.error().display();
  EXPECT_EQ(*scan, std::optional<std::uint64_t>(kTotal));
}

// Random appends on small rings, including sizes that are not multiples of
// 8; after each, the scan passes and every retained message reads back.
TEST(EngineStress, RandomAppendsKeepTheRingSound) {
  TempDir dir;
  struct Config {
    std::uint64_t ring;
    std::uint32_t capacity;
  };
  int n = 0;
  for (auto cfg : std::vector<Config>{{1000, 0}, {1001, 4}, {1003, 64}, {2053, 3}, {4099, 16}}) {
    Pool pool = testing::make_ring_pool(dir / ("p" + std::to_string(n++)), cfg.ring, cfg.capacity);
    std::mt19937_64 rng(cfg.ring * 31 + cfg.capacity);
    const std::size_t max = max_payload_len(cfg.ring) - (cfg.ring % 8 ? 7 : 0);
    std::map<std::uint64_t, std::vector<std::uint8_t>> model;
    for (int i = 0; i < 1000; ++i) {
      std::size_t len;
      switch (rng() % 8) {
        case 0: len = max - rng() % 8; break;   // near the limit
        case 1: len = rng() % 9; break;         // tiny
        default: len = 8 + rng() % (max / 4);  // ordinary
      }
      auto payload = testing::payload_bytes(rng(), len);
      auto seq = append_frame(pool, payload, 7000, Durability::Fast);
      ASSERT_TRUE(seq) << cfg.ring << " " << seq.error().display();
      model[*seq] = payload;
      auto scan = scan_pool(pool);
      ASSERT_TRUE(scan) << cfg.ring << " after seq " << *seq << ": " << scan.error().display();
      ASSERT_EQ(*scan, std::optional<std::uint64_t>(*seq));
      const PoolHeader h = *snapshot_header(pool);
      model.erase(model.begin(), model.lower_bound(h.oldest_seq));
      ASSERT_EQ(model.size(), h.newest_seq - h.oldest_seq + 1);
      for (const auto& [s, bytes] : model) {
        auto f = read_frame_by_seq(pool, s);
        ASSERT_TRUE(f) << f.error().display();
        ASSERT_EQ(f->payload, bytes) << "seq " << s;
      }
    }
    // A cursor from the oldest sees exactly the retained messages in order.
    Cursor c;
    for (const auto& [s, bytes] : model) {
      auto step = cursor_next(c, pool);
      ASSERT_TRUE(step);
      auto m = std::get_if<StoredFrame>(&*step);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->seq, s);
      EXPECT_EQ(m->payload, bytes);
    }
  }
}

// Appenders killed with SIGKILL at random moments. Every message the header
// still covers must read back intact unless the interrupted append was
// overwriting it as part of its eviction, and the scan must agree with what
// the readers find. Whether the next append succeeds is recorded.
TEST(EngineStress, AppendersKilledAtRandomMoments) {
  TempDir dir;
  const auto path = dir / "crash.tarnwick";
  constexpr std::uint64_t kRing = 16 * 1024;
  auto make = [&] {
    std::filesystem::remove(path);
    return testing::make_ring_pool(path, kRing, 1024);
  };
  Pool pool = make();
  std::mt19937_64 rng(42);
  int kills = 0, damaged = 0, blocked = 0, healed = 0, torn_headers = 0, torn_payloads = 0;
  std::map<std::string, int> blocking_errors;
  for (int round = 0; round < 100; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::uint64_t seed = rng();
    pid_t child = spawn([&] {
      auto p = open_pool_file(path);
      if (!p) return 30;
      std::mt19937_64 local(seed);
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) return 31;
      for (;;) {
        auto payload = tagged_payload(local(), 8 + local() % 3000);
        if (auto r = append_frame(*p, payload, 1000, Durability::Fast); !r) {
          std::cerr << "appender: " << r.error().display() << "\n";
          return 32;
        }
      }
    });
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(child, SIGKILL);
    const int rc = wait_exit(child);
    ASSERT_TRUE(rc == 128 + SIGKILL) << "appender ended by itself: " << rc;
    ++kills;

    const int torn_before = torn_payloads;
    const PoolHeader h = *snapshot_header(pool);
    auto scan = scan_pool(pool);
    bool all_read = true;
    int runs = 0;  // separate stretches of lost messages
    bool last_lost = false;
    for (std::uint64_t s = h.oldest_seq; s != 0 && s <= h.newest_seq; ++s) {
      auto f = read_frame_by_seq(pool, s);
      if (f && !intact(f->payload)) {
        // Frames carry no checksum: an old frame whose middle the killed
        // append overwrote still reads with its header and commit marker.
        // Only frames that append was evicting can be hit this way.
        ASSERT_EQ(f->seq, s);
        ASSERT_NE(s, h.newest_seq);
        if (!last_lost) ++runs;
        last_lost = true;
        ++torn_payloads;
      } else if (f) {
        ASSERT_EQ(f->seq, s);
        last_lost = false;
      } else {
        ASSERT_EQ(f.error().kind(), ErrorKind::Corrupt) << f.error().display();
        // Only messages the interrupted append was evicting may be lost:
        // one stretch of them, never the newest.
        ASSERT_NE(s, h.newest_seq);
        if (!last_lost) ++runs;
        last_lost = true;
        all_read = false;
      }
    }
    ASSERT_LE(runs, 1);
    // The scan never calls a ring sound while a covered message is lost. It
    // may still fail with every message readable: a kill in the middle of
    // the header rewrite leaves a header whose fields disagree.
    if (!all_read) {
      ASSERT_FALSE(scan.has_value()) << "scan passed over lost messages";
    }
    if (!scan && all_read) {
      ++torn_headers;
      EXPECT_EQ(scan.error().kind(), ErrorKind::Corrupt) << scan.error().display();
    }
    if (scan) {
      ASSERT_EQ(*scan, h.empty() ? std::nullopt : std::optional<std::uint64_t>(h.newest_seq));
    }
    if (!all_read) ++damaged;

    auto next = append_frame(pool, tagged_payload(rng(), 8 + rng() % 3000), 1000, Durability::Fast);
    if (!next) {
      ++blocked;
      blocking_errors[next.error().message_or_short_text()]++;
    } else if (!all_read) {
      ++healed;
    }
    // Each round starts from a sound pool, so damage never accumulates.
    if (!next || !all_read || !scan || torn_payloads != torn_before) pool = make();
  }
  std::cout << "kills " << kills << ", left damage " << damaged << ", next append blocked " << blocked
            << ", next append succeeded over damage " << healed << ", torn headers " << torn_headers
            << ", torn payloads read as whole " << torn_payloads << "\n";
  for (const auto& [msg, count] : blocking_errors) std::cout << "  blocked by \"" << msg << "\": " << count << "\n";
}

}  // namespace
}  // namespace tarnwick
