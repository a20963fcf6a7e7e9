// Many processes on one pool, random workloads checked against the
// integrity scan, and appenders killed at random moments.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "core/cursor.hpp"
#include "core/pool.hpp"
#include "core/read.hpp"
#include "core/validate.hpp"
#include "core/append.hpp"
#include "kill_support.hpp"
#include "support/env_guard.hpp"
#include "support/json_lines.hpp"
#include "support/run_program.hpp"

namespace tarnwick {
using core::Cursor;
using core::Durability;
using core::GroupFrame;
using core::Pool;
using core::PoolHeader;
using core::StoredFrame;
using core::append_frame;
using core::append_frame_with;
using core::append_frames_with;
using core::create_pool_file;
using core::cursor_next;
using core::decode_frame_header;
using core::header_update_left;
using core::kFrameHeaderSize;
using core::max_payload_len;
using core::open_pool_file;
using core::read_frame_by_seq;
using core::scan_pool;
using core::snapshot_header;

namespace {

using testing::intact;
using testing::spawn;
using testing::tagged_payload;
using testing::TempDir;
using testing::wait_exit;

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
    return testing::follow_checked(path, -1, [&](const StoredFrame& m) { return m.seq >= kTotal; });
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

// Whether a killed writer left the frame of the next seq where the next
// append would go, published or not.
bool unpublished_frame_left(const Pool& pool) {
  const PoolHeader h = *snapshot_header(pool);
  for (std::uint64_t at : {h.head, std::uint64_t{0}}) {
    if (h.ring_size - at < kFrameHeaderSize) continue;
    auto f = decode_frame_header(pool.mapping().subspan(h.ring_offset + at, kFrameHeaderSize));
    if (f && f->seq == h.newest_seq + 1) return true;
  }
  return false;
}

// A writer's own tags: its number above bit 32, its count of messages below,
// so what became visible of its input is checked against the order it went in.
std::uint64_t writer_tag(std::uint64_t writer, std::uint64_t count) { return writer << 32 | count; }

// Among the retained messages, each writer's appear in the order it appended
// them with none left out: a killed append, single or grouped, leaves a
// prefix of its input visible, message by message, never a hole or a copy.
::testing::AssertionResult writers_input_prefixes(const Pool& pool) {
  const PoolHeader h = *snapshot_header(pool);
  std::map<std::uint64_t, std::uint64_t> last_count;
  for (std::uint64_t s = h.oldest_seq; s != 0 && s <= h.newest_seq; ++s) {
    auto f = read_frame_by_seq(pool, s);
    if (!f) return ::testing::AssertionFailure() << "read seq " << s << ": " << f.error().display();
    std::uint64_t tag;
    std::memcpy(&tag, f->payload.data(), 8);
    const std::uint64_t writer = tag >> 32, count = tag & 0xffffffffu;
    auto [it, first] = last_count.try_emplace(writer, count);
    if (!first && count != it->second + 1) {
      return ::testing::AssertionFailure() << "seq " << s << " holds message " << count << " of writer " << writer
                                           << " after its message " << it->second;
    }
    it->second = count;
  }
  return ::testing::AssertionSuccess();
}

// The body of a writer process: appends its tagged messages one by one, or
// in groups of 1 to 40 under one lock hold, until it is killed.
int append_until_killed(const std::filesystem::path& path, std::uint64_t writer, std::uint64_t seed, bool grouped,
                        testing::KillAfterStore hook, int ready_fd) {
  auto p = open_pool_file(path);
  if (!p) return 30;
  std::mt19937_64 local(seed);
  const char one = 1;
  if (::write(ready_fd, &one, 1) != 1) return 31;
  std::uint64_t count = 0;
  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<GroupFrame> frames;
  for (;;) {
    if (!grouped) {
      auto payload = tagged_payload(writer_tag(writer, count++), 8 + local() % 1500);
      if (auto r = append_frame_with(*p, payload, 1000, Durability::Fast, hook); !r) {
        std::cerr << "writer: " << r.error().display() << "\n";
        return 32;
      }
      continue;
    }
    // Small and large messages, so that some groups fit in the ring and
    // others evict their own first messages.
    const std::size_t n = 1 + local() % 40, most = local() % 2 ? 300 : 1500;
    payloads.clear();
    frames.clear();
    for (std::size_t i = 0; i < n; ++i) {
      payloads.push_back(tagged_payload(writer_tag(writer, count++), 8 + local() % most));
    }
    for (const auto& bytes : payloads) frames.push_back(GroupFrame{.payload = bytes});
    auto done = append_frames_with(*p, frames, Durability::Fast, hook);
    if (!done.status || done.stored != n) {
      std::cerr << "writer: group stopped at " << done.stored << " of " << n << "\n";
      return 33;
    }
    for (std::size_t i = 1; i < n; ++i) {
      if (frames[i].seq != frames[i - 1].seq + 1) return 34;
    }
  }
}

// Writers killed with SIGKILL at random moments, on a ring small enough that
// most appends evict, one in a few wraps and index slots are reused while
// their messages are retained, with a follower reading all along. Half the
// writers append groups; a second writer sometimes runs alongside, killed
// from outside once the first is dead. After every kill the pool is sound,
// each writer's visible messages are a prefix of its input, and the next
// append succeeds; the follower never fails and sees only whole messages,
// in rising order.
TEST(EngineStress, WritersKilledAtRandomMomentsWhileAFollowerReads) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kKills = 300;  // each round costs several times more there
#else
  constexpr int kKills = 1000;
#endif
  constexpr std::uint64_t kEndTag = ~0ull;
  TempDir dir;
  const auto path = dir / "crash.tarnwick";
  Pool pool = testing::make_ring_pool(path, 8 * 1024, 8);

