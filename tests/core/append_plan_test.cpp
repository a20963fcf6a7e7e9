/*
 * Checks how appends are planned and carried out on ring pools small enough to work out by hand.
 * plan_append turns a header snapshot, the mapping and a payload length into offsets, the next
 * header and, when old frames must go, an intermediate evicted header. append_frame does the
 * writing, and its tests read the result back through the mapping, the index, a scan or the file.
 * Frame sizes follow one sum: 64 bytes of header, the payload and an 8-byte commit marker, rounded
 * up to a multiple of 8.
 */
#include <gtest/gtest.h>

#include "core/plan.hpp"
#include "core/pool.hpp"
#include "core/read.hpp"
#include "core/validate.hpp"
#include "support/engine_support.hpp"

namespace tarnwick {
using core::AppendPlan;
using core::Durability;
using core::ErrorKind;
using core::FrameState;
using core::Pool;
using core::PoolHeader;
using core::Result;
using core::append_frame;
using core::decode_frame_header;
using core::delete_pool_file;
using core::frame_length;
using core::header_update_left;
using core::kHeaderPageSize;
using core::kHeaderStagedFields;
using core::kHeaderUpdateMarkOffset;
using core::kHeaderUpdatePending;
using core::load_u64;
using core::moving_fields;
using core::open_pool_file;
using core::peek_newest_seq;
using core::plan_append;
using core::read_frame_by_seq;
using core::scan_pool;
using core::snapshot_header;
using core::store_header_fields;
using core::store_u32;
using core::store_u64;

namespace {

using testing::append_or_die;
using testing::make_ring_pool;
using testing::payload_bytes;
using testing::TempDir;

// Appends payloads of the given lengths.
void fill(Pool& pool, std::initializer_list<std::size_t> lengths) {
  // Tags restart at 1 on each call, so only the first fill of a pool gives frame n the content
  // payload_bytes(n, len), which later reads compare against.
  std::uint64_t tag = 0;
  for (auto len : lengths) append_or_die(pool, payload_bytes(++tag, len));
}

// Plans from the current header without changing the pool, so a test can still take the old state
// from a snapshot afterwards. The snapshot is dereferenced unchecked and must therefore succeed.
Result<AppendPlan> plan_now(const Pool& pool, std::uint64_t payload_len) {
  return plan_append(*snapshot_header(pool), pool.mapping(), payload_len);
}

TEST(PlanAppend, FirstFrameOfAnEmptyPool) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 1000);
  auto plan = plan_now(pool, 100);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->wrap_marker);
  EXPECT_EQ(plan->frame_offset, 0u);
  // 64 + 100 + 8 is 172, rounded up to 176.
  EXPECT_EQ(plan->frame_length, 176u);
  EXPECT_EQ(plan->seq, 1u);
  EXPECT_EQ(plan->header.head, 176u);
  EXPECT_EQ(plan->header.tail, 0u);
  EXPECT_EQ(plan->header.tail_next, 176u);
  EXPECT_EQ(plan->header.oldest_seq, 1u);
  EXPECT_EQ(plan->header.newest_seq, 1u);
  EXPECT_FALSE(plan->evicted);
}

TEST(PlanAppend, AFrameThatFillsTheRingEvictsTheOnlyMessage) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 1000);
  // 64 + 928 + 8 is exactly 1000, so the head runs to the end of the ring and wraps to 0, where
  // the tail also stands. Equal head and tail thus mean a full ring here, and the nonzero
  // oldest_seq is what tells it from an empty one.
  fill(pool, {928});
  PoolHeader h = *snapshot_header(pool);
  EXPECT_EQ(h.head, 0u);
  EXPECT_EQ(h.tail, 0u);
  EXPECT_EQ(h.tail_next, 0u);
  EXPECT_EQ(h.oldest_seq, 1u);
  // The frame gives way first: the pool is empty at the old head.
  auto plan = plan_now(pool, 928);
  ASSERT_TRUE(plan && plan->evicted);
  PoolHeader emptied = h;
  // Only oldest_seq is cleared. newest_seq stays at 1, so the following append still gets number 2
  // although no message is left.
  emptied.oldest_seq = 0;
  EXPECT_EQ(*plan->evicted, emptied);
  fill(pool, {928});
  h = *snapshot_header(pool);
  EXPECT_EQ(h.oldest_seq, 2u);
  EXPECT_EQ(h.newest_seq, 2u);
  EXPECT_EQ(h.head, 0u);
  EXPECT_EQ(*scan_pool(pool), std::optional<std::uint64_t>(2));
}

