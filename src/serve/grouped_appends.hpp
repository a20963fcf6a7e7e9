// Group commit of the appends that concurrent requests make to one kept
// pool: the first request to arrive stores its own append and every one
// queued behind it when it starts (up to kGroupLimit) under one hold of the
// writer lock, each with its own time and in arrival order; each request
// returns only once its own append (and flush) is done.
//
// An append that need not wait for a lock or a flush can instead be stored
// on the caller's own thread, by that thread or by another one that stores
// it at once: concurrent appends from connections' threads then form
// groups of their own, in arrival order, without crossing to the blocking
// pool. Whenever storing would mean waiting (the writer lock held
// elsewhere, a flush queued or being made), such an append is handed back
// unstored instead.
#pragma once

#include <atomic>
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
#include "platform/thread.hpp"

namespace tarnwick::serve {

class GroupedAppends {
 public:
  static constexpr std::size_t kGroupLimit = 32;

  // Stores `payload` (already checked as a stored message) in `pool`, which
  // is the pool of every call on this object; its sequence number and
  // time, or the error a single append would give.
  core::Result<core::GroupFrame> append(core::Pool& pool, std::span<const std::uint8_t> payload,
                                        core::Durability durability);
  // The same append (Fast durability) made without waiting for a lock or a
  // flush, after those queued before it: nothing, with nothing stored,
  // while a writer that may wait is at work or an append that flushes is
  // queued, while the writer lock is held elsewhere, or when the pool path
  // no longer names `pool`; the caller then takes the waiting way.
  std::optional<core::Result<core::GroupFrame>> try_append_now(core::Pool& pool,
                                                               std::span<const std::uint8_t> payload);

 private:
  struct Request {
    core::GroupFrame frame;
    core::Durability durability;
    core::Status status = {};
    bool quick = false;    // made on a connection's thread, which must not wait for a lock or a flush
    bool settled = false;  // stored, or failed with `status`
    bool bounced = false;  // handed back unstored: its caller takes the waiting way
    bool done = false;     // its caller may return (set under the mutex)
  };
  // Stores the requests taken into group_; called without the mutex, which
  // it takes only to answer at once those made on a connection's thread.
  void store_group(core::Pool& pool, std::unique_lock<platform::BriefMutex>& lock);
  // Stores what it can of group_ (none of it flushing) without waiting for
  // the writer lock; marks each request stored or failed as settled.
  void try_store_group(core::Pool& pool);
  // Takes the outcome of storing frames_[next...] for the requests from
  // group_[at] on: the stored ones get their frames, the failed ones the
  // status; the index of the first frame still to store.
  std::size_t settle(std::size_t at, std::size_t next, const core::GroupAppended& done);
  // Marks the group's requests done and lets the next writer in; with the
  // mutex held. After `thrower` threw, the others not yet stored fail.
  void release_group(const Request* thrower);

  platform::BriefMutex mutex_;
  std::condition_variable_any finished_;
  std::vector<Request*> queued_;
  bool writing_ = false;
  // The writer is one on a connection's thread, which neither waits for a
  // lock nor flushes (set and cleared with writing_, under the mutex); read
  // without it while such a writer is waited out.
  std::atomic<bool> writer_quick_ = false;
  // The writer's own: the requests of its group and their frames.
  std::vector<Request*> group_;
  std::vector<core::GroupFrame> frames_;
};

}  // namespace tarnwick::serve
