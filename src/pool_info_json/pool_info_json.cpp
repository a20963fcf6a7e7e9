#include "pool_info_json/pool_info_json.hpp"

#include "core/pool.hpp"

namespace tarnwick {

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
