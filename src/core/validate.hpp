// The integrity scan: walks every retained frame and names the first rule the
// ring breaks, with its ring offset and the last sequence number that passed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "core/pool.hpp"
#include "core/ring_layout.hpp"

namespace tarnwick::core {

// One frame of the chain that passed the scan's rules: its payload lies
// inside the ring.
struct ScannedFrame {
  std::uint64_t seq = 0;
  std::uint64_t time = 0;
  std::uint64_t offset = 0;  // in the ring
  std::span<const std::uint8_t> payload;
};
using ScannedFrameVisitor = std::function<void(const ScannedFrame&)>;

// `header` has passed validate_header; `mapped` is the whole file. Gives the
// newest sequence number, or nothing for an empty pool. `visit`, when set,
// sees each frame of the chain once it has passed, oldest first.
Result<std::optional<std::uint64_t>> scan_ring(const PoolHeader& header, std::span<const std::uint8_t> mapped,
                                               const ScannedFrameVisitor& visit = {});

// Decodes the frame header at a ring offset with 64 bytes before the ring end.
Result<FrameHeader> read_scan_frame(std::span<const std::uint8_t> mapped, std::uint64_t ring_offset,
                                    std::uint64_t offset);

// The scan of an open pool under its snapshot guard (header read and
// validated from the mapping first).
Result<std::optional<std::uint64_t>> scan_pool(const Pool& pool);

}  // namespace tarnwick::core
