// The append's writes into the mapping, in the order that keeps a pool sound
// whatever instant its writer is killed at.
//
// A reader, and the next writer, may meet any prefix of these stores:
//  1. When frames give way, the header stops covering them first (a header
//     update, below); only then may their bytes be overwritten.
//  2. The wrap marker, the frame header in state Writing, the payload, the
//     commit marker, the state word Committed, the index slot. All of it lies
//     in ring bytes the header does not cover, so no reader looks at it.
//  3. The header update that publishes the frame.
// A header update stages the five moving fields, marks them pending with one
// 8-byte store, copies them into the fields and clears the mark and the
// staged values (ring_layout.hpp); a writer killed inside one leaves a header
// that parses as the state before or after it, never a mix.
//
// append_frame (append.cpp) runs this with a hook that does nothing; tests
// pass one that kills the process after a chosen store.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/notifier.hpp"
#include "core/plan.hpp"
#include "core/pool.hpp"
#include "core/rfc3339.hpp"

namespace tarnwick::core {

namespace append_detail {

// Keeps the compiler from moving the stores of one step past those of the
// next: a process killed between steps must leave them in this order. No
// fence instruction is needed for that: a killed process's stores all reach
// the mapping, and readers that take the lock see them all.
inline void step_barrier() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// One aligned store, which a kill cannot leave half done.
inline void store_whole_u64(std::uint8_t* p, std::uint64_t v) {
  __atomic_store_n(reinterpret_cast<std::uint64_t*>(p), v, __ATOMIC_RELEASE);
}
inline void store_whole_u32(std::uint8_t* p, std::uint32_t v) {
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(p), v, __ATOMIC_RELEASE);
}

inline constexpr std::string_view kMovingFieldNames[kHeaderMovingCount] = {"head", "tail", "tail_next",
                                                                           "oldest_seq", "newest_seq"};

// Copies staged values into the header fields, then clears the mark and the
// staged values; also what the next writer does with an update left behind.
template <class AfterStore>
void finish_header_update(std::uint8_t* page, const std::array<std::uint64_t, kHeaderMovingCount>& values,
                          AfterStore& after_store) {
  step_barrier();
  for (std::size_t i = 0; i < kHeaderMovingCount; ++i) {
    store_u64(page + kHeaderMovingFields + 8 * i, values[i]);
    after_store(kMovingFieldNames[i]);
  }
  step_barrier();
  store_whole_u64(page + kHeaderUpdateMarkOffset, 0);
  after_store("update mark cleared");
  step_barrier();
  for (std::size_t i = 0; i < kHeaderMovingCount; ++i) {
    store_u64(page + kHeaderStagedFields + 8 * i, 0);
    after_store("staged value cleared");
  }
}

template <class AfterStore>
void publish_header(std::uint8_t* page, const PoolHeader& next, AfterStore& after_store) {
  const auto values = moving_fields(next);
  for (std::size_t i = 0; i < kHeaderMovingCount; ++i) {
    store_u64(page + kHeaderStagedFields + 8 * i, values[i]);
    after_store("staged value");
  }
  step_barrier();
  store_whole_u64(page + kHeaderUpdateMarkOffset, kHeaderUpdatePending);
  after_store("update marked pending");
  finish_header_update(page, values, after_store);
}

inline Status flush_range(const Pool& pool, std::uint64_t offset, std::uint64_t length, std::string_view message) {
  if (int rc = pool.map().flush(pool.file().fd(), offset, length); rc != 0) {
    return fail(io_error(rc, pool.path(), message).with_path(pool.path()));
  }
  return {};
}

}  // namespace append_detail

