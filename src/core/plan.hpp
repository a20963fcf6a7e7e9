// Append planning: where the next frame goes, whether a wrap marker is
// needed, which of the oldest frames give way, and the header afterwards.
// Planning only reads the mapping, so a failed plan leaves the pool as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/ring_layout.hpp"

namespace tarnwick::core {

struct AppendPlan {
  bool wrap_marker = false;
  std::uint64_t wrap_offset = 0;
  std::uint64_t frame_offset = 0;
  std::uint64_t frame_length = 0;
  PoolHeader header;  // to publish once the frame is committed
  std::uint64_t seq = 0;
  // When frames give way: the header without them and with nothing added,
  // published before any of their bytes is overwritten. A pool they leave
  // empty is empty at the old head.
  std::optional<PoolHeader> evicted;
};

// What every refusal of a message for its size tells: the limit applies to
// the stored payload (data and tags as Lite3), which is usually longer than
// the message's JSON text, so the number is stated as such.
std::string message_size_hint(std::uint64_t max_payload);
// Usage "payload exceeds ring capacity" with the payload's size, the limit
// and message_size_hint.
Error payload_exceeds_ring_error(std::uint64_t payload_len, std::uint64_t max_payload);

// `mapped` is the whole pool file.
Result<AppendPlan> plan_append(const PoolHeader& header, std::span<const std::uint8_t> mapped,
                               std::uint64_t payload_len);

// One entry at the tail as the planner sees it.
struct TailEntry {
  enum class Kind { EndGap, WrapMarker, Frame };
  Kind kind = Kind::EndGap;
  std::uint64_t seq = 0;     // Frame only
  std::uint64_t length = 0;  // Frame only
  std::uint64_t next_pos = 0;
  std::uint64_t next_seq = 0;
  bool empties = false;  // the entry after it is the head: nothing is left
};

Result<TailEntry> evict_tail_frame(std::span<const std::uint8_t> mapped, std::uint64_t ring_offset,
                                   std::uint64_t ring_size, std::uint64_t head, std::uint64_t pos,
                                   std::uint64_t expected_seq);

// The ring offset just past the entry at `pos` (0 at the ring end, for an end
// gap or for a wrap marker).
Result<std::uint64_t> frame_end_offset(std::span<const std::uint8_t> mapped, std::uint64_t ring_offset,
                                       std::uint64_t ring_size, std::uint64_t pos);

}  // namespace tarnwick::core
