/*
 * Checks the ways of reading a pool's ring: stepping a cursor through it one frame or one batch at
 * a time, looking a message up by sequence number, and scanning the whole ring for damage. Most
 * tests build a small ring with the default of no index, append payloads generated from a tag, and
 * compare what the reader returns with the same payload generated again. Cursors keep their
 * position between calls, so the order of appends and steps decides whether a reader is caught up,
 * overrun or looking at damage. Damage is written straight into the mapping, at offsets worked out
 * from the frame sizes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/cursor.hpp"
#include "core/pool.hpp"
#include "core/read.hpp"
#include "core/validate.hpp"
#include "support/engine_support.hpp"

namespace tarnwick {
using core::Cursor;
using core::CursorIdle;
using core::CursorResync;
using core::CursorStep;
using core::CursorStepKind;
using core::ErrorKind;
using core::FrameBatch;
using core::FrameState;
using core::Pool;
using core::PoolHeader;
using core::StoredFrame;
using core::cursor_next;
using core::cursor_next_batch;
using core::encode_frame_header;
using core::peek_newest_seq;
using core::read_frame_by_seq;
using core::scan_pool;
using core::scan_ring;
using core::snapshot_header;
using core::store_u32;
using core::store_u64;
using core::wrap_marker_header;

namespace {

using testing::append_or_die;
using testing::make_ring_pool;
using testing::payload_bytes;
using testing::TempDir;

// Appends the payload that belongs to `tag`. The tests append tags 1, 2, 3 and so on to a new
// pool, so tag and sequence number agree and payload_bytes(seq, len) gives the expected content.
std::uint64_t add(Pool& pool, std::uint64_t tag, std::size_t len) {
  return append_or_die(pool, payload_bytes(tag, len));
}

// Null when the step is Idle or Resync. The pointer leads into `step` itself, so one taken from a
// temporary result may be used only within the same statement.
const StoredFrame* message_of(const CursorStep& step) { return std::get_if<StoredFrame>(&step); }

TEST(Cursor, StepsThroughMessagesThenIdles) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 1000);
  Cursor c;
  auto idle = cursor_next(c, pool);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(std::holds_alternative<CursorIdle>(*idle));
  EXPECT_FALSE(c.positioned);  // an empty pool leaves it unpositioned

  for (std::uint64_t i = 1; i <= 3; ++i) add(pool, i, 30);
  for (std::uint64_t i = 1; i <= 3; ++i) {
    auto step = cursor_next(c, pool);
    ASSERT_TRUE(step);
    ASSERT_TRUE(message_of(*step));
    EXPECT_EQ(message_of(*step)->seq, i);
    EXPECT_EQ(message_of(*step)->payload, payload_bytes(i, 30));
    EXPECT_EQ(message_of(*step)->time, 1000u);
  }
  EXPECT_TRUE(std::holds_alternative<CursorIdle>(*cursor_next(c, pool)));
  add(pool, 4, 30);
  // Idle is not an end state: the same cursor picks up the next message once one is appended.
  EXPECT_EQ(message_of(*cursor_next(c, pool))->seq, 4u);
}

TEST(Cursor, FollowsWrapMarkersAndEndGaps) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 1000);
  Cursor c;
  // There is one step for each append, so the reader never falls behind. Each wrap is met by a
  // cursor that is caught up and has to follow the ring back to its start without a Resync.
  std::uint64_t expected = 1;
  // 176-byte frames wrap through an end gap of 120 bytes (marker); 8-byte
  // payloads make an end gap below 64 bytes at other moments.
  for (std::uint64_t i = 1; i <= 40; ++i) {
    add(pool, i, i % 3 == 0 ? 8 : 100);
    auto step = cursor_next(c, pool);
    ASSERT_TRUE(step) << step.error().display();
    ASSERT_TRUE(message_of(*step)) << i;
    EXPECT_EQ(message_of(*step)->seq, expected++);
    EXPECT_EQ(message_of(*step)->payload, payload_bytes(i, i % 3 == 0 ? 8 : 100));
  }
}

TEST(CursorBatch, AReusedBatchHoldsExactlyEachMessage) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 1000);
  // Longer, shorter, then longer again: a reused buffer must never keep
  // bytes of an earlier message.
  const std::size_t lengths[] = {100, 8, 60, 100};
  // The frames take 176, 80, 136 and 176 bytes, 568 together, so the 1,000-byte ring still holds
  // all four when the reading starts.
  for (std::uint64_t i = 0; i < 4; ++i) add(pool, i + 1, lengths[i]);
  Cursor c;
  FrameBatch batch;
  for (std::uint64_t i = 0; i < 4; ++i) {
    // At most one frame per batch, so the same buffer is filled anew for each message.
    auto step = cursor_next_batch(c, pool, batch, 1, 1 << 20);
    ASSERT_TRUE(step) << step.error().display();
    ASSERT_EQ(*step, CursorStepKind::Frame);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].seq, i + 1);
    EXPECT_EQ(std::vector<std::uint8_t>(batch[0].payload.begin(), batch[0].payload.end()),
              payload_bytes(i + 1, lengths[i]));
  }
  auto idle = cursor_next_batch(c, pool, batch, 1, 1 << 20);
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, CursorStepKind::Idle);
}

TEST(Cursor, FallingBehindResyncsToTheOldestRetained) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 1000);
  add(pool, 1, 100);
  Cursor c;
  ASSERT_EQ(message_of(*cursor_next(c, pool))->seq, 1u);
  // Frames 2 to 11 take 176 bytes each and frames 12 to 20 take 80, which makes 2,480 bytes. The
  // 1,000-byte ring is overwritten more than twice while the cursor stands after frame 1.
  for (std::uint64_t i = 2; i <= 20; ++i) add(pool, i, i < 12 ? 100 : 8);
  // Its old position was overwritten: either it is no longer a frame start
  // (Resync, then the oldest retained) or a later frame starts there (the
  // sequence numbers jump ahead). Either way no message repeats.
  auto step = cursor_next(c, pool);
  ASSERT_TRUE(step);
  // Nothing is appended after this point, so the bounds in this header hold for the rest of the
  // test.
  const PoolHeader h = *snapshot_header(pool);
  std::uint64_t expected = h.oldest_seq;
  if (auto m = message_of(*step)) {
    EXPECT_GT(m->seq, 1u);
    EXPECT_GE(m->seq, h.oldest_seq);
    // The step has already delivered this message, so the loop below must start with the one after
    // it. After a Resync nothing has been delivered and the oldest retained message comes first.
    expected = m->seq + 1;
  } else {
    EXPECT_TRUE(std::holds_alternative<CursorResync>(*step));
  }
  for (;;) {
    auto next = cursor_next(c, pool);
    ASSERT_TRUE(next);
    if (std::holds_alternative<CursorIdle>(*next)) break;
    ASSERT_TRUE(message_of(*next));
    EXPECT_EQ(message_of(*next)->seq, expected++);
  }
  // The loop checked that the numbers follow each other without a gap. Ending one past the newest
  // shows that it did not become idle too early.
  EXPECT_EQ(expected, h.newest_seq + 1);
}

TEST(Cursor, AtHeadSeesOnlyNewMessagesEvenInAnExactlyFullRing) {
  TempDir dir;
  // Equal frames of 200 bytes tile a 1,000-byte ring exactly: head == tail.
  Pool pool = make_ring_pool(dir / "p", 1000);
  // The ring holds five such frames, so after seven appends frames 3 to 7 remain and both head and
  // tail are at 1,400 - 1,000 = 400.
  for (std::uint64_t i = 1; i <= 7; ++i) add(pool, i, 128);
  PoolHeader h = *snapshot_header(pool);
  ASSERT_EQ(h.head, h.tail);
  ASSERT_NE(h.oldest_seq, 0u);
  // With head equal to tail the offset alone is ambiguous: it is where the next frame will go, but
  // also where the oldest frame starts. A cursor that went by the offset alone would deliver frame
  // 3 here.
  Cursor c = Cursor::at_head(h);
  // Repeated because an idle step must not move the cursor on to the old frames either.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::holds_alternative<CursorIdle>(*cursor_next(c, pool)));
  add(pool, 8, 128);
  auto step = cursor_next(c, pool);
  ASSERT_TRUE(message_of(*step));
  EXPECT_EQ(message_of(*step)->seq, 8u);
  EXPECT_TRUE(std::holds_alternative<CursorIdle>(*cursor_next(c, pool)));

  // In a ring that is not full the head position is simply caught up.
  Pool part = make_ring_pool(dir / "q", 1000);
  add(part, 1, 100);
  Cursor d = Cursor::at_head(*snapshot_header(part));
  EXPECT_TRUE(std::holds_alternative<CursorIdle>(*cursor_next(d, part)));
  add(part, 2, 100);
  EXPECT_EQ(message_of(*cursor_next(d, part))->seq, 2u);

  // A head cursor that falls behind and resyncs still skips what it was
  // placed after.
  Pool behind = make_ring_pool(dir / "r", 1000);
  for (std::uint64_t i = 1; i <= 5; ++i) add(behind, i, 128);
  // Five frames of 200 bytes fill the ring, so this cursor starts at offset 0, which is the place
  // of frame 1 until frame 6 overwrites it.
  Cursor e = Cursor::at_head(*snapshot_header(behind));
  for (std::uint64_t i = 6; i <= 9; ++i) add(behind, i, 128);
  std::vector<std::uint64_t> seen;
  for (int i = 0; i < 10; ++i) {
    auto s = cursor_next(e, behind);
    ASSERT_TRUE(s);
    // Ten calls are more than the four messages need. Idle and Resync results are passed over, so
    // only the messages and their order count. Frame 5 is still retained at this point but must
    // not appear.
    if (auto m = message_of(*s)) seen.push_back(m->seq);
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{6, 7, 8, 9}));
}

TEST(Cursor, DamagedFrameIsCorruptOnlyWhileTheRingIsUnchanged) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 2000);
  add(pool, 1, 100);
  Cursor c;
  ASSERT_EQ(message_of(*cursor_next(c, pool))->seq, 1u);
  add(pool, 2, 100);
  // Break the commit marker of frame 2 at ring offset 176.
  pool.mapping()[4096 + 176 + 64 + 100] ^= 0xFF;
  // The header changed since the last step: the position may be stale.
  EXPECT_TRUE(std::holds_alternative<CursorResync>(*cursor_next(c, pool)));
  // The Resync put the cursor back at the oldest retained frame, so message 1 is delivered a
  // second time.
  EXPECT_EQ(message_of(*cursor_next(c, pool))->seq, 1u);
  // The ring has not changed since the last step, so a stale position can no longer explain the
  // bad frame at offset 176, and the error is final.
  auto err = cursor_next(c, pool);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(err.error().message(), "malformed frame in the retained ring");
  EXPECT_EQ(err.error().offset(), 176u);
  EXPECT_EQ(err.error().path(), dir / "p");
  EXPECT_EQ(err.error().hint(), "Run `tarnwick doctor` to inspect the pool.");
  EXPECT_FALSE(cursor_next(c, pool));  // and it recurs
}

// Drains `c` with batches of at most `max_frames`, recording each frame as
// its seq and each non-frame result as 0 (Idle) or -1 (Resync).
std::vector<std::int64_t> drain_batches(Cursor& c, const Pool& pool, std::size_t max_frames,
                                        std::vector<std::vector<std::uint8_t>>& payloads) {
  std::vector<std::int64_t> seen;
  FrameBatch batch;
  for (;;) {
    auto step = cursor_next_batch(c, pool, batch, max_frames, 1 << 20);
    EXPECT_TRUE(step) << step.error().display();
    // EXPECT followed by a return, because the ASSERT macros can be used only in functions that
    // return void.
    if (!step) return seen;
    // Idle ends the drain and adds no entry to the list.
    if (*step == CursorStepKind::Idle) return seen;
    if (*step == CursorStepKind::Resync) {
      seen.push_back(-1);
      continue;
    }
    EXPECT_GE(batch.size(), 1u);
    EXPECT_LE(batch.size(), max_frames);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      seen.push_back(static_cast<std::int64_t>(batch[i].seq));
      // Copied out at once, since the next call fills the same batch again.
      payloads.emplace_back(batch[i].payload.begin(), batch[i].payload.end());
      // Payloads in a batch have to start at an address that is a multiple of 8, whatever the
      // length of the payload before them.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(batch[i].payload.data()) % 8, 0u);
    }
  }
}

// The counterpart of drain_batches for single steps: it records the same numbers and ends at Idle
// in the same way, so the two lists can be compared directly.
std::vector<std::int64_t> drain_steps(Cursor& c, const Pool& pool, std::vector<std::vector<std::uint8_t>>& payloads) {
  std::vector<std::int64_t> seen;
  for (;;) {
    auto step = cursor_next(c, pool);
    EXPECT_TRUE(step) << step.error().display();
    if (!step || std::holds_alternative<CursorIdle>(*step)) return seen;
    if (std::holds_alternative<CursorResync>(*step)) {
      seen.push_back(-1);
      continue;
    }
    seen.push_back(static_cast<std::int64_t>(message_of(*step)->seq));
    payloads.push_back(message_of(*step)->payload);
  }
}

TEST(CursorBatch, DeliversExactlyWhatSingleStepsDeliver) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 1000);
  // Rounds of appends of mixed sizes wrap the ring through markers and end
  // gaps; some rounds overrun both readers so they resync.
  const std::size_t rounds[] = {1, 3, 4, 2, 9, 1, 5, 12, 3};
  const std::size_t limits[] = {1, 2, 3, 256};
  // One cursor for each limit, kept over all rounds, so each reader has the same history of wraps
  // and overruns as the single-step reader.
  std::vector<Cursor> batched(std::size(limits));
  Cursor single;
  std::uint64_t tag = 0;
  bool resynced = false;
  for (std::size_t round : rounds) {
    // Every fourth payload has 8 bytes and the others 100 to 129. The round of nine holds at least
    // six long frames of 176 bytes or more, over 1,000 bytes in all, which is enough to overrun a
    // reader that was caught up before it.
    for (std::size_t k = 0; k < round; ++k, ++tag) add(pool, tag + 1, tag % 4 == 0 ? 8 : 100 + tag % 30);
    std::vector<std::vector<std::uint8_t>> want_payloads;
    const auto want = drain_steps(single, pool, want_payloads);
    // Remembers whether any round led to a Resync. Without one the comparison would pass without
    // ever testing that path, so the last check of the test demands it.
    resynced = resynced || std::find(want.begin(), want.end(), -1) != want.end();
    for (std::size_t i = 0; i < std::size(limits); ++i) {
      SCOPED_TRACE(::testing::Message() << "round of " << round << ", batches of " << limits[i]);
      std::vector<std::vector<std::uint8_t>> got_payloads;
      // The comparison includes the -1 entries, so a batch reader must resync at the same point
      // between messages as the single steps do, and not merely deliver the same messages.
      EXPECT_EQ(drain_batches(batched[i], pool, limits[i], got_payloads), want);
      EXPECT_EQ(got_payloads, want_payloads);
    }
  }
  EXPECT_TRUE(resynced);
}

TEST(PeekNewestSeq, ShowsWhatTheLockedHeaderShows) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 1000);
  // On an empty pool the two have to agree as well.
  EXPECT_EQ(peek_newest_seq(pool), snapshot_header(pool)->newest_seq);
  // Past a wrap and evictions too.
  for (std::uint64_t i = 1; i <= 12; ++i) {
    // Five frames of 176 bytes fit into one lap of 1,000 bytes, so twelve appends pass the end of
    // the ring twice.
    add(pool, i, 100);
    EXPECT_EQ(peek_newest_seq(pool), i);
  }
}

TEST(CursorBatch, EndsBeforeADamagedFrameAndLeavesItsVerdictToTheNextCall) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 2000);
  for (std::uint64_t i = 1; i <= 3; ++i) add(pool, i, 100);
  // Break the commit marker of frame 3 at ring offset 352.
  pool.mapping()[4096 + 352 + 64 + 100] ^= 0xFF;
  Cursor c;
  FrameBatch batch;
  // Up to 256 frames are allowed, but the damage at 2 * 176 = 352 ends the batch after two. The
  // sound frames are delivered and not lost to the error behind them.
  auto first = cursor_next_batch(c, pool, batch, 256, 1 << 20);
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, CursorStepKind::Frame);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1].seq, 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(batch[1].payload.begin(), batch[1].payload.end()), payload_bytes(2, 100));
  // The ring did not change, so the damage is reported, as a single step
  // after frame 2 would report it.
  auto next = cursor_next_batch(c, pool, batch, 256, 1 << 20);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(next.error().offset(), 352u);
}

TEST(ReadBySeq, ThroughTheIndexAndThroughTheScan) {
  TempDir dir;
  // Without an index every lookup has to scan. With 4 slots ten messages share them and later ones
  // displace earlier ones, and with 64 each message has a slot of its own. The answers must not
  // differ.
  for (std::uint32_t cap : {0u, 4u, 64u}) {
    Pool pool = make_ring_pool(dir / ("p" + std::to_string(cap)), 4000, cap);
    // Ten frames of at most 136 bytes stay far below the 4,000 bytes of the ring, so nothing is
    // evicted and each number from 1 to 10 must be found.
    for (std::uint64_t i = 1; i <= 10; ++i) add(pool, i, 50 + i);
    for (std::uint64_t i = 1; i <= 10; ++i) {
      auto f = read_frame_by_seq(pool, i);
      ASSERT_TRUE(f) << cap << " " << i << " " << f.error().display();
      EXPECT_EQ(f->seq, i);
      EXPECT_EQ(f->payload, payload_bytes(i, 50 + i));
    }
    // The numbers just below and just above the retained range. The error carries the number that
    // was asked for, but no path.
    for (std::uint64_t bad : {0ull, 11ull}) {
      auto e = read_frame_by_seq(pool, bad);
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().kind(), ErrorKind::NotFound);
      EXPECT_EQ(e.error().message(), "message not found");
      EXPECT_EQ(e.error().seq(), bad);
      EXPECT_FALSE(e.error().path());
    }
  }
  Pool empty = make_ring_pool(dir / "empty", 1000);
  EXPECT_EQ(read_frame_by_seq(empty, 1).error().kind(), ErrorKind::NotFound);
}

TEST(ReadBySeq, DamageStopsTheScanButNotTheIndex) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 4000, 4);
  for (std::uint64_t i = 1; i <= 10; ++i) add(pool, i, 100);  // frames of 176 bytes
  // Frame 3 (ring offset 352) left in the writing state.
  store_u32(pool.mapping().data() + 4096 + 64 + 352 + 4, static_cast<std::uint32_t>(FrameState::Writing));
  auto via_scan = read_frame_by_seq(pool, 6);  // slot 2 holds 10: needs the scan
  ASSERT_FALSE(via_scan);
  EXPECT_EQ(via_scan.error().message(), "malformed frame in the retained ring");
  EXPECT_EQ(via_scan.error().offset(), 352u);
  EXPECT_EQ(via_scan.error().path(), dir / "p");
  // Slot 10 % 4 = 2 still points at frame 10, so it is read directly and the broken frame 3 is
  // never visited.
  auto via_index = read_frame_by_seq(pool, 10);
  ASSERT_TRUE(via_index);
  EXPECT_EQ(via_index->payload, payload_bytes(10, 100));
  // Message 2 shares slot 2 with message 10 and needs the scan as well, but the scan finds it at
  // offset 176 before it comes to the damage at 352.
  EXPECT_TRUE(read_frame_by_seq(pool, 2));  // before the damage
}

TEST(ReadBySeq, FindsMessagesAfterBothKindsOfWrap) {
  TempDir dir;
  for (std::size_t len : {100u, 8u}) {  // wrap marker, and end gaps below 64 bytes
    Pool pool = make_ring_pool(dir / ("p" + std::to_string(len)), 1000);
    // With len 8 the odd messages are short and the even ones long, so the end gap differs from
    // lap to lap. With len 100 the frames are equal and each lap ends in the same 120-byte gap.
    for (std::uint64_t i = 1; i <= 30; ++i) add(pool, i, i % 2 ? len : 100);
    PoolHeader h = *snapshot_header(pool);
    for (std::uint64_t s = h.oldest_seq; s <= h.newest_seq; ++s) {
      auto f = read_frame_by_seq(pool, s);
      ASSERT_TRUE(f) << s;
      EXPECT_EQ(f->payload, payload_bytes(s, s % 2 ? len : 100));
    }
  }
}

// A pool of three 100-byte messages (frames at 0, 176, 352; head 528).
struct ScanFixture {
  // Must be declared before the pool, whose initializer uses it. Destruction runs the other way
  // round, so the pool is gone before its directory.
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 2000);
  ScanFixture() {
    for (std::uint64_t i = 1; i <= 3; ++i) add(pool, i, 100);
  }
  // The ring begins right after the 4096 header bytes because this pool has no index.
  std::uint8_t* ring() { return pool.mapping().data() + 4096; }
  // Returns a copy, so a test can change header fields without touching the pool.
  PoolHeader header() { return *snapshot_header(pool); }
};

TEST(IntegrityScan, SoundRingsPass) {
  ScanFixture f;
  // The result of a sound scan is the newest sequence number, or nullopt for an empty pool.
  EXPECT_EQ(*scan_ring(f.header(), f.pool.mapping()), std::optional<std::uint64_t>(3));
  TempDir dir;
  Pool empty = make_ring_pool(dir / "e", 1000);
  EXPECT_EQ(*scan_pool(empty), std::nullopt);
  // Newest frame ending exactly at the ring end: head 0.
  Pool exact = make_ring_pool(dir / "x", 352);
  add(exact, 1, 100);
  add(exact, 2, 100);
  // 2 * 176 = 352 fills the ring exactly, so head returns to 0 and equals tail. The scan must not
  // take this full ring for an empty one.
  EXPECT_EQ(snapshot_header(exact)->head, 0u);
  EXPECT_EQ(*scan_pool(exact), std::optional<std::uint64_t>(2));
}

// Each case breaks one thing and expects the message of the first check that notices it. A ring
// size of 0, for example, also puts the head at 528 out of range, but the size is named.
TEST(IntegrityScan, NamesTheFirstBrokenRule) {
  struct Case {
    const char* message;
    std::function<void(ScanFixture&, PoolHeader&)> edit;
    std::optional<std::uint64_t> offset;
    // The last sequence number that passed before the error: damage in frame 2 gives 1 and damage
    // in frame 3 gives 2. It is empty when the header or the tail frame itself is at fault.
    std::optional<std::uint64_t> seq;
  };
  auto state_at = [](ScanFixture& f, std::uint64_t off, FrameState s) {
    store_u32(f.ring() + off + 4, static_cast<std::uint32_t>(s));
  };
  const std::vector<Case> cases{
      {"ring size is zero", [](ScanFixture&, PoolHeader& h) { h.ring_size = 0; }, {}, {}},
      {"ring exceeds mmap bounds", [](ScanFixture&, PoolHeader& h) { h.ring_size += 8; }, {}, {}},
      {"head/tail out of range", [](ScanFixture&, PoolHeader& h) { h.tail = h.ring_size; }, {}, {}},
      {"tail_next out of range", [](ScanFixture&, PoolHeader& h) { h.tail_next = h.ring_size + 8; }, {}, {}},
      {"empty pool head/tail mismatch", [](ScanFixture&, PoolHeader& h) { h.oldest_seq = 0; }, {}, {}},
      {"seq bounds inverted", [](ScanFixture&, PoolHeader& h) { h.oldest_seq = 4; }, {}, {}},
      {"tail points at ring padding", [](ScanFixture&, PoolHeader& h) { h.tail = 1960; }, 1960, {}},
      {"bad frame magic", [](ScanFixture& f, PoolHeader&) { f.ring()[0] = 'X'; }, 0, {}},
      {"payload length xor mismatch", [](ScanFixture& f, PoolHeader&) { store_u32(f.ring() + 0x24, 0); }, 0, {}},
      {"tail frame is not committed",
       [&](ScanFixture& f, PoolHeader&) { state_at(f, 0, FrameState::Writing); }, 0, {}},
      {"tail seq mismatch", [](ScanFixture&, PoolHeader& h) { h.oldest_seq = 2; }, 0, {}},
      {"tail_next mismatch", [](ScanFixture&, PoolHeader& h) { h.tail_next = 168; }, 0, {}},
      {"unexpected frame state",
       [&](ScanFixture& f, PoolHeader&) { state_at(f, 176, FrameState::Writing); }, 176, 1},
      {"seq mismatch", [](ScanFixture& f, PoolHeader&) { store_u64(f.ring() + 352 + 0x10, 9); }, 352, 2},
      {"missing frame commit marker", [](ScanFixture& f, PoolHeader&) { f.ring()[352 + 64 + 100] = 0; }, 352, 2},
      {"missing frame commit marker", [](ScanFixture& f, PoolHeader&) { f.ring()[64 + 100] = 0; }, 0, {}},
      {"head offset mismatch", [](ScanFixture&, PoolHeader& h) { h.head += 8; }, 352, 3},
      // Tail moved to frame 3; the chain wraps at 528 and finds a wrap marker at 0.
      {"scan exceeded ring capacity",
       [](ScanFixture& f, PoolHeader& h) {
         // The header promises messages 3 and 4, but only frame 3 exists. After it the marker at
         // 528 sends the scan to 0, where a second marker would send it round again without end.
         // The scan has to stop there, with 3 as the last good number.
         h.tail = 352;
         h.tail_next = 528;
         h.oldest_seq = 3;
         h.newest_seq = 4;
         encode_frame_header(f.ring() + 528, wrap_marker_header());
         encode_frame_header(f.ring(), wrap_marker_header());
       },
       0, 3},
  };
  for (const auto& c : cases) {
    // A new pool for every case, so bytes damaged by one edit cannot affect the next.
    ScanFixture f;
    PoolHeader h = f.header();
    c.edit(f, h);
    // The header is passed separately from the mapping, so an edited copy is enough to test a bad
    // header.
    auto r = scan_ring(h, f.pool.mapping());
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().offset(), c.offset) << c.message;
    EXPECT_EQ(r.error().seq(), c.seq) << c.message;
    // The scan is given a header and bytes but no pool, so it has no path to report.
    EXPECT_FALSE(r.error().path() || r.error().hint());
  }
}

}  // namespace
}  // namespace tarnwick