namespace append_detail {

// The file bytes a group of appends has yet to flush: one span over all
// its frames, wrap markers and index slots (dirty pages of other appends
// inside it are flushed too, which costs nothing in safety).
struct HeldFlush {
  std::uint64_t begin = UINT64_MAX;
  std::uint64_t end = 0;
  void add(std::uint64_t offset, std::uint64_t length) {
    begin = std::min(begin, offset);
    end = std::max(end, offset + length);
  }
};

// The header as a writer that has just taken the lock finds it. Only a
// writer holding the lock changes the header, so the appends of one hold
// plan each on the header the one before published, not on a reload.
template <class AfterStore>
Result<PoolHeader> load_locked_header(Pool& pool, AfterStore& after_store) {
  const std::span<std::uint8_t> map = pool.mapping();
  auto header = load_mapped_header(map);
  if (!header) return header;
  // A writer killed inside a header update: finish it before planning.
  if (header_update_left(map.data())) finish_header_update(map.data(), moving_fields(*header), after_store);
  pool.store_header(*header);
  return header;
}

// One frame stored by a writer that holds the lock and has checked the
// pool's identity, on `header` as it stands (then set to the header that
// publishes the frame): the stores in the order above, then the flushes,
// or with `held` the flushes' ranges recorded there (the header is flushed
// last by the caller).
template <class AfterStore>
Result<std::uint64_t> append_locked(Pool& pool, PoolHeader& current, std::span<const std::uint8_t> payload,
                                    std::uint64_t time_ns, Durability durability, AfterStore& after_store,
                                    HeldFlush* held = nullptr) {
  const std::span<std::uint8_t> map = pool.mapping();
  std::uint8_t* page = map.data();
  const PoolHeader header = current;
  auto planned = plan_append(header, map, payload.size());
  if (!planned) return fail(std::move(planned.error()));
  const AppendPlan plan = *planned;

  if (plan.evicted) publish_header(page, *plan.evicted, after_store);
  step_barrier();
  std::uint8_t* ring = page + header.ring_offset;
  if (plan.wrap_marker) {
    encode_frame_header(ring + plan.wrap_offset, wrap_marker_header());
    after_store("wrap marker");
  }
  std::uint8_t* frame = ring + plan.frame_offset;
  const auto len = static_cast<std::uint32_t>(payload.size());
  FrameHeader fh{.seq = plan.seq, .time = time_ns, .flags = 0, .header_len = kFrameHeaderSize,
                 .payload_len = len, .payload_len_inv = ~len, .reserved = 0, .state = FrameState::Writing};
  encode_frame_header(frame, fh);
  after_store("frame header");
  step_barrier();
  if (len) std::memcpy(frame + kFrameHeaderSize, payload.data(), len);
  after_store("payload");
  std::memcpy(frame + kFrameHeaderSize + len, kCommitMarker, kCommitMarkerSize);
  after_store("commit marker");
  step_barrier();
  // The header written again, identical but for the state word.
  store_whole_u32(frame + 0x04, static_cast<std::uint32_t>(FrameState::Committed));
  after_store("frame committed");
  step_barrier();
  if (header.index_capacity != 0) {
    std::uint8_t* slot = page + index_slot_offset(header, plan.seq);
    store_u64(slot, plan.seq);
    after_store("index slot seq");
    store_u64(slot + 8, plan.frame_offset);
    after_store("index slot offset");
  }
  publish_header(page, plan.header, after_store);
  // A write the file could not take went nowhere. Checked for every frame,
  // not once a group: a fault (no room for a page, the file cut short)
  // swaps the mapping for private memory at any store, and a frame is
  // counted stored only if its own stores reached the file. One atomic load.
  if (auto ok = check_pool_mapping(pool); !ok) return fail(std::move(ok.error()));
  pool.store_header(plan.header);
  current = plan.header;

  if (durability == Durability::Flush) {
    const std::uint64_t ro = header.ring_offset;
    if (held) {
      held->add(ro + plan.frame_offset, plan.frame_length);
      if (plan.wrap_marker) held->add(ro + plan.wrap_offset, kFrameHeaderSize);
      if (header.index_capacity != 0) held->add(index_slot_offset(header, plan.seq), kIndexSlotSize);
      return plan.seq;
    }
    if (auto ok = flush_range(pool, ro + plan.frame_offset, plan.frame_length, "failed to flush frame"); !ok) {
      return fail(std::move(ok.error()));
    }
    if (plan.wrap_marker) {
      if (auto ok = flush_range(pool, ro + plan.wrap_offset, kFrameHeaderSize, "failed to flush wrap marker"); !ok) {
        return fail(std::move(ok.error()));
      }
    }
    if (header.index_capacity != 0) {
      if (auto ok = flush_range(pool, index_slot_offset(header, plan.seq), kIndexSlotSize,
                                "failed to flush index slot");
          !ok) {
        return fail(std::move(ok.error()));
      }
    }
    if (auto ok = flush_range(pool, 0, kHeaderPageSize, "failed to flush header"); !ok) {
      return fail(std::move(ok.error()));
    }
  }
  return plan.seq;
}

}  // namespace append_detail