TEST(PlanAppend, UsageFailuresInOrder) {
  TempDir dir;
  Pool odd = make_ring_pool(dir / "odd", 1001);
  // The odd ring size separates two limits. 929 bytes make a frame of 1001, which fits before
  // rounding but becomes 1008 after it; 930 already exceed the ring unrounded; 928 give exactly
  // 1000 and fit.
  EXPECT_EQ(plan_now(odd, 929).error().message(), "frame larger than ring");
  EXPECT_EQ(plan_now(odd, 930).error().message(), "payload exceeds ring capacity (930 bytes stored, at most 929)");
  EXPECT_TRUE(plan_now(odd, 928));

  PoolHeader broken = *snapshot_header(odd);
  // The same broken header serves both calls: the oversized payload is reported first, and the
  // file size only once the length is acceptable.
  broken.file_size = 0;
  EXPECT_EQ(plan_append(broken, odd.mapping(), 1ull << 32).error().message(), "payload too large");
  EXPECT_EQ(plan_append(broken, odd.mapping(), 1).error().message(), "invalid file size");

  PoolHeader exhausted = *snapshot_header(odd);
  // The next number would overflow to 0, the value that marks an empty pool in oldest_seq.
  exhausted.newest_seq = ~0ull;
  auto e = plan_append(exhausted, odd.mapping(), 1);
  EXPECT_EQ(e.error().kind(), ErrorKind::Usage);
  EXPECT_EQ(e.error().message(), "sequence space exhausted; create another pool");
}

TEST(PlanAppend, ImplicitWrapCountsTheEndGap) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 1000);
  // Five frames of 176 bytes and one of 80 make 960. The 40 bytes left cannot hold even a 64-byte
  // frame header, so the wrap is implied and no marker is written.
  fill(pool, {100, 100, 100, 100, 100, 8});  // head at 960: 40 bytes before the end
  ASSERT_EQ(snapshot_header(pool)->head, 960u);
  auto plan = plan_now(pool, 100);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->wrap_marker);
  EXPECT_EQ(plan->frame_offset, 0u);
  // Needed 176 + 40; evicting frame 1 frees exactly that and moves the tail to 176.
  EXPECT_EQ(plan->header.tail, 176u);
  EXPECT_EQ(plan->header.oldest_seq, 2u);
  EXPECT_EQ(plan->header.tail_next, 352u);
  EXPECT_EQ(plan->header.head, 176u);
}

TEST(PlanAppend, WrapMarkerAndEvictionUntilTheTailClearsTheFrame) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 1000, 4);
  // Four frames of 176 bytes and one of 96 make 800. The 256-byte frame does not fit in the
  // remaining 200, but a marker does.
  fill(pool, {100, 100, 100, 100, 24});  // head at 800: 200 bytes before the end
  ASSERT_EQ(snapshot_header(pool)->head, 800u);
  auto plan = plan_now(pool, 184);  // a 256-byte frame
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->wrap_marker);
  EXPECT_EQ(plan->wrap_offset, 800u);
  EXPECT_EQ(plan->frame_offset, 0u);
  // Frame 1 alone frees enough bytes, but the tail must also reach 256.
  EXPECT_EQ(plan->header.tail, 352u);
  // The new frame covers 0 to 256, which cuts into frame 2 at 176 to 352. Both frames go, and
  // frame 3 at 352 becomes the tail.
  EXPECT_EQ(plan->header.oldest_seq, 3u);
  EXPECT_EQ(plan->header.tail_next, 528u);
  // Published before the marker and the frame overwrite frames 1 and 2: the
  // same tail, nothing added yet.
  ASSERT_TRUE(plan->evicted);
  PoolHeader kept = *snapshot_header(pool);
  kept.tail = 352;
  kept.oldest_seq = 3;
  kept.tail_next = 528;
  EXPECT_EQ(*plan->evicted, kept);

  auto payload = payload_bytes(99, 184);
  ASSERT_EQ(append_or_die(pool, payload), 6u);
  EXPECT_EQ(*scan_pool(pool), std::optional<std::uint64_t>(6));
  EXPECT_EQ(read_frame_by_seq(pool, 6)->payload, payload);
  EXPECT_EQ(read_frame_by_seq(pool, 5)->payload, payload_bytes(5, 24));
}

