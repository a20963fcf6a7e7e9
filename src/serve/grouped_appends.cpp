#include "serve/grouped_appends.hpp"

#include <algorithm>

namespace tarnwick::serve {
using core::Durability;
using core::ErrorKind;
using core::GroupFrame;
using core::Pool;
using core::Result;
using core::fail;

namespace {
// How many runs a connection's thread stores in a row for appends queued
// behind its own before it hands the writer's place to the oldest of them:
// storing on is cheaper than a hand-off, but holds back its own reply.
constexpr int kRunsInARow = 4;

bool flushes(const GroupedAppends::Request* r) { return r->durability != Durability::Fast; }
}  // namespace

std::optional<core::WriterLock> GroupedAppends::writer_lock_now(const Pool& pool) {
  auto lock = core::try_lock_writer(pool);
  // Held elsewhere, or the path names another file: the caller bounces.
  if (!lock || !*lock) return std::nullopt;
  lock_holds_.fetch_add(1, std::memory_order_relaxed);
  return std::move(**lock);
}

Result<GroupFrame> GroupedAppends::append(Pool& pool, std::span<const std::uint8_t> payload, Durability durability) {
  Request request{.frame = GroupFrame{.payload = payload}, .durability = durability};
  std::unique_lock lock(mutex_);
  queued_.push_back(&request);
  Wakes wakes;
  while (!request.done) {
    if (writing_) {
      finished_.wait(lock);
      continue;
    }
    // This request writes the group: those queued now, oldest first.
    writing_ = true;
    const std::size_t taken = std::min(queued_.size(), kGroupLimit);
    group_.assign(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(taken));
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(taken));
    lock.unlock();
    try {
      store_group(pool, lock);
    } catch (...) {
      // The others of the group are not left waiting on a writer that is gone.
      if (!lock.owns_lock()) lock.lock();
      release_group(&request, wakes, lock);
      throw;
    }
    if (!lock.owns_lock()) lock.lock();
    release_group(nullptr, wakes, lock);
  }
  if (!request.status) return fail(std::move(request.status.error()));
  return request.frame;
}

GroupedAppends::Request GroupedAppends::at_once(std::span<const std::uint8_t> payload, Wake wake, void* context) {
  return Request{.frame = GroupFrame{.payload = payload},
                 .durability = Durability::Fast,
                 .quick = true,
                 .wake = wake,
                 .context = context};
}

bool GroupedAppends::try_append_now(Pool& pool, Request& own) {
  std::unique_lock lock(mutex_);
  // Behind a writer that may wait, or a request that may flush, this one
  // would wait as well: it takes the waiting way at once.
  if ((writing_ && !writer_quick_) || std::any_of(queued_.begin(), queued_.end(), flushes)) {
    own.bounced = own.done = true;
    return true;
  }
  queued_.push_back(&own);
  if (writing_) {
    // The writer at work, or the next one, stores it; this thread goes on.
    own.pending = true;
    return false;
  }
  store_at_once(pool, own, lock);
  return true;
}

void GroupedAppends::take_over(Pool& pool, Request& own) {
  std::unique_lock lock(mutex_);
  // Woken once already: its own store settles it.
  own.takes_over = false;
  own.pending = false;
  store_at_once(pool, own, lock);
}

std::optional<Result<GroupFrame>> GroupedAppends::outcome(Request& request) {
  if (request.bounced) return std::nullopt;
  if (!request.status) return fail(std::move(request.status.error()));
  return request.frame;
}

void GroupedAppends::store_at_once(Pool& pool, Request& own, std::unique_lock<platform::BriefMutex>& lock) {
  Wakes wakes;
  // Taken for the first run and held for those after it: the runs of one
  // writer (what queued during its store) cost one lock and one identity
  // check between them. Only a busy writer holds it on: it is let go as
  // soon as the writer stops.
  std::optional<core::WriterLock> held;
  for (int runs = 0;; ++runs) {
    // The oldest first: the run of appends that do not flush at the head
    // of the queue. None flushed when `own` came, and none that came since
    // is ahead of it.
    std::size_t taken = 0;
    while (taken < queued_.size() && taken < kGroupLimit && !flushes(queued_[taken])) ++taken;
    if (taken == 0) break;
    const auto end = queued_.begin() + static_cast<std::ptrdiff_t>(taken);
    writing_ = true;
    writer_quick_ = true;
    group_.assign(queued_.begin(), end);
    queued_.erase(queued_.begin(), end);
    lock.unlock();
    if (hold_before_store.at) hold_before_store.at(hold_before_store.context);
    try {
      if (!held) {
        if (auto taken = writer_lock_now(pool)) held.emplace(std::move(*taken));
      }
      if (held) store_held(pool, *held);
    } catch (...) {
      held.reset();
      lock.lock();
      std::erase(queued_, &own);
      release_group(&own, wakes, lock);
      throw;
    }
    lock.lock();
    // What was not stored is handed back, or queued again at the head for
    // the waiting way, as its own append would be tried again.
    std::vector<Request*> again;
    bool all_stored = true;
    for (Request* r : group_) {
      if (r->settled) continue;
      all_stored = false;
      if (r->quick) {
        r->bounced = true;
      } else {
        again.push_back(r);
      }
    }
    std::erase_if(group_, [](const Request* r) { return !r->settled && !r->quick; });
    queued_.insert(queued_.begin(), again.begin(), again.end());
    finish_group(nullptr, wakes);
    if (!all_stored) break;  // the writer lock is held elsewhere: storing on would wait
    if (own.done && (runs + 1 >= kRunsInARow || queued_.empty() || !queued_.front()->pending)) break;
    // Those stored hear of it now, not after the runs still to come.
    wake_all(wakes, lock);
  }
  if (held) {
    // Let go before the next writer is let in, which would find it held;
    // without the mutex, as who comes meanwhile queues behind this writer.
    lock.unlock();
    held.reset();
    lock.lock();
  }
  if (!own.done) {
    // Not stored: it goes the waiting way as well.
    std::erase(queued_, &own);
    own.bounced = own.done = true;
  }
  let_next_in(wakes);
  wake_all(wakes, lock);
}

