/*
 * Turns a pool's header into reportable figures and walks its ring to list the frames. The summary
 * path takes one header snapshot, reads the oldest and newest messages separately, then hands
 * header, times and clock to the metrics arithmetic, which does no I/O. The listing path instead
 * holds one guard while it reads header and frames from the mapping. Header and guard errors are
 * returned, whereas an unreadable frame only leaves its value absent.
 */
#include "core/info.hpp"

#include <limits>

#include "core/rfc3339.hpp"

namespace tarnwick::core {

PoolMetrics pool_metrics(const PoolHeader& ring, std::optional<std::uint64_t> oldest_time_ns,
                         std::optional<std::uint64_t> newest_time_ns, std::uint64_t now_ns) {
  PoolMetrics m;
  if (ring.oldest_seq != 0) {
    const std::uint64_t span = ring.newest_seq > ring.oldest_seq ? ring.newest_seq - ring.oldest_seq : 0;
    m.message_count = span + 1;
    m.seq_span = span + 1;
  }
  // Equal offsets mean either a full or an empty ring; only oldest_seq, zero when empty, tells
  // them apart.
  if (ring.head == ring.tail) {
    m.used_bytes = ring.oldest_seq != 0 ? ring.ring_size : 0;
  } else if (ring.head > ring.tail) {
    m.used_bytes = ring.head - ring.tail;
  } else {
    // The used part wraps past the ring's end, so the gap is the free part: size 1000, tail 900,
    // head 100 gives gap 800, used 200 and, below, 2000 hundredths (20%).
    const std::uint64_t gap = ring.tail - ring.head;
    m.used_bytes = ring.ring_size > gap ? ring.ring_size - gap : 0;
  }
  m.free_bytes = ring.ring_size > m.used_bytes ? ring.ring_size - m.used_bytes : 0;
  if (ring.ring_size != 0) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturates, since the product would otherwise wrap around 64 bits.
    const std::uint64_t scaled = m.used_bytes > kMax / 10'000 ? kMax : m.used_bytes * 10'000;
    m.used_percent_hundredths = scaled / ring.ring_size;
  }
  // A message time ahead of the clock gives age 0, not a huge unsigned difference.
  auto age_of = [now_ns](std::uint64_t t) { return (now_ns > t ? now_ns - t : 0) / 1'000'000; };
  if (oldest_time_ns) {
    m.age.oldest_age_ms = age_of(*oldest_time_ns);
    m.age.oldest_time = format_rfc3339(*oldest_time_ns);
  }
  if (newest_time_ns) {
    m.age.newest_age_ms = age_of(*newest_time_ns);
    m.age.newest_time = format_rfc3339(*newest_time_ns);
  }
  return m;
}

}  // namespace tarnwick::core

#include "core/cursor.hpp"
#include "core/pool.hpp"
#include "core/read.hpp"

namespace tarnwick::core {

Result<PoolInfo> read_pool_info(const Pool& pool) {
  auto header = snapshot_header(pool);
  if (!header) return fail(std::move(header.error()));
  const PoolHeader& h = *header;
  PoolInfo info;
  info.path = pool.path();
  info.file_size = h.file_size;
  info.index_offset = h.index_offset;
  info.index_capacity = h.index_capacity;
  info.index_size_bytes = kIndexSlotSize * h.index_capacity;
  info.ring_offset = h.ring_offset;
  info.ring_size = h.ring_size;
  std::optional<std::uint64_t> oldest_time, newest_time;
  if (!h.empty()) {
    info.oldest = h.oldest_seq;
    info.newest = h.newest_seq;
    // Each read takes its own guard; an append may come in between.
    if (auto f = read_frame_by_seq(pool, h.oldest_seq)) oldest_time = f->time;
    // A lone message is both ends, so one read serves both times.
    if (h.newest_seq == h.oldest_seq) {
      newest_time = oldest_time;
    } else if (auto f = read_frame_by_seq(pool, h.newest_seq)) {
      newest_time = f->time;
    }
  }
  auto now = now_unix_nanos();
  info.metrics = pool_metrics(h, oldest_time, newest_time, now ? *now : 0);
  return info;
}

Result<RingLayout> list_ring_frames(const Pool& pool, std::uint64_t limit) {
  auto guard = lock_snapshot(pool);
  if (!guard) return fail(std::move(guard.error()));
  const auto mapped = pool.mapping();
  auto header = load_mapped_header(mapped);
  if (!header) return fail(std::move(header.error()));
  const PoolHeader& h = *header;
  // The list starts present but empty, so an empty pool differs from a failed walk.
  RingLayout layout{h.tail, h.head, std::vector<RingFrame>{}};
  if (h.empty()) return layout;
  // Compares without adding 1, which could overflow: sequences 5 to 8 pass limit 4 but not 3.
  if (h.newest_seq - h.oldest_seq >= limit) {
    layout.frames.reset();
    return layout;
  }
  std::uint64_t pos = h.tail;
  std::uint64_t expected = h.oldest_seq;
  bool wrapped = false;
  for (;;) {
    const FrameRead read = cursor_read_frame(mapped, h.ring_offset, h.ring_size, pos);
    // A second wrap falls through to the check below and ends the walk, so a damaged ring cannot
    // loop forever.
    if (read.kind == FrameRead::Kind::Wrap && !wrapped) {
      wrapped = true;
      pos = 0;
      continue;
    }
    if (read.kind != FrameRead::Kind::Frame || read.seq != expected) {
      layout.frames.reset();
      return layout;
    }
    layout.frames->push_back({read.seq, pos, read.length});
    // Stops by sequence, not offset, because head equals tail in a full ring.
    if (read.seq == h.newest_seq) return layout;
    ++expected;
    if (read.next == 0) {
      // The frame ended exactly at the ring's end: that is the one wrap.
      if (wrapped) {
        layout.frames.reset();
        return layout;
      }
      wrapped = true;
    }
    pos = read.next;
  }
}

}  // namespace tarnwick::core
