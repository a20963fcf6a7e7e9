#include "core/plan.hpp"

#include <algorithm>

namespace tarnwick::core {

namespace {

Error corrupt_plan(std::string_view message) { return Error(ErrorKind::Corrupt).with_message(message); }

Result<FrameHeader> read_valid_frame_header(std::span<const std::uint8_t> mapped, std::uint64_t ring_offset,
                                            std::uint64_t ring_size, std::uint64_t pos) {
  auto f = decode_frame_header(mapped.subspan(ring_offset + pos, kFrameHeaderSize));
  if (!f) return f;
  if (auto ok = validate_frame_header(*f, ring_size); !ok) return fail(std::move(ok.error()));
  return f;
}

}  // namespace

std::string message_size_hint(std::uint64_t max_payload) {
  return "Messages in this pool can be at most " + std::to_string(max_payload) +
         " bytes as stored (data and tags as Lite3, usually longer than the JSON text). Send smaller messages, or "
         "create a larger pool with pool create --size.";
}

Error payload_exceeds_ring_error(std::uint64_t payload_len, std::uint64_t max_payload) {
  return Error(ErrorKind::Usage)
      .with_message("payload exceeds ring capacity (" + std::to_string(payload_len) + " bytes stored, at most " +
                    std::to_string(max_payload) + ")")
      .with_hint(message_size_hint(max_payload));
}

Result<TailEntry> evict_tail_frame(std::span<const std::uint8_t> mapped, std::uint64_t ring_offset,
                                   std::uint64_t ring_size, std::uint64_t head, std::uint64_t pos,
                                   std::uint64_t expected_seq) {
  TailEntry e;
  if (pos >= ring_size || ring_size - pos < kFrameHeaderSize) {
    e.kind = TailEntry::Kind::EndGap;
    e.next_pos = 0;
    e.next_seq = expected_seq;
    e.empties = head == 0;
    return e;
  }
  auto f = read_valid_frame_header(mapped, ring_offset, ring_size, pos);
  if (!f) return fail(std::move(f.error()));
  switch (f->state) {
    case FrameState::Committed: {
      if (f->seq != expected_seq) return fail(corrupt_plan("tail seq mismatch"));
      const std::uint64_t len = frame_length(f->payload_len);
      // A frame running past the ring end cannot be a sound entry; refusing
      // it keeps every later position inside the ring.
      if (len > ring_size - pos) return fail(corrupt_plan("invalid tail frame state"));
      e.kind = TailEntry::Kind::Frame;
      e.seq = f->seq;
      e.length = len;
      e.next_pos = pos + len == ring_size ? 0 : pos + len;
      e.next_seq = expected_seq + 1;
      e.empties = e.next_pos == head;
      return e;
    }
    case FrameState::WrapMarker:
      e.kind = TailEntry::Kind::WrapMarker;
      e.next_pos = 0;
      e.next_seq = expected_seq;
      e.empties = head == 0;
      return e;
    default:
      return fail(corrupt_plan("invalid tail frame state"));
  }
}

Result<std::uint64_t> frame_end_offset(std::span<const std::uint8_t> mapped, std::uint64_t ring_offset,
                                       std::uint64_t ring_size, std::uint64_t pos) {
  if (pos >= ring_size || ring_size - pos < kFrameHeaderSize) return std::uint64_t{0};
  auto f = read_valid_frame_header(mapped, ring_offset, ring_size, pos);
  if (!f) return fail(std::move(f.error()));
  if (f->state == FrameState::WrapMarker) return std::uint64_t{0};
  if (f->state != FrameState::Committed) return fail(corrupt_plan("invalid tail frame state"));
  const std::uint64_t end = pos + frame_length(f->payload_len);
  return end == ring_size ? 0 : end;
}

Result<AppendPlan> plan_append(const PoolHeader& h, std::span<const std::uint8_t> mapped, std::uint64_t payload_len) {
  if (payload_len >= (1ull << 32)) return fail(ErrorKind::Usage, "payload too large");
  if (auto ok = validate_header(h, mapped.size()); !ok) return fail(std::move(ok.error()));
  if (h.newest_seq == ~0ull) return fail(ErrorKind::Usage, "sequence space exhausted; create another pool");
  const std::uint64_t R = h.ring_size;
  if (payload_len > max_payload_len(R)) return fail(payload_exceeds_ring_error(payload_len, max_payload_len(R)));
  const std::uint64_t F = frame_length(payload_len);
  if (F > R) return fail(ErrorKind::Usage, "frame larger than ring");

  const std::uint64_t H = h.head;
  const std::uint64_t K = R - H;
  const bool fits = K >= F;
  std::uint64_t T = h.tail;
  std::uint64_t O = h.oldest_seq;

  AppendPlan plan;
  plan.frame_length = F;
  plan.wrap_marker = !fits && K >= kFrameHeaderSize;
  plan.wrap_offset = H;
  plan.frame_offset = fits ? H : 0;

  bool tail_moved = false;
  bool first = true;
  // Each step drops one frame (or empties the pool); entries between frames
  // are at most one wrap, so a sound ring never needs more reads than this.
  const std::uint64_t read_limit = R / kFrameHeaderSize + 2;
  while (O != 0) {
    PoolHeader now = h;
    now.head = H;
    now.tail = T;
    now.oldest_seq = O;
    const std::uint64_t free = R - retained_bytes(now);
    const std::uint64_t needed = F + (fits ? 0 : std::min<std::uint64_t>(K, kFrameHeaderSize));
    if (free >= needed && (fits || T >= F)) break;

    std::uint64_t next = 0;
    std::uint64_t next_seq = 0;
    bool empty = false;
    bool read_tail = true;
    const std::uint64_t tn = h.tail_next;
    if (first && tn != 0 && tn % 8 == 0 && tn < R && R - tn >= kFrameHeaderSize) {
      if (tn == T && T == H) {
        empty = true;
        read_tail = false;
      } else if (tn > T && (tn - T) % 8 == 0 && tn - T >= kFrameHeaderSize) {
        next = tn;
        next_seq = O + 1;
        empty = tn == H;
        read_tail = false;
      }
    }
    first = false;
    if (read_tail) {
      auto e = evict_tail_frame(mapped, h.ring_offset, R, H, T, O);
      if (!e) return fail(std::move(e.error()));
      next = e->next_pos;
      next_seq = e->next_seq;
      empty = e->empties;
    }
    tail_moved = true;
    // Past any end gap and wrap marker to the next frame, which becomes the tail.
    std::uint64_t reads = 0;
    while (!empty) {
      if (next == H) {
        empty = true;
        break;
      }
      if (++reads > read_limit) return fail(corrupt_plan("invalid tail frame state"));
      auto e = evict_tail_frame(mapped, h.ring_offset, R, H, next, next_seq);
      if (!e) return fail(std::move(e.error()));
      if (e->kind == TailEntry::Kind::Frame) break;
      next = e->next_pos;
    }
    if (empty) {
      O = 0;
      T = H;
    } else {
      T = next;
      O = next_seq;
    }
  }

  PoolHeader kept = h;
  if (tail_moved) {
    kept.tail = O == 0 ? H : T;
    kept.oldest_seq = O;
    kept.tail_next = H;
    if (O != 0) {
      auto tn = frame_end_offset(mapped, h.ring_offset, R, T);
      if (!tn) return fail(std::move(tn.error()));
      kept.tail_next = *tn;
    }
    plan.evicted = kept;
  }
  const std::uint64_t end = plan.frame_offset + F;
  PoolHeader out = kept;
  out.head = end == R ? 0 : end;
  plan.seq = h.newest_seq + 1;
  out.newest_seq = plan.seq;
  if (O == 0) {
    out.tail = plan.frame_offset;
    out.oldest_seq = plan.seq;
    out.tail_next = out.head;
  }
  plan.header = out;
  return plan;
}

}  // namespace tarnwick::core
