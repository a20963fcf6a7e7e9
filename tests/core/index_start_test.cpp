// Readers placed through the index must behave exactly as readers that walk
// there from the tail.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/cursor.hpp"
#include "api/messages.hpp"
#include "core/pool.hpp"
#include "core/read.hpp"
#include "support/engine_support.hpp"

namespace tarnwick {
using core::store_u64;
using core::Cursor;
using core::CursorIdle;
using core::CursorResync;
using core::Durability;
using core::FrameRead;
using core::FrameState;
using core::GapPolicy;
using core::Pool;
using core::PoolHeader;
using core::StoredFrame;
using core::TailOptions;
using core::cursor_at_seq;
using core::cursor_next;
using core::cursor_read_frame;
using core::load_u64;
using core::snapshot_header;
using core::store_u32;

using api::Tail;
using api::append_json_at;
using api::open_tail;
using api::tail_next_frame;

namespace {

using testing::append_or_die;
using testing::make_ring_pool;
using testing::payload_bytes;
using testing::TempDir;

// Everything a cursor delivers from `from` on until it idles, fails or
// resyncs, and where it stands then.
struct Drained {
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> frames;
  std::string end;  // "idle", "resync" or the error with its offset
  std::uint64_t offset = 0;
  std::uint64_t last_seq = 0;
  bool operator==(const Drained&) const = default;
};

std::string describe(const Drained& d) {
  std::string s;
  for (const auto& [seq, payload] : d.frames) s += std::to_string(seq) + "/" + std::to_string(payload.size()) + " ";
  return s + d.end + " at " + std::to_string(d.offset) + " last " + std::to_string(d.last_seq);
}

Drained drain_cursor(Cursor c, const Pool& pool, std::uint64_t from) {
  Drained d;
  for (int guard = 0; guard < 10000; ++guard) {
    auto step = cursor_next(c, pool);
    if (!step) {
      d.end = step.error().message().value_or("") + " @" + std::to_string(step.error().offset().value_or(~0ull));
      break;
    }
    if (std::holds_alternative<CursorIdle>(*step)) {
      d.end = "idle";
      break;
    }
    if (std::holds_alternative<CursorResync>(*step)) {
      d.end = "resync";
      break;
    }
    auto& f = std::get<StoredFrame>(*step);
    if (f.seq >= from) d.frames.emplace_back(f.seq, std::move(f.payload));
  }
  d.offset = c.offset;
  d.last_seq = c.last_seq;
  return d;
}

std::uint8_t* ring_at(Pool& pool, const PoolHeader& h, std::uint64_t offset) {
  return pool.mapping().data() + h.ring_offset + offset;
}

// The ring offsets of the retained frames, from the tail.
std::vector<std::pair<std::uint64_t, std::uint64_t>> retained_frames(const Pool& pool, const PoolHeader& h) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::uint64_t p = h.tail;
  for (std::uint64_t s = h.oldest_seq; h.oldest_seq != 0 && s <= h.newest_seq;) {
    FrameRead f = cursor_read_frame(pool.mapping(), h.ring_offset, h.ring_size, p);
    if (f.kind == FrameRead::Kind::Wrap) {
      p = 0;
      continue;
    }
    if (f.kind != FrameRead::Kind::Frame) break;
    out.emplace_back(f.seq, p);
    p = f.next;
    ++s;
  }
  return out;
}

// Compares, for every start from just below the oldest retained message to
// past the newest, a cursor placed through the index with one walked from
// the tail. `intact` says the index and ring are as appends left them, so the
// index must be used wherever a slot names the way.
void expect_same_as_walk(const Pool& pool, bool intact, const std::string& what) {
  const PoolHeader h = *snapshot_header(pool);
  if (h.empty()) return;
  const std::uint64_t cap = h.index_capacity;
  auto indexed = [&](std::uint64_t k) { return cap != 0 && k >= h.oldest_seq && k <= h.newest_seq && k + cap > h.newest_seq; };
  for (std::uint64_t s = h.oldest_seq > 1 ? h.oldest_seq - 1 : 1; s <= h.newest_seq + 2; ++s) {
    std::optional<Cursor> placed = cursor_at_seq(pool, s, &h);
    if (intact) {
      const bool expected = s > h.oldest_seq && s - 1 <= h.newest_seq && (indexed(s - 1) || (s <= h.newest_seq && indexed(s)));
      ASSERT_EQ(placed.has_value(), expected) << what << " seq " << s;
    }
    if (!placed) continue;
    const Drained walk = drain_cursor(Cursor::at_tail(h), pool, s);
    const Drained fast = drain_cursor(*placed, pool, s);
    ASSERT_EQ(fast, walk) << what << " seq " << s << "\n fast " << describe(fast) << "\n walk " << describe(walk);
  }
}

TEST(IndexStart, PlacedCursorsDeliverWhatTheWalkFromTheTailDelivers) {
  TempDir dir;
  std::mt19937_64 rng(20261215);
  int pools = 0;
  for (std::uint64_t ring : {480u, 1000u, 2048u}) {
    for (std::uint32_t cap : {0u, 1u, 2u, 5u, 16u, 64u}) {
      Pool pool = make_ring_pool(dir / ("p" + std::to_string(pools++)), ring, cap);
      const std::string what = "ring " + std::to_string(ring) + " cap " + std::to_string(cap);
      for (std::uint64_t i = 1; i <= 60; ++i) {
        // Lengths that leave end gaps above and below 64 bytes, and empty payloads.
        const std::size_t len = rng() % 4 == 0 ? (rng() % 2) * 8 : rng() % 180;
        append_or_die(pool, payload_bytes(i, len));
        if (i % 4 == 0 || i < 4) expect_same_as_walk(pool, true, what + " after " + std::to_string(i));
      }
    }
  }
}

TEST(IndexStart, SlotsThatNoLongerNameTheFrameAreNotTrusted) {
  TempDir dir;
  std::mt19937_64 rng(7);
  for (std::uint32_t cap : {3u, 8u, 40u}) {
    for (int round = 0; round < 8; ++round) {
      Pool pool = make_ring_pool(dir / ("p" + std::to_string(cap) + "_" + std::to_string(round)), 1200, cap);
      for (std::uint64_t i = 1; i <= 30 + rng() % 20; ++i) append_or_die(pool, payload_bytes(i, rng() % 150));
      const PoolHeader h = *snapshot_header(pool);
      const auto frames = retained_frames(pool, h);
      // Slots pointing elsewhere: at another retained frame, at an aligned
      // offset that holds no frame start, past the ring, or carrying
      // another sequence number.
      for (std::uint32_t slot = 0; slot < cap; ++slot) {
        std::uint8_t* at = pool.mapping().data() + h.index_offset + 16 * slot;
        switch (rng() % 4) {
          case 0:
            store_u64(at + 8, frames[rng() % frames.size()].second);
            break;
          case 1:
            store_u64(at + 8, (rng() % h.ring_size) & ~std::uint64_t{7});
            break;
          case 2:
            store_u64(at + 8, h.ring_size + 8 * (rng() % 3));
            break;
          default:
            store_u64(at, load_u64(at) + cap);
            break;
        }
      }
      expect_same_as_walk(pool, false, "cap " + std::to_string(cap) + " round " + std::to_string(round));
    }
  }
}

TEST(IndexStart, DamageFromTheFrameBeforeTheStartOnIsJudgedAsByTheWalk) {
  TempDir dir;
  for (std::uint32_t cap : {4u, 64u}) {
    for (FrameState state : {FrameState::Writing, FrameState::Committed}) {
      Pool pool = make_ring_pool(dir / ("p" + std::to_string(cap) + std::to_string(int(state))), 3000, cap);
      for (std::uint64_t i = 1; i <= 30; ++i) append_or_die(pool, payload_bytes(i, 100));
      const PoolHeader h = *snapshot_header(pool);
      const auto frames = retained_frames(pool, h);
      const auto [damaged_seq, damaged_at] = frames[frames.size() - 3];
      if (state == FrameState::Writing) {
        store_u32(ring_at(pool, h, damaged_at) + 4, static_cast<std::uint32_t>(FrameState::Writing));
      } else {
        ring_at(pool, h, damaged_at)[64 + 100] ^= 1;  // commit marker
      }
      for (std::uint64_t s = damaged_seq - 2; s <= damaged_seq + 1; ++s) {
        const Drained walk = drain_cursor(Cursor::at_tail(h), pool, s);
        ASSERT_EQ(walk.end, "malformed frame in the retained ring @" + std::to_string(damaged_at));
        std::optional<Cursor> placed = cursor_at_seq(pool, s, &h);
        if (!placed) continue;  // the walk then runs as before
        EXPECT_EQ(drain_cursor(*placed, pool, s), walk) << cap << " seq " << s;
      }
      // Further on, the damaged frame lies before the start and is not read,
      // as a read through the index does not read the frames before it.
      std::optional<Cursor> past = cursor_at_seq(pool, damaged_seq + 2, &h);
      ASSERT_TRUE(past);
      EXPECT_EQ(drain_cursor(*past, pool, 0).end, "idle");
    }
  }
}

TEST(IndexStart, OnlyTheHeaderTheCallerSawIsUsed) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 2000, 16);
  for (std::uint64_t i = 1; i <= 20; ++i) append_or_die(pool, payload_bytes(i, 60));
  const PoolHeader before = *snapshot_header(pool);
  ASSERT_TRUE(cursor_at_seq(pool, before.newest_seq - 2, &before));
  append_or_die(pool, payload_bytes(21, 60));
  EXPECT_FALSE(cursor_at_seq(pool, before.newest_seq - 2, &before));
  EXPECT_TRUE(cursor_at_seq(pool, before.newest_seq - 2));
}

