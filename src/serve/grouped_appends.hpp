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
// pool. Nor does such an append wait for another thread's store: it is left
// queued, and the thread that settles it wakes its caller, storing what
// queued during its store under the same hold of the writer lock (one lock
// and one identity check for them all). Whenever storing
// would mean waiting (the writer lock held elsewhere, a flush queued or
// being made), such an append is handed back unstored instead.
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
  struct Request;
  // Called once, by the thread that settled a pending request or hands it
  // the writer's place; that thread touches the request no more after it.
  using Wake = void (*)(void* context);

  // Stores `payload` (already checked as a stored message) in `pool`, which
  // is the pool of every call on this object; its sequence number and
  // time, or the error a single append would give.
  core::Result<core::GroupFrame> append(core::Pool& pool, std::span<const std::uint8_t> payload,
                                        core::Durability durability);

  // The same append (Fast durability) made without waiting for a lock or a
  // flush; `wake(context)` is called if it is left pending.
  static Request at_once(std::span<const std::uint8_t> payload, Wake wake, void* context);
  // Stores `request` now, after those queued before it: true when it is
  // settled on return. False when it is left queued behind a store another
  // thread is making: its wake then comes once it is settled, or once it is
  // to take over (takes_over(), then take_over()). It is handed back
  // unstored while a writer that may wait is at work or an append that
  // flushes is queued, while the writer lock is held elsewhere, or when the
  // pool path no longer names `pool`; the caller then takes the waiting way.
  bool try_append_now(core::Pool& pool, Request& request);
  // For a pending request woken to take over: stores it, and what queued
  // behind it, as the writer; it is settled on return.
  void take_over(core::Pool& pool, Request& request);
  static bool takes_over(const Request& request) { return request.takes_over; }
  // A settled request's outcome: its frame or error; nothing when it was
  // handed back unstored.
  static std::optional<core::Result<core::GroupFrame>> outcome(Request& request);

  // A test's hold on a step, null unless a test sets it: called by a
  // writer on a connection's thread once it has taken its group and let
  // the mutex go, before it stores the group.
  struct Hold {
    void (*at)(void* context) = nullptr;
    void* context = nullptr;
  };
  Hold hold_before_store;
  // How many times the writer lock was taken for these appends.
  std::uint64_t lock_holds() const { return lock_holds_.load(std::memory_order_relaxed); }

  struct Request {
    core::GroupFrame frame;
    core::Durability durability;
    core::Status status = {};
    bool quick = false;    // made on a connection's thread, which must not wait for a lock or a flush
    bool settled = false;  // stored, or failed with `status`
    bool bounced = false;  // handed back unstored: its caller takes the waiting way
    bool done = false;     // its caller may return (set under the mutex)
    bool pending = false;  // a quick one left queued, woken once done or to take over
    bool takes_over = false;
    Wake wake = nullptr;
    void* context = nullptr;
  };

 private:
  using Wakes = std::vector<Request*>;
  // Stores the requests taken into group_; called without the mutex, which
  // it takes only to answer at once those made on a connection's thread.
  void store_group(core::Pool& pool, std::unique_lock<platform::BriefMutex>& lock);
  // As the writer on a connection's thread: stores the runs of appends that
  // do not flush at the head of the queue until `own` is settled, and a few
  // more while pending ones head it, all under one hold of the writer lock.
  // Called and returns with the mutex held.
  void store_at_once(core::Pool& pool, Request& own, std::unique_lock<platform::BriefMutex>& lock);
  // The writer lock if it is free and the pool path still names `pool`.
  std::optional<core::WriterLock> writer_lock_now(const core::Pool& pool);
  // Stores group_ (none of it flushing) under `held`; marks each request
  // stored or failed as settled.
  void store_held(core::Pool& pool, const core::WriterLock& held);
  // Takes the outcome of storing frames_[next...] for the requests from
  // group_[at] on: the stored ones get their frames, the failed ones the
  // status; the index of the first frame still to store.
  std::size_t settle(std::size_t at, std::size_t next, const core::GroupAppended& done);
  // Marks the group's requests done, with the mutex held; the pending ones
  // are added to `wakes`. After `thrower` threw, the others not yet stored
  // fail.
  void finish_group(const Request* thrower, Wakes& wakes);
  // Lets the next writer in, with the mutex held: a pending request at the
  // head of the queue is handed the writer's place (and added to `wakes`),
  // else whoever comes first takes it.
  void let_next_in(Wakes& wakes);
  // The three in turn, when a writer is done with its group.
  void release_group(const Request* thrower, Wakes& wakes, std::unique_lock<platform::BriefMutex>& lock);
  // Wakes `wakes` without the mutex; it is held again on return.
  static void wake_all(Wakes& wakes, std::unique_lock<platform::BriefMutex>& lock);

  platform::BriefMutex mutex_;
  std::condition_variable_any finished_;
  std::vector<Request*> queued_;
  bool writing_ = false;
  // The writer is one on a connection's thread, which neither waits for a
  // lock nor flushes (set and cleared with writing_).
  bool writer_quick_ = false;
  // The writer's own: the requests of its group and their frames.
  std::vector<Request*> group_;
  std::vector<core::GroupFrame> frames_;
  std::atomic<std::uint64_t> lock_holds_{0};
};

}  // namespace tarnwick::serve
