// Group commit of the appends that concurrent requests make to one kept
// pool: the first request to arrive stores its own append and every one
// queued behind it when it starts (up to kGroupLimit) under one hold of the
// writer lock, each with its own time and in arrival order; each request
// returns only once its own append (and flush) is done.
//
// An append that need not wait for anything (no group being written or
// queued, the writer lock free) can instead be stored at once on the
// caller's own thread; it then never passes one queued before it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/durability.hpp"
#include "core/error.hpp"
#include "core/pool.hpp"

namespace tarnwick::serve {

class GroupedAppends {
 public:
  static constexpr std::size_t kGroupLimit = 32;

  // Stores `payload` (already checked as a stored message) in `pool`, which
  // is the pool of every call on this object; its sequence number and
  // time, or the error a single append would give.
  core::Result<core::GroupFrame> append(core::Pool& pool, std::span<const std::uint8_t> payload,
                                        core::Durability durability);
  // The same append (Fast durability) made at once when it need not wait:
  // nothing, with nothing stored, while a group is being written or waits,
  // while the writer lock is held elsewhere, or when the pool path no
  // longer names `pool`; the caller then takes the waiting way.
  std::optional<core::Result<core::GroupFrame>> try_append_now(core::Pool& pool,
                                                               std::span<const std::uint8_t> payload);

 private:
  struct Request {
    core::GroupFrame frame;
    core::Durability durability;
    core::Status status;
    bool done = false;
  };
  // Stores the requests taken into group_; called without the mutex.
  void store_group(core::Pool& pool);
  // Marks the group's requests done and lets the next writer in; with the
  // mutex held. After `thrower` threw, the others not yet stored fail.
  void release_group(const Request* thrower);
  // Lets the next writer in after a try_append_now; with the mutex held.
  void release_writer();

  std::mutex mutex_;
  std::condition_variable finished_;
  std::vector<Request*> queued_;
  bool writing_ = false;
  // The writer's own: the requests of its group and their frames.
  std::vector<Request*> group_;
  std::vector<core::GroupFrame> frames_;
};

}  // namespace tarnwick::serve
