/*
 * Copies a pool's description field by field between the in-memory PoolInfo and its wire record,
 * one function for each direction. Offsets, sizes, bounds and ages keep their values, while the
 * used share changes unit and the path changes between a filesystem path and text. Metrics are
 * optional on both sides, so absent ones stay absent instead of turning into zeros.
 */
#include "api/pool_info_wire.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "core/float_math.hpp"
#include "core/pool.hpp"

namespace tarnwick::api {
using core::PoolInfo;
using core::PoolMetrics;
using core::path_text_lossy;

PoolInfoWire pool_info_wire(std::string_view name, const PoolInfo& info) {
  PoolInfoWire wire;
  wire.name = std::string(name);
  wire.path = path_text_lossy(info.path);
  wire.file_size = info.file_size;
  wire.index_offset = info.index_offset;
  wire.index_capacity = info.index_capacity;
  wire.index_size_bytes = info.index_size_bytes;
  wire.ring_offset = info.ring_offset;
  wire.ring_size = info.ring_size;
  wire.bounds = BoundsWire{info.oldest, info.newest};
  if (info.metrics) {
    const PoolMetrics& m = *info.metrics;
    PoolMetricsWire metrics;
    metrics.message_count = m.message_count;
    metrics.seq_span = m.seq_span;
    metrics.utilization.used_bytes = m.used_bytes;
    metrics.utilization.free_bytes = m.free_bytes;
    // Hundredths of a percent go out as a percent with a fraction: 1234 becomes 12.34.
    metrics.utilization.used_percent = static_cast<double>(m.used_percent_hundredths) / 100.0;
    metrics.age = m.age;
    wire.metrics = std::move(metrics);
  }
  return wire;
}


PoolInfo pool_info_from_wire(std::string_view pool_name, PoolInfoWire wire) {
  PoolInfo info;
  info.path = wire.path.empty() ? std::filesystem::path(std::string(pool_name)) : std::filesystem::path(wire.path);
  info.file_size = wire.file_size;
  info.index_offset = wire.index_offset;
  info.index_capacity = wire.index_capacity;
  info.index_size_bytes = wire.index_size_bytes;
  info.ring_offset = wire.ring_offset;
  info.ring_size = wire.ring_size;
  info.oldest = wire.bounds.oldest;
  info.newest = wire.bounds.newest;
  if (wire.metrics) {
    PoolMetricsWire& m = *wire.metrics;
    PoolMetrics metrics;
    metrics.message_count = m.message_count;
    metrics.seq_span = m.seq_span;
    metrics.used_bytes = m.utilization.used_bytes;
    metrics.free_bytes = m.utilization.free_bytes;
    const double percent = m.utilization.used_percent;
    // A NaN or an infinity leaves the field at its default, since neither can be cast to an
    // integer.
    if (std::isfinite(percent)) {
      // Rounding undoes the inexact binary form of the wire value, so 12.34 comes back as 1234.
      // The clamp holds a reply of -5 to 0 and one of 250 to 10000.
      metrics.used_percent_hundredths = static_cast<std::uint64_t>(std::clamp(core::round_half_away(percent * 100.0), 0.0, 10000.0));
    }
    metrics.age = std::move(m.age);
    info.metrics = std::move(metrics);
  }
  return info;
}


}  // namespace tarnwick::api