  auto wait_ready = [](int fds[2]) {
    char c = 0;
    const bool ok = ::read(fds[0], &c, 1) == 1;
    ::close(fds[0]);
    ::close(fds[1]);
    return ok;
  };
  int follower_ready[2];
  ASSERT_EQ(::pipe(follower_ready), 0);
  pid_t follower = spawn([&] {
    return testing::follow_checked(path, follower_ready[1], [&](const StoredFrame& m) {
      std::uint64_t tag;
      std::memcpy(&tag, m.payload.data(), 8);
      return tag == kEndTag;
    });
  });
  ASSERT_TRUE(wait_ready(follower_ready));

  std::mt19937_64 rng(42);
  int left_updates = 0;
  int left_frames = 0;
  int grouped_kills = 0;
  int with_peer = 0;
  for (int round = 0; round < kKills; ++round) {
    // Half the writers are killed from outside at a random moment, which
    // mostly lands between stores' system calls; the others kill themselves
    // right after a random store within their first few appends (a few
    // groups for a grouped one).
    const bool from_outside = round % 2 == 0;
    const bool grouped = rng() % 2 == 0;
    const bool peer = rng() % 4 == 0;
    grouped_kills += grouped;
    with_peer += peer;
    std::vector<pid_t> writers;
    for (int w = 0; w < (peer ? 2 : 1); ++w) {
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const std::uint64_t seed = rng();
      const bool group_this = w == 0 ? grouped : rng() % 2 == 0;
      testing::KillAfterStore hook{from_outside || w != 0 ? 0 : 1 + rng() % (group_this ? 3000 : 200)};
      const std::uint64_t writer = 2 * static_cast<std::uint64_t>(round) + w + 1;
      writers.push_back(spawn([&] { return append_until_killed(path, writer, seed, group_this, hook, ready[1]); }));
      ASSERT_TRUE(wait_ready(ready));
    }
    if (from_outside) {
      if (const auto us = rng() % 400; us) std::this_thread::sleep_for(std::chrono::microseconds(us));
      ::kill(writers[0], SIGKILL);
    }
    ASSERT_EQ(wait_exit(writers[0]), 128 + SIGKILL) << "the writer ended by itself";
    if (peer) {
      ::kill(writers[1], SIGKILL);
      ASSERT_EQ(wait_exit(writers[1]), 128 + SIGKILL) << "the second writer ended by itself";
    }

    if (header_update_left(pool.mapping().data())) ++left_updates;
    if (unpublished_frame_left(pool)) ++left_frames;
    ASSERT_TRUE(testing::sound_pool(pool)) << "after kill " << round + 1;
    ASSERT_TRUE(writers_input_prefixes(pool)) << "after kill " << round + 1;
    auto next = append_frame(pool, tagged_payload(writer_tag(0, round), 8 + rng() % 1500), 1000, Durability::Fast);
    ASSERT_TRUE(next) << "after kill " << round + 1 << ": " << next.error().display();
  }
  ASSERT_TRUE(append_frame(pool, tagged_payload(kEndTag, 64), 1000, Durability::Fast));
  EXPECT_EQ(wait_exit(follower), 0);
  std::cout << kKills << " kills (" << grouped_kills << " of group writers, " << with_peer
            << " with a second writer), " << left_updates << " inside a header update, " << left_frames
            << " after the new frame's header was written and before it was published\n";
}

// `feed` of a file, which stores what it has read in groups, killed from
// outside at random moments, each run feeding the whole file again into a
// small pool: after each kill `doctor` finds nothing, the retained messages
// are whole, carry contiguous seqs and each run's messages a prefix of its
// input in order; the next `feed` appends on and, unkilled, succeeds.
TEST(EngineStress, FeedOfAFileKilledAtRandomMoments) {
  TempDir dir;
  testing::EnvGuard env;
  env.set("HOME", dir.path().string());
  const std::string pools = (dir / "pools").string();
  const std::string input = (dir / "input.jsonl").string();
#if defined(__SANITIZE_ADDRESS__)
  // A feed is many times slower there, and still killed while it feeds.
  constexpr int kLines = 5'000;
  constexpr int kRuns = 20;
#else
  // Enough lines that a feed still runs when the kill comes.
  constexpr int kLines = 40'000;
  constexpr int kRuns = 40;
#endif
  {
    std::ofstream out(input);
    for (int n = 0; n < kLines; ++n) {
      out << "{\"n\":" << n << ",\"pad\":\"" << std::string(n % 97, 'x') << "\"}\n";
    }
  }
  // Made first: a kill that lands before a feed has opened the pool must
  // still leave one to check.
  const auto created = testing::run_tarnwick({"--dir", pools, "pool", "create", "p", "--size", "64K"});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string quoted_program = std::string("'") + testing::program_path() + "'";
  // Application objects, each run's tagged with the run; echo discarded.
  auto feed_command = [&](int run) {
    return "exec " + quoted_program + " --dir '" + pools + "' feed p --data --tag r" + std::to_string(run) +
           " -f '" + input + "' > /dev/null";
  };
  std::mt19937_64 rng(7);
  int killed = 0;
  for (int run = 0; run <= kRuns; ++run) {
    SCOPED_TRACE("feed run " + std::to_string(run));
    testing::Proc feed({"-c", feed_command(run)}, testing::Io::of_program("/bin/sh"));
    if (run < kRuns) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40'000));
      ::kill(feed.pid(), SIGKILL);
      const int code = feed.wait().code;
      ASSERT_TRUE(code == -1 || code == 0) << code;  // killed, or done before the kill
      killed += code == -1;
    } else {
      ASSERT_EQ(feed.wait().code, 0) << "the last feed is not killed";
    }
    const auto doctor = testing::run_tarnwick({"--dir", pools, "doctor", "p"});
    ASSERT_EQ(doctor.code, 0) << doctor.out << doctor.err;
    const auto read = testing::run_tarnwick({"--dir", pools, "follow", "p", "--tail", "1000000", "--no-follow"});
    ASSERT_EQ(read.code, 0) << read.err;
    std::uint64_t last_seq = 0;
    std::map<std::string, int> last_n;
    for (const auto& m : testing::json_lines(read.out)) {
      const auto seq = m.at("seq").get<std::uint64_t>();
      ASSERT_TRUE(last_seq == 0 || seq == last_seq + 1) << "seq " << seq << " after " << last_seq;
      last_seq = seq;
      const int n = m.at("data").at("n").get<int>();
      ASSERT_EQ(m.at("data").at("pad").get<std::string>(), std::string(n % 97, 'x')) << "seq " << seq;
      const auto tag = m.at("meta").at("tags").at(0).get<std::string>();
      auto [it, first] = last_n.try_emplace(tag, n);
      ASSERT_TRUE(first || n == it->second + 1) << "seq " << seq << ": message " << n << " of " << tag
                                                << " after " << it->second;
      it->second = n;
    }
    if (run == kRuns) {
      ASSERT_EQ(last_n["r" + std::to_string(kRuns)], kLines - 1);
    }
  }
  EXPECT_GT(killed, kRuns / 2) << "most runs are killed while they feed";
  std::cout << killed << " of " << kRuns << " feed runs killed while feeding\n";
}

}  // namespace
}  // namespace tarnwick
