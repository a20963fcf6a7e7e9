/*
 * Turns a PoolInfo into its wire structure and that into JSON. The path is the one value rewritten
 * on the way: file names may hold arbitrary bytes, while JSON text has to be valid UTF-8.
 */
#include "pool_info_json.hpp"

namespace tarnwick {

std::string path_display_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte, per the UTF-8 table;
    // a broken sequence is replaced by one U+FFFD per maximal bad prefix.
    std::size_t len = 0;
    // The narrowed ranges shut out overlong forms (E0 80, F0 80), surrogates (ED A0) and values
    // above U+10FFFF (F4 90). Stray continuation bytes, C0, C1 and F5 upward match no branch and
    // leave len at 0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Counts the lead byte and the valid bytes after it. For E2 82 41 it stops at 2: one U+FFFD
    // stands for E2 82, and 41 is then read as "A". Being at least 1, it also keeps the outer loop
    // moving.
    std::size_t good = 1;
    if (len != 0) {
      for (; good < len && i + good < n; ++good) {
        const unsigned char b = s[i + good];
        const unsigned char blo = good == 1 ? lo : 0x80;
        const unsigned char bhi = good == 1 ? hi : 0xBF;
        if (b < blo || b > bhi) break;
      }
    }
    if (len != 0 && good == len) {
      out.append(raw, i, len);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += good;
  }
  return out;
}

PoolInfoWire pool_info_wire(std::string_view name, const PoolInfo& info) {
  PoolInfoWire wire;
  wire.name = std::string(name);
  wire.path = path_display_text(info.path);
  wire.file_size = info.file_size;
  wire.index_offset = info.index_offset;
  wire.index_capacity = info.index_capacity;
  wire.index_size_bytes = info.index_size_bytes;
  wire.ring_offset = info.ring_offset;
  wire.ring_size = info.ring_size;
  wire.bounds = BoundsWire{info.oldest, info.newest};
  // Without metrics in `info` the wire field stays unset.
  if (info.metrics) {
    const PoolMetrics& m = *info.metrics;
    PoolMetricsWire metrics;
    metrics.message_count = m.message_count;
    metrics.seq_span = m.seq_span;
    metrics.utilization.used_bytes = m.used_bytes;
    metrics.utilization.free_bytes = m.free_bytes;
    // 1234 hundredths become 12.34 percent.
    metrics.utilization.used_percent = static_cast<double>(m.used_percent_hundredths) / 100.0;
    metrics.age = PoolAgeWire{m.oldest_time, m.newest_time, m.oldest_age_ms, m.newest_age_ms};
    wire.metrics = std::move(metrics);
  }
  return wire;
}

nlohmann::json pool_info_json(std::string_view name, const PoolInfo& info) {
  return serialize_pool_info_wire(pool_info_wire(name, info));
}

}  // namespace tarnwick
