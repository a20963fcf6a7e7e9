#include "serve/grouped_appends.hpp"

#include <algorithm>
#include <chrono>

namespace tarnwick::serve {
using core::Durability;
using core::ErrorKind;
using core::GroupFrame;
using core::Pool;
using core::Result;
using core::fail;

namespace {
// How long a thread that waits for a quick writer looks before it sleeps:
// such a writer is done within microseconds, and the next one stores all
// that queued meanwhile, sooner than a sleep and its wake-up.
constexpr auto kQuickLooking = std::chrono::microseconds(50);
}  // namespace

Result<GroupFrame> GroupedAppends::append(Pool& pool, std::span<const std::uint8_t> payload, Durability durability) {
  Request request{.frame = GroupFrame{.payload = payload}, .durability = durability};
  std::unique_lock lock(mutex_);
  queued_.push_back(&request);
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
      release_group(&request);
      throw;
    }
    if (!lock.owns_lock()) lock.lock();
    release_group(nullptr);
  }
  if (!request.status) return fail(std::move(request.status.error()));
  return request.frame;
}

std::optional<Result<GroupFrame>> GroupedAppends::try_append_now(Pool& pool, std::span<const std::uint8_t> payload) {
  Request own{.frame = GroupFrame{.payload = payload}, .durability = Durability::Fast, .quick = true};
  std::unique_lock lock(mutex_);
  // Behind a writer that may wait, or a request that may flush, this one
  // would wait as well: it takes the waiting way at once.
  const auto flushes = [](const Request* r) { return r->durability != Durability::Fast; };
  if ((writing_ && !writer_quick_.load(std::memory_order_relaxed)) ||
      std::any_of(queued_.begin(), queued_.end(), flushes)) {
    return std::nullopt;
  }
  queued_.push_back(&own);
  // Takes `own` out of the queue unstored: the caller takes the waiting way.
  const auto leave = [&] {
    queued_.erase(std::find(queued_.begin(), queued_.end(), &own));
    finished_.notify_all();
    return std::nullopt;
  };
  while (!own.done) {
    const bool queued = std::find(queued_.begin(), queued_.end(), &own) != queued_.end();
    if (writing_) {
      // A writer that may wait has not taken this one: it leaves; one that
      // has taken it stores it at once or hands it back before it waits.
      if (queued && !writer_quick_.load(std::memory_order_relaxed)) return leave();
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kQuickLooking;
      for (unsigned look = 1; writer_quick_.load(std::memory_order_relaxed); ++look) {
        platform::cpu_relax();
        if (look % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      lock.lock();
      if (writing_ && !own.done) finished_.wait(lock);
      continue;
    }
    // The oldest first: this thread stores the run of appends that do not
    // flush at the head of the queue, its own among them, or leaves.
    std::size_t taken = 0;
    while (taken < queued_.size() && taken < kGroupLimit && !flushes(queued_[taken])) ++taken;
    const auto end = queued_.begin() + static_cast<std::ptrdiff_t>(taken);
    if (std::find(queued_.begin(), end, &own) == end) return leave();
    writing_ = true;
    writer_quick_.store(true, std::memory_order_relaxed);
    group_.assign(queued_.begin(), end);
    queued_.erase(queued_.begin(), end);
    lock.unlock();
    try {
      try_store_group(pool);
    } catch (...) {
      lock.lock();
      release_group(&own);
      throw;
    }
    lock.lock();
    // What was not stored is handed back, or queued again at the head for
    // the waiting way, as its own append would be tried again.
    std::vector<Request*> again;
    for (Request* r : group_) {
      if (r->settled) continue;
      if (r->quick) {
        r->bounced = true;
      } else {
        again.push_back(r);
      }
    }
    std::erase_if(group_, [](const Request* r) { return !r->settled && !r->quick; });
    queued_.insert(queued_.begin(), again.begin(), again.end());
    release_group(nullptr);
  }
  if (own.bounced) return std::nullopt;
  if (!own.status) return fail(std::move(own.status.error()));
  return own.frame;
}

void GroupedAppends::release_group(const Request* thrower) {
  for (Request* done : group_) {
    if (thrower && done != thrower && !done->settled && done->status) {
      done->status = fail(ErrorKind::Internal, "group append failed");
    }
    done->done = true;
  }
  group_.clear();
  writing_ = false;
  writer_quick_.store(false, std::memory_order_relaxed);
  finished_.notify_all();
}

void GroupedAppends::try_store_group(Pool& pool) {
  frames_.clear();
  for (const Request* r : group_) frames_.push_back(r->frame);
  std::size_t next = 0;
  while (next < frames_.size()) {
    std::optional<core::GroupAppended> done =
        core::try_append_frames(pool, std::span(frames_).subspan(next), Durability::Fast);
    // The writer lock is held elsewhere, or the path names another file:
    // the rest is not stored here.
    if (!done) return;
    next = settle(0, next, *done);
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
      try_store_group(pool);
    }
    // Those stored are answered now too; the rest go on the waiting way.
    lock.lock();
    for (Request* r : group_) {
      if (!r->settled && !r->quick) continue;
      r->bounced = !r->settled;
      r->done = true;
    }
    std::erase_if(group_, [](const Request* r) { return r->done; });
    finished_.notify_all();
    lock.unlock();
  }
  // Runs of one durability each, in order: a fast append is never made to
  // wait for another request's flush, and each is stored as alone.
  std::size_t at = 0;
  while (at < group_.size()) {
    const Durability durability = group_[at]->durability;
    std::size_t end = at;
    frames_.clear();
    while (end < group_.size() && group_[end]->durability == durability) frames_.push_back(group_[end++]->frame);
    std::size_t next = 0;
    while (next < frames_.size()) {
      next = settle(at, next, core::append_frames(pool, std::span(frames_).subspan(next), durability));
    }
    at = end;
  }
}

}  // namespace tarnwick::serve
