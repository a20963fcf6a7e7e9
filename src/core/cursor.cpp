#include "core/cursor.hpp"

namespace tarnwick::core {

FrameRead cursor_read_frame(std::span<const std::uint8_t> mapped, std::uint64_t ring_offset, std::uint64_t ring_size,
                            std::uint64_t offset) {
  FrameRead r;
  if (offset >= ring_size) return r;
  if (ring_size - offset < kFrameHeaderSize) {
    r.kind = FrameRead::Kind::Wrap;
    return r;
  }
  const std::uint8_t* at = mapped.data() + ring_offset + offset;
  auto f = decode_frame_header({at, kFrameHeaderSize});
  if (!f) return r;
  if (f->state == FrameState::WrapMarker) {
    r.kind = FrameRead::Kind::Wrap;
    return r;
  }
  if (f->state != FrameState::Committed) return r;
  if (!validate_frame_header(*f, ring_size)) return r;
  const std::uint64_t len = frame_length(f->payload_len);
  if (len > ring_size - offset) return r;
  if (std::memcmp(at + kFrameHeaderSize + f->payload_len, kCommitMarker, kCommitMarkerSize) != 0) return r;
  r.kind = FrameRead::Kind::Frame;
  r.next = offset + len == ring_size ? 0 : offset + len;
  r.payload = {at + kFrameHeaderSize, f->payload_len};
  r.seq = f->seq;
  r.time = f->time;
  r.flags = f->flags;
  r.length = len;
  return r;
}

StoredFrame copy_frame(const FrameRead& frame) {
  return StoredFrame{{frame.payload.begin(), frame.payload.end()}, frame.seq, frame.time, frame.flags};
}

Cursor Cursor::at_tail(const PoolHeader& snapshot) {
  Cursor c;
  c.offset = snapshot.tail;
  c.positioned = true;
  return c;
}

Cursor Cursor::at_head(const PoolHeader& snapshot) {
  Cursor c;
  c.offset = snapshot.head;
  c.positioned = true;
  // In a ring that is exactly full the head is also the tail, so the frame
  // there is the oldest retained one; the floor keeps it (and every other
  // message already published) from being delivered.
  c.last_seq = snapshot.newest_seq;
  c.floor_seq = snapshot.newest_seq;
  return c;
}

namespace {

bool in_free_part(const PoolHeader& h, std::uint64_t p) {
  if (h.tail >= h.head) return p >= h.head && p < h.tail;
  return p >= h.head || p < h.tail;
}

}  // namespace

namespace {

// One step with the snapshot lock held and the header `h` loaded; a frame is
// handed to `take` while its bytes are still in the mapping.
template <class Take>
Result<CursorStepKind> step_locked(Cursor& cursor, const Pool& pool, std::span<const std::uint8_t> map,
                                   const PoolHeader& h, bool unchanged, Take&& take) {
  if (h.oldest_seq == 0) return CursorStepKind::Idle;
  for (;;) {
    if (cursor.last_seq != 0 && cursor.last_seq >= h.newest_seq) return CursorStepKind::Idle;
    if (!cursor.positioned) {
      cursor.offset = h.tail;
      cursor.positioned = true;
    }
    const std::uint64_t P = cursor.offset;
    if (h.tail != h.head && P == h.head) return CursorStepKind::Idle;
    auto resync = [&]() -> Result<CursorStepKind> {
      cursor.offset = h.tail;
      cursor.last_seq = 0;
      return CursorStepKind::Resync;
    };
    if (P >= h.ring_size || (h.tail != h.head && in_free_part(h, P))) return resync();

    FrameRead f = cursor_read_frame(map, h.ring_offset, h.ring_size, P);
    std::uint64_t Q = P;
    if (f.kind == FrameRead::Kind::Wrap) {
      if (P == 0) return fail(malformed_frame_error(pool, 0));
      cursor.offset = 0;
      Q = 0;
      f = cursor_read_frame(map, h.ring_offset, h.ring_size, 0);
      if (f.kind == FrameRead::Kind::Wrap) return fail(malformed_frame_error(pool, 0));
      if (f.kind == FrameRead::Kind::Stop) {
        if (unchanged || h.tail == 0) return fail(malformed_frame_error(pool, 0));
        return resync();
      }
    } else if (f.kind == FrameRead::Kind::Stop) {
      if (unchanged || h.tail == P) return fail(malformed_frame_error(pool, P));
      return resync();
    }

    const std::uint64_t s = f.seq;
    if (s < h.oldest_seq) {
      if (Q == h.tail) return fail(malformed_frame_error(pool, Q));
      return resync();
    }
    if (s <= h.newest_seq && s > cursor.last_seq) {
      cursor.offset = f.next;
      cursor.last_seq = s;
      // Published before the cursor was placed for new messages: step over it.
      if (s <= cursor.floor_seq) continue;
      take(f);
      return CursorStepKind::Frame;
    }
    return fail(malformed_frame_error(pool, Q));
  }
}

// The snapshot lock held, the header loaded, and whether it changed since
// the cursor last looked (a bad frame under an unchanged header is damage).
struct LockedRing {
  SnapshotGuard guard;
  std::span<const std::uint8_t> map;
  PoolHeader header;
  bool unchanged;
};

Result<LockedRing> lock_ring(Cursor& cursor, const Pool& pool, const platform::LockWait& wait = {}) {
  auto guard = lock_snapshot(pool, wait);
  if (!guard) return fail(std::move(guard.error()));
  const std::span<const std::uint8_t> map = pool.mapping();
  auto loaded = load_mapped_header(map);
  if (!loaded) return fail(std::move(loaded.error()));
  const bool unchanged = cursor.header && *cursor.header == *loaded;
  cursor.header = *loaded;
  return LockedRing{std::move(*guard), map, *loaded, unchanged};
}

}  // namespace

Result<CursorStepKind> cursor_next_batch(Cursor& cursor, const Pool& pool, FrameBatch& batch,
                                         std::size_t max_frames, std::size_t max_bytes,
                                         const platform::LockWait& wait) {
  batch.clear();
  auto ring = lock_ring(cursor, pool, wait);
  if (!ring) return fail(std::move(ring.error()));
  auto take = [&](const FrameRead& f) { batch.push(f); };
  for (;;) {
    // Anything but a frame after the first one is left for the next call, so
    // it is judged exactly as a single step would judge it.
    const Cursor before = cursor;
    const bool first = batch.size() == 0;
    auto step = step_locked(cursor, pool, ring->map, ring->header, ring->unchanged, take);
    if (!step || *step != CursorStepKind::Frame) {
      if (first) return step;
      cursor = before;
      return CursorStepKind::Frame;
    }
    if (batch.size() >= max_frames || batch.byte_size() >= max_bytes) return CursorStepKind::Frame;
    // The lock is still held: nothing moved since the header was loaded.
    ring->unchanged = true;
  }
}

Result<CursorStep> cursor_next(Cursor& cursor, const Pool& pool) {
  auto ring = lock_ring(cursor, pool);
  if (!ring) return fail(std::move(ring.error()));
  StoredFrame frame;
  auto kind = step_locked(cursor, pool, ring->map, ring->header, ring->unchanged,
                          [&](const FrameRead& f) { frame = copy_frame(f); });
  if (!kind) return fail(std::move(kind.error()));
  switch (*kind) {
    case CursorStepKind::Frame:
      return CursorStep(std::move(frame));
    case CursorStepKind::Idle:
      return CursorIdle{};
    case CursorStepKind::Resync:
      break;
  }
  return CursorResync{};
}

}  // namespace tarnwick::core