void GroupedAppends::finish_group(const Request* thrower, Wakes& wakes) {
  for (Request* done : group_) {
    if (thrower && done != thrower && !done->settled && done->status) {
      done->status = fail(ErrorKind::Internal, "group append failed");
    }
    done->done = true;
    if (done->pending) wakes.push_back(done);
  }
  group_.clear();
}

void GroupedAppends::release_group(const Request* thrower, Wakes& wakes, std::unique_lock<platform::BriefMutex>& lock) {
  finish_group(thrower, wakes);
  let_next_in(wakes);
  wake_all(wakes, lock);
}

void GroupedAppends::let_next_in(Wakes& wakes) {
  if (!queued_.empty() && queued_.front()->pending) {
    // Its caller has gone on to other work: it is woken to store.
    queued_.front()->takes_over = true;
    wakes.push_back(queued_.front());
    writing_ = true;
    writer_quick_ = true;
    return;
  }
  writing_ = false;
  writer_quick_ = false;
  finished_.notify_all();
}

void GroupedAppends::wake_all(Wakes& wakes, std::unique_lock<platform::BriefMutex>& lock) {
  if (wakes.empty()) return;
  lock.unlock();
  for (Request* r : wakes) r->wake(r->context);
  wakes.clear();
  lock.lock();
}

void GroupedAppends::store_held(Pool& pool, const core::WriterLock& held) {
  frames_.clear();
  for (const Request* r : group_) frames_.push_back(r->frame);
  std::size_t next = 0;
  while (next < frames_.size()) {
    next = settle(0, next, core::append_frames_locked(pool, held, std::span(frames_).subspan(next), Durability::Fast));
  }
}

std::size_t GroupedAppends::settle(std::size_t at, std::size_t next, const core::GroupAppended& done) {
  for (std::size_t i = next; i < next + done.stored; ++i) {
    group_[at + i]->frame = frames_[i];
    group_[at + i]->settled = true;
  }
  next += done.stored;
  if (done.status) return next;
  // A failed flush fails every request whose frame it held; a failed
  // append fails its own request, and those after it are tried again, as
  // their own appends would be.
  const std::size_t failed = std::max<std::size_t>(done.written, 1);
  for (std::size_t i = next; i < next + failed; ++i) {
    group_[at + i]->status = done.status;
    group_[at + i]->settled = true;
  }
  return next + failed;
}

void GroupedAppends::store_group(Pool& pool, std::unique_lock<platform::BriefMutex>& lock) {
  // Appends made on a connection's thread wait only for a store that
  // neither waits for a lock nor flushes: with any that flushes in the
  // group, or a writer lock held elsewhere, they are handed back at once.
  if (std::any_of(group_.begin(), group_.end(), [](const Request* r) { return r->quick; })) {
    if (std::all_of(group_.begin(), group_.end(), [](const Request* r) { return r->durability == Durability::Fast; })) {
      if (auto held = writer_lock_now(pool)) store_held(pool, *held);
    }
    // Those stored are answered now too; the rest go on the waiting way.
    lock.lock();
    Wakes wakes;
    for (Request* r : group_) {
      if (!r->settled && !r->quick) continue;
      r->bounced = !r->settled;
      r->done = true;
      if (r->pending) wakes.push_back(r);
    }
    std::erase_if(group_, [](const Request* r) { return r->done; });
    finished_.notify_all();
    wake_all(wakes, lock);
    lock.unlock();
  }
  if (group_.empty()) return;
  // The whole group under one hold of the writer lock, which waits for it;
  // one that cannot be taken fails each request as its own append would.
  auto held = core::lock_writer(pool);
  if (held) lock_holds_.fetch_add(1, std::memory_order_relaxed);
  // Runs of one durability each, in order: a fast append is never made to
  // wait for another request's flush, and each is stored as alone.
  std::size_t at = 0;
  while (at < group_.size()) {
    const Durability durability = group_[at]->durability;
    std::size_t end = at;
    frames_.clear();
    while (end < group_.size() && group_[end]->durability == durability) frames_.push_back(group_[end++]->frame);
    std::size_t next = 0;
    while (held && next < frames_.size()) {
      next = settle(at, next, core::append_frames_locked(pool, *held, std::span(frames_).subspan(next), durability));
    }
    for (; next < frames_.size(); ++next) {
      group_[at + next]->status = std::unexpected(held.error());
      group_[at + next]->settled = true;
    }
    at = end;
  }
}

}  // namespace tarnwick::serve
