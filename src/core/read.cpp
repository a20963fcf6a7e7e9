#include "core/read.hpp"

#include <optional>

namespace tarnwick::core {

namespace {

Error message_not_found(std::uint64_t seq) {
  return Error(ErrorKind::NotFound).with_message("message not found").with_seq(seq);
}

}  // namespace

Result<StoredFrame> scan_for_seq(const Pool& pool, std::uint64_t seq, const PoolHeader& h) {
  const std::span<const std::uint8_t> map = pool.mapping();
  std::uint64_t P = h.tail;
  std::optional<std::uint64_t> M;
  for (;;) {
    FrameRead f = cursor_read_frame(map, h.ring_offset, h.ring_size, P);
    if (f.kind == FrameRead::Kind::Stop) return fail(malformed_frame_error(pool, P));
    if (f.kind == FrameRead::Kind::Wrap) {
      if (P == 0) return fail(malformed_frame_error(pool, 0));
      P = 0;
      continue;
    }
    const std::uint64_t G = f.seq;
    if (G < h.oldest_seq || G > h.newest_seq || (M && G <= *M)) return fail(malformed_frame_error(pool, P));
    if (G == seq) return copy_frame(f);
    if (G > seq) return fail(message_not_found(seq));
    M = G;
    P = f.next;
  }
}

namespace {

// Whether the index slot of `seq` carries that sequence number.
bool slot_carries(std::span<const std::uint8_t> map, const PoolHeader& h, std::uint64_t seq) {
  if (h.index_capacity == 0) return false;
  const std::uint64_t slot = index_slot_offset(h, seq);
  return slot + kIndexSlotSize <= map.size() && load_u64(map.data() + slot) == seq;
}

}  // namespace

std::optional<IndexedFrame> indexed_frame(std::span<const std::uint8_t> map, const PoolHeader& h,
                                          std::uint64_t seq) {
  if (h.oldest_seq == 0 || seq < h.oldest_seq || seq > h.newest_seq || !slot_carries(map, h, seq)) {
    return std::nullopt;
  }
  const std::uint64_t offset = load_u64(map.data() + index_slot_offset(h, seq) + 8);
  if (offset >= h.ring_size) return std::nullopt;
  FrameRead f = cursor_read_frame(map, h.ring_offset, h.ring_size, offset);
  if (f.kind != FrameRead::Kind::Frame || f.seq != seq) return std::nullopt;
  return IndexedFrame{offset, f};
}

Result<StoredFrame> read_frame_by_seq(const Pool& pool, std::uint64_t seq) {
  auto guard = lock_snapshot(pool);
  if (!guard) return fail(std::move(guard.error()));
  const std::span<const std::uint8_t> map = pool.mapping();
  auto h = load_mapped_header(map);
  if (!h) return fail(std::move(h.error()));
  if (h->oldest_seq == 0 || seq < h->oldest_seq || seq > h->newest_seq) return fail(message_not_found(seq));
  if (auto f = indexed_frame(map, *h, seq)) return copy_frame(f->frame);
  return scan_for_seq(pool, seq, *h);
}

std::optional<Cursor> cursor_at_seq(const Pool& pool, std::uint64_t seq, const PoolHeader* expected,
                                    const platform::LockWait& wait) {
  // From the oldest retained message on, the walk from the tail is the way.
  if (expected && (expected->index_capacity == 0 || seq <= expected->oldest_seq)) return std::nullopt;
  auto guard = lock_snapshot(pool, wait);
  if (!guard) return std::nullopt;
  const std::span<const std::uint8_t> map = pool.mapping();
  auto h = load_mapped_header(map);
  if (!h || (expected && !(*h == *expected))) return std::nullopt;
  if (h->oldest_seq == 0 || seq <= h->oldest_seq || seq - 1 > h->newest_seq) return std::nullopt;
  Cursor c;
  // The header this place was found under: a frame that then fails to read
  // while the header stays the same is damage, as it is for the walk.
  c.header = *h;
  c.positioned = true;
  c.last_seq = seq - 1;
  // Just past the message before `seq`, where the walk stands after it
  // (also before a wrap). When its slot names it but the frame does not
  // check out, the walk is left to judge that frame.
  if (slot_carries(map, *h, seq - 1)) {
    auto before = indexed_frame(map, *h, seq - 1);
    if (!before) return std::nullopt;
    c.offset = before->frame.next;
    return c;
  }
  // Else at `seq` itself, which the walk reads next.
  if (auto at = indexed_frame(map, *h, seq)) {
    c.offset = at->offset;
    return c;
  }
  return std::nullopt;
}

}  // namespace tarnwick::core
