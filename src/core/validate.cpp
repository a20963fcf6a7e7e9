/*
 * Walks the chain of frames from the tail to the newest sequence number and stops at the first
 * broken rule. scan_pool holds the snapshot guard, loads the header and hands both to scan_ring.
 * There the header fields are checked against the mapping first, because the frame reads that
 * follow use them as offsets without bounds checks. A failure inside the walk carries the ring
 * offset and, once a frame has passed, its sequence number.
 */
#include "core/validate.hpp"

#include <limits>

namespace tarnwick::core {

namespace {

Error corrupt_validated(std::string_view message) { return Error(ErrorKind::Corrupt).with_message(message); }

// A rule failure in the chain walk: offset, and the last good seq when known.
Error chain_error(Error e, std::uint64_t offset, std::optional<std::uint64_t> good) {
  e = std::move(e).with_offset(offset);
  if (good) e = std::move(e).with_seq(*good);
  return e;
}

// Errors leave here without a ring offset; scan_ring attaches it, since it knows which position it
// was probing.
Result<FrameHeader> read_valid(std::span<const std::uint8_t> mapped, const PoolHeader& h, std::uint64_t offset) {
  auto f = read_scan_frame(mapped, h.ring_offset, offset);
  if (!f) return f;
  if (auto ok = validate_frame_header(*f, h.ring_size); !ok) return fail(std::move(ok.error()));
  return f;
}

}  // namespace

Result<FrameHeader> read_scan_frame(std::span<const std::uint8_t> mapped, std::uint64_t ring_offset,
                                    std::uint64_t offset) {
  return decode_frame_header(mapped.subspan(ring_offset + offset, kFrameHeaderSize));
}

Result<std::optional<std::uint64_t>> scan_ring(const PoolHeader& h, std::span<const std::uint8_t> mapped,
                                               const ScannedFrameVisitor& visit) {
  using Found = std::optional<std::uint64_t>;
  const std::uint64_t R = h.ring_size;
  if (R == 0) return fail(corrupt_validated("ring size is zero"));
  // The first test keeps ring_offset + R from wrapping past 64 bits, which would let a huge ring
  // look as if it fits.
  if (R > std::numeric_limits<std::uint64_t>::max() - h.ring_offset || h.ring_offset + R > mapped.size()) {
    return fail(corrupt_validated("ring exceeds mmap bounds"));
  }
  if (h.head >= R || h.tail >= R) return fail(corrupt_validated("head/tail out of range"));
  if (h.tail_next >= R) return fail(corrupt_validated("tail_next out of range"));
  // An oldest sequence number of 0 marks an empty pool, so all three offsets must then agree.
  if (h.oldest_seq == 0) {
    if (h.head == h.tail && h.tail == h.tail_next) return Found{};
    return fail(corrupt_validated("empty pool head/tail mismatch"));
  }
  if (h.newest_seq < h.oldest_seq) return fail(corrupt_validated("seq bounds inverted"));

  // Too little room for a header here would make the read below run past the ring. The subtraction
  // cannot underflow because tail < R was checked.
  if (R - h.tail < kFrameHeaderSize) return fail(corrupt_validated("tail points at ring padding").with_offset(h.tail));
  {
    auto tail = read_valid(mapped, h, h.tail);
    if (!tail) return fail(std::move(tail.error()).with_offset(h.tail));
    if (tail->state != FrameState::Committed) {
      return fail(corrupt_validated("tail frame is not committed").with_offset(h.tail));
    }
    if (tail->seq != h.oldest_seq) return fail(corrupt_validated("tail seq mismatch").with_offset(h.tail));
    // An end beyond R needs no test of its own: tail_next is below R, so the comparison fails.
    std::uint64_t end = h.tail + frame_length(tail->payload_len);
    if (end == R) end = 0;
    if (end != h.tail_next) return fail(corrupt_validated("tail_next mismatch").with_offset(h.tail));
  }

  // Caps the walk, as each frame takes at least a header. With 64-byte headers a ring of 4096
  // bytes gives 64. K counts frames and wraps together.
  const std::uint64_t limit = R / kFrameHeaderSize;
  std::uint64_t P = h.tail;
  std::uint64_t E = h.oldest_seq;
  std::uint64_t K = 0;
  std::optional<std::uint64_t> G;
  for (;;) {
    std::uint64_t Q = 0;
    FrameHeader f;
    // A gap shorter than a header cannot hold even a wrap marker, so it means a wrap by itself.
    bool wrap = R - P < kFrameHeaderSize;
    if (!wrap) {
      auto at = read_valid(mapped, h, P);
      if (!at) return fail(chain_error(std::move(at.error()), P, G));
      if (at->state == FrameState::WrapMarker) {
        wrap = true;
      } else if (at->state != FrameState::Committed) {
        return fail(chain_error(corrupt_validated("unexpected frame state"), P, G));
      } else {
        Q = P;
        f = *at;
      }
    }
    if (wrap) {
      if (K > limit || R < kFrameHeaderSize) return fail(chain_error(corrupt_validated("scan exceeded ring capacity"), 0, G));
      ++K;
      auto at = read_valid(mapped, h, 0);
      if (!at) return fail(chain_error(std::move(at.error()), 0, G));
      if (at->state == FrameState::WrapMarker) {
        // Every further look at offset 0 finds the same marker.
        return fail(chain_error(corrupt_validated("scan exceeded ring capacity"), 0, G));
      }
      if (at->state != FrameState::Committed) return fail(chain_error(corrupt_validated("unexpected frame state"), 0, G));
      Q = 0;
      f = *at;
    }
    if (f.seq != E) return fail(chain_error(corrupt_validated("seq mismatch"), Q, G));
    const std::uint64_t len = frame_length(f.payload_len);
    // Frames do not straddle the ring end. This must precede the marker check, which reads just
    // behind the payload.
    if (len > R - Q) return fail(chain_error(corrupt_validated("frame exceeds ring"), Q, G));
    const std::uint8_t* marker = mapped.data() + h.ring_offset + Q + kFrameHeaderSize + f.payload_len;
    if (std::memcmp(marker, kCommitMarker, kCommitMarkerSize) != 0) {
      return fail(chain_error(corrupt_validated("missing frame commit marker"), Q, G));
    }
    // Offsets stay below R: with R = 4096, a frame of 128 bytes at 3968 is followed by offset 0.
    const std::uint64_t N = Q + len == R ? 0 : Q + len;
    // The visitor runs before the rest of the chain is known to hold, so it may have seen frames
    // of a scan that later fails.
    if (visit) visit(ScannedFrame{f.seq, f.time, Q, mapped.subspan(h.ring_offset + Q + kFrameHeaderSize, f.payload_len)});
    if (f.seq == h.newest_seq) {
      if (N == h.head) return Found{h.newest_seq};
      // The newest frame itself passed, so it is reported as the last good one.
      return fail(chain_error(corrupt_validated("head offset mismatch"), Q, h.newest_seq));
    }
    G = f.seq;
    E = f.seq + 1;
    if (K > limit) return fail(chain_error(corrupt_validated("scan exceeded ring capacity"), N, G));
    ++K;
    P = N;
  }
}

Result<std::optional<std::uint64_t>> scan_pool(const Pool& pool) {
  // Held until return, so the header and the frames come from the same snapshot.
  auto guard = lock_snapshot(pool);
  if (!guard) return fail(std::move(guard.error()));
  auto h = load_mapped_header(pool.mapping());
  if (!h) return fail(std::move(h.error()));
  return scan_ring(*h, pool.mapping());
}

}  // namespace tarnwick::core
