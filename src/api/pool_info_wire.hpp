// A pool's facts on the wire: the JSON record of a pool description, and the
// conversions between it and the PoolInfo the pool reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/info.hpp"

namespace tarnwick::api {

struct BoundsWire {
  std::optional<std::uint64_t> oldest;
  std::optional<std::uint64_t> newest;
  bool operator==(const BoundsWire&) const = default;
};

struct PoolUtilizationWire {
  std::uint64_t used_bytes = 0;
  std::uint64_t free_bytes = 0;
  double used_percent = 0.0;
  bool operator==(const PoolUtilizationWire&) const = default;
};

// The ages go on the wire as the pool reports them.
using PoolAgeWire = core::PoolAge;

struct PoolMetricsWire {
  std::uint64_t message_count = 0;
  std::uint64_t seq_span = 0;
  PoolUtilizationWire utilization;
  PoolAgeWire age;
  bool operator==(const PoolMetricsWire&) const = default;
};

struct PoolInfoWire {
  std::optional<std::string> name;
  std::string path;
  std::uint64_t file_size = 0;
  std::uint64_t index_offset = 0;
  std::uint32_t index_capacity = 0;
  std::uint64_t index_size_bytes = 0;
  std::uint64_t ring_offset = 0;
  std::uint64_t ring_size = 0;
  BoundsWire bounds;
  std::optional<PoolMetricsWire> metrics;
  bool operator==(const PoolInfoWire&) const = default;
};

// The PoolInfoWire of a pool, `name` always set.
PoolInfoWire pool_info_wire(std::string_view name, const core::PoolInfo& info);


// The PoolInfo a server describes; the pool name stands in for an empty path.
core::PoolInfo pool_info_from_wire(std::string_view pool_name, PoolInfoWire wire);


}  // namespace tarnwick::api
