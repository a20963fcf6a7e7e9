#include "serve/grouped_appends.hpp"

#include <algorithm>

namespace tarnwick::serve {
using core::Durability;
using core::ErrorKind;
using core::GroupFrame;
using core::Pool;
using core::Result;
using core::fail;

Result<GroupFrame> GroupedAppends::append(Pool& pool, std::span<const std::uint8_t> payload, Durability durability) {
  Request request{.frame = GroupFrame{.payload = payload}, .durability = durability, .status = {}};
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
      store_group(pool);
    } catch (...) {
      // The others of the group are not left waiting on a writer that is gone.
      lock.lock();
      release_group(&request);
      throw;
    }
    lock.lock();
    release_group(nullptr);
  }
  if (!request.status) return fail(std::move(request.status.error()));
  return request.frame;
}

std::optional<Result<GroupFrame>> GroupedAppends::try_append_now(Pool& pool, std::span<const std::uint8_t> payload) {
  {
    std::lock_guard lock(mutex_);
    if (writing_ || !queued_.empty()) return std::nullopt;
    writing_ = true;
  }
  struct Release {
    GroupedAppends& appends;
    ~Release() {
      std::lock_guard lock(appends.mutex_);
      appends.release_writer();
    }
  } release{*this};
  GroupFrame frame{.payload = payload};
  std::optional<core::GroupAppended> done = core::try_append_frames(pool, std::span(&frame, 1), Durability::Fast);
  if (!done) return std::nullopt;
  if (done->stored == 1) return frame;
  return fail(std::move(done->status.error()));
}

void GroupedAppends::release_writer() {
  writing_ = false;
  finished_.notify_all();
}

void GroupedAppends::release_group(const Request* thrower) {
  for (Request* done : group_) {
    if (thrower && done != thrower && done->frame.seq == 0 && done->status) {
      done->status = fail(ErrorKind::Internal, "group append failed");
    }
    done->done = true;
  }
  group_.clear();
  release_writer();
}

void GroupedAppends::store_group(Pool& pool) {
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
      auto done = core::append_frames(pool, std::span(frames_).subspan(next), durability);
      for (std::size_t i = next; i < next + done.stored; ++i) group_[at + i]->frame = frames_[i];
      next += done.stored;
      if (done.status) continue;
      // A failed flush fails every request whose frame it held; a failed
      // append fails its own request, and those after it are tried again,
      // as their own appends would be.
      const std::size_t failed = std::max<std::size_t>(done.written, 1);
      for (std::size_t i = next; i < next + failed; ++i) group_[at + i]->status = done.status;
      next += failed;
    }
    at = end;
  }
}

}  // namespace tarnwick::serve
