// Reading one stored message by its sequence number.
#pragma once

#include <cstdint>

#include "core/cursor.hpp"
#include "core/error.hpp"
#include "core/pool.hpp"

namespace tarnwick {

// Through the index slot when it still names the frame, else by walking the
// ring from the tail. NotFound "message not found" (with seq) outside the
// retained range.
Result<StoredFrame> read_frame_by_seq(const Pool& pool, std::uint64_t seq);

// The walk from the tail; the caller holds the snapshot guard and passes the
// header it validated.
Result<StoredFrame> scan_for_seq(const Pool& pool, std::uint64_t seq, const PoolHeader& header);

}  // namespace tarnwick