TEST(PlanAppend, RefusesAnUnfinishedFrameThatWouldBecomeTheTail) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 1000);
  fill(pool, {100, 100, 100, 100, 100, 8});
  // This pool has no index, so the ring starts right after the 4096-byte header page. Frame 2 lies
  // at ring offset 176 with its state at byte 4, and it becomes the tail once frame 1 is evicted.
  store_u32(pool.mapping().data() + 4096 + 176 + 4, static_cast<std::uint32_t>(FrameState::Writing));
  auto plan = plan_now(pool, 100);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(plan.error().message(), "invalid tail frame state");
  // A tail frame that no longer carries the expected sequence number.
  store_u32(pool.mapping().data() + 4096 + 176 + 4, static_cast<std::uint32_t>(FrameState::Committed));
  // The state is valid again, so the sequence check is the one that refuses: frame 2 now claims to
  // be 7.
  store_u64(pool.mapping().data() + 4096 + 176 + 0x10, 7);
  EXPECT_EQ(plan_now(pool, 100).error().message(), "tail seq mismatch");
}

TEST(AppendFrame, FirstAppendWritesFrameIndexAndHeader) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 4000, 8);
  auto payload = payload_bytes(1, 13);
  auto seq = append_frame(pool, payload, 123'400, Durability::Fast);
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 1u);
  const std::uint8_t* map = pool.mapping().data();
  // Eight index slots of 16 bytes sit between the header page and the ring.
  const std::uint64_t ring = 4096 + 16 * 8;
  auto fh = decode_frame_header({map + ring, 64});
  ASSERT_TRUE(fh);
  EXPECT_EQ(fh->state, FrameState::Committed);
  EXPECT_EQ(fh->seq, 1u);
  EXPECT_EQ(fh->time, 123'400u);
  EXPECT_EQ(fh->payload_len, 13u);
  // The commit marker follows the payload directly; the padding comes after it, taking 85 bytes to
  // 88.
  EXPECT_EQ(std::memcmp(map + ring + 64 + 13, "TWKMCMIT", 8), 0);
  EXPECT_EQ(load_u64(map + 4096 + 16), 1u);      // slot 1: seq
  EXPECT_EQ(load_u64(map + 4096 + 16 + 8), 0u);  // and frame offset
  PoolHeader h = *snapshot_header(pool);
  EXPECT_EQ(h.head, frame_length(13));
  EXPECT_EQ(h.tail, 0u);
  EXPECT_EQ(h.tail_next, h.head);
  EXPECT_EQ(h.oldest_seq, 1u);
  EXPECT_EQ(h.newest_seq, 1u);
  // The append must also refresh the header held by the Pool object, not just the mapped page.
  EXPECT_EQ(pool.header(), h);
}

// A writer killed inside a header update leaves fields that disagree and a
// marked, staged copy of the state it was publishing.
TEST(AppendFrame, AHeaderUpdateLeftByAKilledWriterIsReadAsStagedAndFinished) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 1000, 4);
  fill(pool, {100, 100, 100, 100, 100, 8});
  const PoolHeader before = *snapshot_header(pool);
  auto plan = plan_now(pool, 100);
  ASSERT_TRUE(plan && plan->evicted);
  // The evicted header serves as the interrupted update: frame 1 is gone, the tail is at 176, and
  // nothing has been added.
  const PoolHeader staged = *plan->evicted;
  std::uint8_t* page = pool.mapping().data();
  const auto values = moving_fields(staged);
  for (std::size_t i = 0; i < values.size(); ++i) store_u64(page + kHeaderStagedFields + 8 * i, values[i]);
  // Set after all the staged values are in place, since readers that see the mark take the header
  // from them.
  store_u64(page + kHeaderUpdateMarkOffset, kHeaderUpdatePending);
  // Only oldest_seq copied so far: by themselves the fields name a tail frame
  // of the wrong seq.
  store_u64(page + 0x58, staged.oldest_seq);

  ASSERT_EQ(*snapshot_header(pool), staged);
  EXPECT_EQ(peek_newest_seq(pool), staged.newest_seq);
  EXPECT_EQ(*scan_pool(pool), std::optional<std::uint64_t>(before.newest_seq));
  EXPECT_FALSE(read_frame_by_seq(pool, 1));
  EXPECT_EQ(read_frame_by_seq(pool, 2)->payload, payload_bytes(2, 100));
  // Opening the file afresh must also see the staged state, not the half-copied fields.
  auto reopened = open_pool_file(dir / "p");
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_EQ(reopened->header(), staged);

  // The next append finishes the update, then plans from it.
  ASSERT_EQ(append_or_die(pool, payload_bytes(7, 100)), 7u);
  EXPECT_FALSE(header_update_left(page));
  EXPECT_EQ(*scan_pool(pool), std::optional<std::uint64_t>(7));
  // The staged state already has 216 bytes free, just enough for the 176-byte frame and the
  // 40-byte end gap, so frame 2 is not evicted.
  EXPECT_EQ(snapshot_header(pool)->oldest_seq, 2u);
}

