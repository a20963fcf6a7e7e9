// Reading one stored message by its sequence number.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/cursor.hpp"
#include "core/error.hpp"
#include "core/pool.hpp"

namespace tarnwick::core {

// Through the index slot when it still names the frame, else by walking the
// ring from the tail. NotFound "message not found" (with seq) outside the
// retained range.
Result<StoredFrame> read_frame_by_seq(const Pool& pool, std::uint64_t seq);

// The walk from the tail; the caller holds the snapshot guard and passes the
// header it validated.
Result<StoredFrame> scan_for_seq(const Pool& pool, std::uint64_t seq, const PoolHeader& header);

// A frame found through its index slot, and its ring offset.
struct IndexedFrame {
  std::uint64_t offset = 0;
  FrameRead frame;
};

// The retained message `seq` as its index slot names it: the slot lies in the
// mapping and carries `seq` and an offset inside the ring, and the frame there
// is committed and carries `seq`. Nothing otherwise; the index is only a hint.
// The caller holds the snapshot guard and passes the header it validated.
std::optional<IndexedFrame> indexed_frame(std::span<const std::uint8_t> mapped, const PoolHeader& header,
                                       std::uint64_t seq);

// A cursor standing exactly where one walking from the tail would stand once
// it has delivered every message below `seq` (`seq` above the oldest retained,
// at most one past the newest), placed through the index instead of by the
// walk. Nothing when the index does not name that place, when the lock or the
// header fails (the walk reports it), or when the header is no longer
// `expected`; the caller then walks from the tail as before. The lock is
// waited for only as `wait` allows.
std::optional<Cursor> cursor_at_seq(const Pool& pool, std::uint64_t seq, const PoolHeader* expected = nullptr,
                                    const platform::LockWait& wait = {});

}  // namespace tarnwick::core