TEST(IndexStart, TailsFromASequenceNumberYieldWhatTheWalkYields) {
  TempDir dir;
  for (std::uint32_t cap : {0u, 3u, 64u}) {
    Pool pool = make_ring_pool(dir / ("p" + std::to_string(cap)), 6000, cap);
    for (std::uint64_t i = 1; i <= 25; ++i) {
      const nlohmann::json data = {{"i", i}, {"pad", std::string(7 * (i % 9), 'x')}};
      ASSERT_TRUE(append_json_at(pool, data, {}, i, Durability::Fast));
    }
    const PoolHeader h = *snapshot_header(pool);
    for (std::uint64_t since = 0; since <= h.newest_seq + 1; ++since) {
      for (GapPolicy policy : {GapPolicy::Continue, GapPolicy::FailClosed}) {
        TailOptions o;
        o.since_seq = since;
        o.gap_policy = policy;
        o.poll_interval = std::chrono::milliseconds(1);
        o.timeout = std::chrono::milliseconds(since > h.newest_seq ? 5 : 1000);
        const std::uint64_t first = std::max(since, h.oldest_seq);
        o.max = h.newest_seq >= first ? h.newest_seq - first + 1 : 0;
        Tail tail = open_tail(pool, o);
        std::vector<std::uint64_t> got;
        std::string error;
        for (;;) {
          auto f = tail_next_frame(tail);
          if (!f) {
            error = f.error().message().value_or("");
            break;
          }
          if (!*f) break;
          EXPECT_EQ((*f)->time, (*f)->seq);
          got.push_back((*f)->seq);
        }
        if (policy == GapPolicy::FailClosed && since != 0 && since < h.oldest_seq) {
          EXPECT_EQ(error, "messages " + std::to_string(since) + "-" + std::to_string(h.oldest_seq - 1) +
                               " are no longer retained; the next available message is " +
                               std::to_string(h.oldest_seq));
          continue;
        }
        std::vector<std::uint64_t> want;
        for (std::uint64_t s = first; s <= h.newest_seq; ++s) want.push_back(s);
        EXPECT_EQ(got, want) << "cap " << cap << " since " << since << " " << error;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick
