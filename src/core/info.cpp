#include "core/info.hpp"

#include <limits>

#include "api/message.hpp"

namespace tarnwick {

PoolMetrics pool_metrics(const RingCounters& ring, std::optional<std::uint64_t> oldest_time_ns,
                         std::optional<std::uint64_t> newest_time_ns, std::uint64_t now_ns) {
  PoolMetrics m;
  if (ring.oldest_seq != 0) {
    const std::uint64_t span = ring.newest_seq > ring.oldest_seq ? ring.newest_seq - ring.oldest_seq : 0;
    m.message_count = span + 1;
    m.seq_span = span + 1;
  }
  if (ring.head == ring.tail) {
    m.used_bytes = ring.oldest_seq != 0 ? ring.ring_size : 0;
  } else if (ring.head > ring.tail) {
    m.used_bytes = ring.head - ring.tail;
  } else {
    const std::uint64_t gap = ring.tail - ring.head;
    m.used_bytes = ring.ring_size > gap ? ring.ring_size - gap : 0;
  }
  m.free_bytes = ring.ring_size > m.used_bytes ? ring.ring_size - m.used_bytes : 0;
  if (ring.ring_size != 0) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t scaled = m.used_bytes > kMax / 10'000 ? kMax : m.used_bytes * 10'000;
    m.used_percent_hundredths = scaled / ring.ring_size;
  }
  auto age_of = [now_ns](std::uint64_t t) { return (now_ns > t ? now_ns - t : 0) / 1'000'000; };
  if (oldest_time_ns) {
    m.oldest_age_ms = age_of(*oldest_time_ns);
    m.oldest_time = format_rfc3339(*oldest_time_ns);
  }
  if (newest_time_ns) {
    m.newest_age_ms = age_of(*newest_time_ns);
    m.newest_time = format_rfc3339(*newest_time_ns);
  }
  return m;
}

}  // namespace tarnwick
