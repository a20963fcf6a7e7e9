#include <atomic>
#include <cstring>

#include "core/notifier.hpp"
#include "core/plan.hpp"
#include "core/pool.hpp"

namespace tarnwick {

namespace {

// Keeps the compiler from moving the stores of one write step past the next:
// a process killed between steps must leave them in this order.
inline void step_barrier() { std::atomic_thread_fence(std::memory_order_release); }

Status flush_range(const Pool& pool, std::uint64_t offset, std::uint64_t length, std::string_view message) {
  if (int rc = pool.map().flush(pool.file().fd(), offset, length); rc != 0) {
    return fail(io_error(rc, pool.path(), message).with_path(pool.path()));
  }
  return {};
}

}  // namespace

Result<std::uint64_t> append_frame(Pool& pool, std::span<const std::uint8_t> payload, std::uint64_t time_ns,
                                   Durability durability) {
  AppendPlan plan;
  {
    auto lock = lock_writer(pool);
    if (!lock) return fail(std::move(lock.error()));
    const std::span<std::uint8_t> map = pool.mapping();
    auto header = load_mapped_header(map);
    if (!header) return fail(std::move(header.error()));
    pool.store_header(*header);
    auto planned = plan_append(*header, map, payload.size());
    if (!planned) return fail(std::move(planned.error()));
    plan = *planned;

    std::uint8_t* ring = map.data() + header->ring_offset;
    if (plan.wrap_marker) encode_frame_header(ring + plan.wrap_offset, wrap_marker_header());
    std::uint8_t* frame = ring + plan.frame_offset;
    const auto len = static_cast<std::uint32_t>(payload.size());
    FrameHeader fh{.seq = plan.seq, .time = time_ns, .flags = 0, .header_len = kFrameHeaderSize,
                   .payload_len = len, .payload_len_inv = ~len, .reserved = 0, .state = FrameState::Writing};
    encode_frame_header(frame, fh);
    step_barrier();
    if (len) std::memcpy(frame + kFrameHeaderSize, payload.data(), len);
    std::memcpy(frame + kFrameHeaderSize + len, kCommitMarker, kCommitMarkerSize);
    step_barrier();
    fh.state = FrameState::Committed;
    encode_frame_header(frame, fh);
    step_barrier();
    if (header->index_capacity != 0) {
      std::uint8_t* slot = map.data() + index_slot_offset(*header, plan.seq);
      store_u64(slot, plan.seq);
      store_u64(slot + 8, plan.frame_offset);
    }
    step_barrier();
    store_header_fields(map.data(), plan.header);
    // A write the file could not take went nowhere.
    if (auto ok = check_pool_mapping(pool); !ok) return fail(std::move(ok.error()));
    pool.store_header(plan.header);

    if (durability == Durability::Flush) {
      const std::uint64_t ro = header->ring_offset;
      if (auto ok = flush_range(pool, ro + plan.frame_offset, plan.frame_length, "failed to flush frame"); !ok) {
        return fail(std::move(ok.error()));
      }
      if (plan.wrap_marker) {
        if (auto ok = flush_range(pool, ro + plan.wrap_offset, kFrameHeaderSize, "failed to flush wrap marker");
            !ok) {
          return fail(std::move(ok.error()));
        }
      }
      if (header->index_capacity != 0) {
        if (auto ok = flush_range(pool, index_slot_offset(*header, plan.seq), kIndexSlotSize,
                                  "failed to flush index slot");
            !ok) {
          return fail(std::move(ok.error()));
        }
      }
      if (auto ok = flush_range(pool, 0, kHeaderPageSize, "failed to flush header"); !ok) {
        return fail(std::move(ok.error()));
      }
    }
  }  // the writer lock is released here
  (void)notify_pool_waiters(pool.path());
  return plan.seq;
}

}  // namespace tarnwick
