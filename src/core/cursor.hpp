// A reader's position in one pool's ring, and the frame reader every
// sequence-ordered reader shares.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/pool.hpp"
#include "core/ring_layout.hpp"

namespace tarnwick {

// A message copied out of the ring.
struct StoredFrame {
  std::vector<std::uint8_t> payload;
  std::uint64_t seq = 0;
  std::uint64_t time = 0;
  std::uint32_t flags = 0;
};

// What one ring offset holds, for a reader.
struct FrameRead {
  enum class Kind { Frame, Wrap, Stop };
  Kind kind = Kind::Stop;
  // Frame only: a view into the mapping, valid while the reader holds its lock.
  std::uint64_t next = 0;
  std::span<const std::uint8_t> payload;
  std::uint64_t seq = 0;
  std::uint64_t time = 0;
  std::uint32_t flags = 0;
  std::uint64_t length = 0;  // frame length
};

// Never fails: every defect reads as Stop.
FrameRead cursor_read_frame(std::span<const std::uint8_t> mapped, std::uint64_t ring_offset, std::uint64_t ring_size,
                            std::uint64_t offset);
StoredFrame copy_frame(const FrameRead& frame);

struct Cursor {
  std::optional<PoolHeader> header;
  std::uint64_t offset = 0;
  bool positioned = false;
  std::uint64_t last_seq = 0;
  // Messages up to this sequence number were published before the cursor was
  // placed for new messages only; it never delivers them.
  std::uint64_t floor_seq = 0;

  // Starts at the oldest retained message (the default).
  static Cursor from_oldest() { return {}; }
  // Sees every message retained in `snapshot` and everything after.
  static Cursor at_tail(const PoolHeader& snapshot);
  // Sees only messages appended after `snapshot` was taken.
  static Cursor at_head(const PoolHeader& snapshot);
};

struct CursorIdle {};
struct CursorResync {};
using CursorStep = std::variant<StoredFrame, CursorIdle, CursorResync>;

Result<CursorStep> cursor_next(Cursor& cursor, const Pool& pool);

// The same step for a loop that reads many messages: a frame is copied into
// `frame`, whose payload keeps its capacity from step to step, so a steady
// stream costs no allocation per message. `frame` is left as it was unless
// the step is Frame.
enum class CursorStepKind { Frame, Idle, Resync };
Result<CursorStepKind> cursor_next_into(Cursor& cursor, const Pool& pool, StoredFrame& frame);

}  // namespace tarnwick
