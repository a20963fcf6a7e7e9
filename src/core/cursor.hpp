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

namespace tarnwick::core {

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

// What a batched step found.
enum class CursorStepKind { Frame, Idle, Resync };

// A message of a FrameBatch: its payload points into the batch.
struct FrameView {
  std::span<const std::uint8_t> payload;
  std::uint64_t seq = 0;
  std::uint64_t time = 0;
  std::uint32_t flags = 0;
};

// Frames copied out of the ring together; the buffers keep their capacity
// from one batch to the next.
class FrameBatch {
 public:
  void clear() {
    bytes_.clear();
    entries_.clear();
  }
  void push(const FrameRead& f) {
    // Each payload starts 8-aligned, as Lite3 documents are read in place.
    bytes_.resize((bytes_.size() + 7) & ~std::size_t{7});
    entries_.push_back({bytes_.size(), f.payload.size(), f.seq, f.time, f.flags});
    bytes_.insert(bytes_.end(), f.payload.begin(), f.payload.end());
  }
  std::size_t size() const { return entries_.size(); }
  std::size_t byte_size() const { return bytes_.size(); }
  FrameView operator[](std::size_t i) const {
    const Entry& e = entries_[i];
    return {{bytes_.data() + e.offset, e.length}, e.seq, e.time, e.flags};
  }

 private:
  struct Entry {
    std::size_t offset;
    std::size_t length;
    std::uint64_t seq;
    std::uint64_t time;
    std::uint32_t flags;
  };
  std::vector<std::uint8_t> bytes_;
  std::vector<Entry> entries_;
};

// Steps as cursor_next_into would, again and again under one snapshot lock,
// while the steps yield frames, until `max_frames` frames or `max_bytes`
// payload bytes are copied. A drained backlog then costs one lock per batch
// instead of one per message. Returns Frame when `batch` holds at least one;
// otherwise the first step's result. `batch` is cleared first. The lock is
// waited for only as `wait` allows.
Result<CursorStepKind> cursor_next_batch(Cursor& cursor, const Pool& pool, FrameBatch& batch,
                                         std::size_t max_frames, std::size_t max_bytes,
                                         const platform::LockWait& wait = {});

}  // namespace tarnwick::core
