// Facts about one pool at one moment, and the layout of its ring.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/ring_layout.hpp"

namespace tarnwick::core {

// The times of the oldest and newest messages (RFC 3339) and their ages in
// milliseconds; each absent when its message could not be read.
struct PoolAge {
  std::optional<std::string> oldest_time;
  std::optional<std::string> newest_time;
  std::optional<std::uint64_t> oldest_age_ms;
  std::optional<std::uint64_t> newest_age_ms;
  bool operator==(const PoolAge&) const = default;
};

struct PoolMetrics {
  std::uint64_t message_count = 0;
  std::uint64_t seq_span = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t free_bytes = 0;
  // Share of the ring in use, in hundredths of a percent (0 to 10,000).
  std::uint64_t used_percent_hundredths = 0;
  PoolAge age;
  bool operator==(const PoolMetrics&) const = default;
};

struct PoolInfo {
  std::filesystem::path path;
  std::uint64_t file_size = 0;
  std::uint64_t index_offset = 0;
  std::uint32_t index_capacity = 0;
  std::uint64_t index_size_bytes = 0;
  std::uint64_t ring_offset = 0;
  std::uint64_t ring_size = 0;
  // Both present when the pool holds messages, both absent when it is empty.
  std::optional<std::uint64_t> oldest;
  std::optional<std::uint64_t> newest;
  std::optional<PoolMetrics> metrics;
  bool operator==(const PoolInfo&) const = default;
};

// Counts, space and ages of a pool, from the ring fields of its header
// (ring_size, head, tail, oldest_seq, newest_seq). The times are the oldest
// and newest message times when they could be read; `now_ns` is the message
// clock.
PoolMetrics pool_metrics(const PoolHeader& ring, std::optional<std::uint64_t> oldest_time_ns,
                         std::optional<std::uint64_t> newest_time_ns, std::uint64_t now_ns);

class Pool;

// Geometry and bounds from one header snapshot, then the oldest and newest
// message times from single reads (a failed read leaves its time absent).
Result<PoolInfo> read_pool_info(const Pool& pool);

struct RingFrame {
  std::uint64_t seq = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const RingFrame&) const = default;
};

struct RingLayout {
  std::uint64_t tail = 0;
  std::uint64_t head = 0;
  // Absent when more than `limit` messages are retained or the walk fails.
  std::optional<std::vector<RingFrame>> frames;
};

Result<RingLayout> list_ring_frames(const Pool& pool, std::uint64_t limit);

}  // namespace tarnwick::core