// append_frame with `after_store(std::string_view what)` called after each
// store into the mapping.
template <class AfterStore>
Result<std::uint64_t> append_frame_with(Pool& pool, std::span<const std::uint8_t> payload, std::uint64_t time_ns,
                                        Durability durability, AfterStore&& after_store) {
  Result<std::uint64_t> seq = 0;
  {
    auto lock = lock_writer(pool);
    if (!lock) return fail(std::move(lock.error()));
    auto header = append_detail::load_locked_header(pool, after_store);
    if (!header) return fail(std::move(header.error()));
    seq = append_detail::append_locked(pool, *header, payload, time_ns, durability, after_store);
  }  // the writer lock is released here
  if (seq) (void)notify_pool_waiters(pool.path());
  return seq;
}

namespace append_detail {

// The body of a group append, by a writer that holds the lock and has
// checked the pool's identity.
template <class AfterStore>
GroupAppended append_frames_held(Pool& pool, std::span<GroupFrame> frames, Durability durability,
                                 AfterStore& after_store) {
  GroupAppended done;
  HeldFlush held;
  auto header = load_locked_header(pool, after_store);
  if (!header) {
    done.status = fail(std::move(header.error()));
    return done;
  }
  for (GroupFrame& frame : frames) {
    auto now = now_unix_nanos();
    if (!now) {
      done.status = fail(std::move(now.error()));
      break;
    }
    auto seq = append_locked(pool, *header, frame.payload, *now, durability, after_store, &held);
    if (!seq) {
      done.status = fail(std::move(seq.error()));
      break;
    }
    frame.seq = *seq;
    frame.time_ns = *now;
    ++done.stored;
  }
  // Under --durability flush the group's frames are flushed together,
  // then the header once; none of them counts as stored until then.
  if (durability == Durability::Flush && done.stored != 0) {
    Status flushed = flush_range(pool, held.begin, held.end - held.begin, "failed to flush frame");
    if (flushed) flushed = flush_range(pool, 0, kHeaderPageSize, "failed to flush header");
    if (!flushed) {
      done.written = done.stored;
      done.stored = 0;
      done.status = std::move(flushed);
    }
  }
  return done;
}

}  // namespace append_detail

// append_frames with `after_store` called after each store into the mapping.
template <class AfterStore>
GroupAppended append_frames_with(Pool& pool, std::span<GroupFrame> frames, Durability durability,
                                 AfterStore&& after_store) {
  GroupAppended done;
  if (frames.empty()) return done;
  {
    auto lock = lock_writer(pool);
    if (!lock) {
      done.status = fail(std::move(lock.error()));
      return done;
    }
    done = append_detail::append_frames_held(pool, frames, durability, after_store);
  }  // the writer lock is released here
  if (done.stored != 0) (void)notify_pool_waiters(pool.path());
  return done;
}

}  // namespace tarnwick::core