// Appends that evict, wrap and reuse index slots leave the header page just
// as a freshly written one would be: the fields, and zero everywhere else.
TEST(AppendFrame, LeavesNothingButTheFieldsInTheHeaderPage) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 1000, 2);
  for (std::uint64_t i = 1; i <= 20; ++i) {
    // The remainder is taken before the 40 is added, so lengths vary between 69 and 336 bytes and
    // the wraps fall at different places.
    append_or_die(pool, payload_bytes(i, 40 + 37 * i % 300));
    std::vector<std::uint8_t> page(kHeaderPageSize, 0);
    store_header_fields(page.data(), *snapshot_header(pool));
    // Compares the whole page after each append, so a leftover update mark or staged value fails
    // at the append that left it.
    ASSERT_TRUE(std::equal(page.begin(), page.end(), pool.mapping().begin())) << "after seq " << i;
  }
}

TEST(AppendFrame, FlushDurabilityThroughWrapsAndWithoutIndex) {
  TempDir dir;
  // Capacity 0 means no index, so reads by number must find the frame without one. Frames of 224
  // bytes fit four times in the ring, so eight appends wrap and evict in both runs.
  for (std::uint32_t cap : {0u, 4u}) {
    Pool pool = make_ring_pool(dir / ("p" + std::to_string(cap)), 1000, cap);
    for (std::uint64_t i = 1; i <= 8; ++i) {
      auto seq = append_frame(pool, payload_bytes(i, 150), 1000, Durability::Flush);
      ASSERT_TRUE(seq) << seq.error().display();
      EXPECT_EQ(*seq, i);
    }
    EXPECT_EQ(*scan_pool(pool), std::optional<std::uint64_t>(8));
    EXPECT_EQ(read_frame_by_seq(pool, 8)->payload, payload_bytes(8, 150));
  }
}

TEST(AppendFrame, RefusesAReplacedPathAndWritesNothing) {
  TempDir dir;
  const auto path = dir / "p.tarnwick";
  // Keeps its mapping after the path is deleted, so it still refers to the old file while the path
  // names the new one.
  Pool stale = make_ring_pool(path, 1000);
  append_or_die(stale, payload_bytes(1, 10));
  ASSERT_TRUE(delete_pool_file(path));
  Pool fresh = make_ring_pool(path, 1000);
  auto r = append_frame(stale, payload_bytes(2, 10), 1000, Durability::Fast);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(r.error().message(), "pool path now refers to a different file");
  EXPECT_EQ(r.error().hint(), "Open the pool again before writing.");
  // Neither file may change: the old one keeps its single message and the new one stays empty.
  EXPECT_EQ(snapshot_header(stale)->newest_seq, 1u);
  EXPECT_EQ(snapshot_header(fresh)->newest_seq, 0u);
}

TEST(AppendFrame, PlanningErrorsWriteNothing) {
  TempDir dir;
  Pool pool = make_ring_pool(dir / "p", 1000);
  append_or_die(pool, payload_bytes(1, 10));
  // Comparing the whole file catches any stray write, not just a changed header field.
  const auto before = testing::read_file_bytes(dir / "p");
  auto r = append_frame(pool, payload_bytes(2, 929), 1000, Durability::Fast);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "payload exceeds ring capacity (929 bytes stored, at most 928)");
  EXPECT_EQ(r.error().hint(),
            "Messages in this pool can be at most 928 bytes as stored (data and tags as Lite3, usually longer than "
            "the JSON text). Send smaller messages, or create a larger pool with pool create --size.");
  EXPECT_EQ(testing::read_file_bytes(dir / "p"), before);
}

}  // namespace
}  // namespace tarnwick
