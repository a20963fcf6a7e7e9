#include "core/read.hpp"

#include <optional>

namespace tarnwick {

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

Result<StoredFrame> read_frame_by_seq(const Pool& pool, std::uint64_t seq) {
  auto guard = lock_snapshot(pool);
  if (!guard) return fail(std::move(guard.error()));
  const std::span<const std::uint8_t> map = pool.mapping();
  auto h = load_mapped_header(map);
  if (!h) return fail(std::move(h.error()));
  if (h->oldest_seq == 0 || seq < h->oldest_seq || seq > h->newest_seq) return fail(message_not_found(seq));
  if (h->index_capacity != 0) {
    const std::uint64_t slot = index_slot_offset(*h, seq);
    if (slot + kIndexSlotSize <= map.size() && load_u64(map.data() + slot) == seq) {
      const std::uint64_t offset = load_u64(map.data() + slot + 8);
      if (offset < h->ring_size) {
        FrameRead f = cursor_read_frame(map, h->ring_offset, h->ring_size, offset);
        if (f.kind == FrameRead::Kind::Frame && f.seq == seq) return copy_frame(f);
      }
    }
  }
  return scan_for_seq(pool, seq, *h);
}

}  // namespace tarnwick
