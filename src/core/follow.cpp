#include "core/follow.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/read.hpp"

namespace tarnwick::core {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// A replay wait is cut into slices this long, so a stop or the timeout is
// seen soon.
constexpr std::uint64_t kReplaySliceNs = 50'000'000;
// A backlog is copied out of the ring in batches this large, one snapshot
// lock each; small enough that writers never wait long for it.
constexpr std::size_t kReadBatchFrames = 256;
constexpr std::size_t kReadBatchBytes = 64 * 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

SeqRange range_of(const PoolHeader& h) { return {h.oldest_seq, h.newest_seq}; }

}  // namespace

Error retention_gap_error(std::uint64_t first, std::uint64_t end) {
  return Error(ErrorKind::RetentionGap)
      .with_message(fmt::format("messages {}-{} are no longer retained; the next available message is {}", first,
                                end - 1, end))
      .with_hint("Inspect current pool bounds, then reopen the tail or rebuild from an authoritative source.")
      .with_seq(first);
}

std::uint64_t choose_start_seq(std::uint64_t oldest, std::uint64_t newest, bool history, std::uint64_t tail) {
  if (oldest == 0) return saturating_add(newest, 1);
  if (history) return oldest;
  if (tail > 0) {
    std::uint64_t back = newest >= tail - 1 ? newest - (tail - 1) : 0;
    return std::max(oldest, back);
  }
  return saturating_add(newest, 1);
}

Result<SeqRange> PoolFollowSource::open(bool from_oldest) {
  auto start = snapshot_header(*pool_, wait_);
  if (!start) return fail(std::move(start.error()));
  // History starts at the oldest frame; otherwise only later appends are
  // seen, also when the ring is exactly full and the head is the tail.
  cursor_ = from_oldest ? Cursor::at_tail(*start) : Cursor::at_head(*start);
  placed_from_ = *start;
  batch_.clear();
  batch_next_ = 0;
  idle_ = false;
  return range_of(*start);
}

// The steps of every wake of an idle follower are marked hot, so that they
// lie together in the program: a wake that touches few cold pages of code
// costs little more than the sleep itself.
[[gnu::hot]] Result<CursorStepKind> PoolFollowSource::step(FrameView& frame) {
  if (batch_next_ < batch_.size()) {
    frame = batch_[batch_next_++];
    return CursorStepKind::Frame;
  }
  // An idle poll costs no lock while the header shows nothing new.
  if (idle_ && peek_newest_seq(*pool_) == idle_newest_) return CursorStepKind::Idle;
  batch_next_ = 0;
  const std::size_t frames = batched_ ? kReadBatchFrames : 1;
  auto step = cursor_next_batch(cursor_, *pool_, batch_, frames, kReadBatchBytes, wait_);
  // A batch read while the file was cut short holds zeros, not messages.
  if (auto ok = check_pool_mapping(*pool_); !ok) return fail(std::move(ok.error()));
  idle_ = step && *step == CursorStepKind::Idle && cursor_.header;
  if (idle_) idle_newest_ = cursor_.header->newest_seq;
  if (step && *step == CursorStepKind::Frame) frame = batch_[batch_next_++];
  return step;
}

Result<SeqRange> PoolFollowSource::resync() {
  auto now = snapshot_header(*pool_, wait_);
  if (!now) return fail(std::move(now.error()));
  cursor_ = Cursor::at_tail(*now);
  placed_from_ = *now;
  batch_.clear();
  batch_next_ = 0;
  idle_ = false;
  return range_of(*now);
}

void PoolFollowSource::skip_to(std::uint64_t seq) {
  // Called right after the cursor was placed from `placed_from_`; when the
  // index cannot name the place, the walk skips the messages instead.
  if (auto placed = cursor_at_seq(*pool_, seq, &placed_from_, wait_)) cursor_ = *placed;
}

[[gnu::hot]] Status PoolFollowSource::check_idle(std::uint64_t now_ns) {
  // A pool deleted, replaced or cut short while the reader waits ends it
  // instead of leaving it on a file nobody writes: one stat of the path per
  // interval at most.
  if (now_ns < next_identity_check_) return {};
  next_identity_check_ = saturating_add(now_ns, identity_check_ns_);
  return check_pool_identity(*pool_);
}

FollowEngine::FollowEngine(FollowSource& source, FollowSettings settings, platform::Clock& clock)
    : source_(&source), settings_(std::move(settings)), clock_(&clock) {
  backoff_ = settings_.first_backoff_ns;
  pace_ = settings_.replay && *settings_.replay > 0;
}

Status FollowEngine::start() {
  const bool from_oldest = settings_.history || settings_.tail > 0 || settings_.from_seq;
  if (pace_) source_->read_singly();
  source_->limit_lock_waits({std::nullopt, settings_.stop.get()});
  arm_deadline();
  auto range = source_->open(from_oldest);
  if (!range) {
    // A lock wait cut short ends the loop at its first step.
    if (auto ended = end_or_fail(std::move(range.error())); !ended) return fail(std::move(ended.error()));
    return {};
  }
  newest_at_start_ = range->newest;
  if (settings_.from_seq) {
    // A start at 0 names no message: it means the oldest retained one, so
    // the messages before it are not lost.
    next_ = *settings_.from_seq;
  } else {
    next_ = choose_start_seq(range->oldest, range->newest, settings_.history, settings_.tail);
  }
  if (from_oldest && next_ > range->oldest) source_->skip_to(next_);
  return {};
}

void FollowEngine::arm_deadline() {
  if (!settings_.timeout_ns) return;
  deadline_ = saturating_add(clock_->now_ns(), *settings_.timeout_ns);
  source_->limit_lock_waits({deadline_, settings_.stop.get()});
}

std::optional<FollowEvent> lock_wait_event(const Error& error) {
  switch (lock_wait_end(error)) {
    case LockWaitEnd::Deadline:
      return FollowEvent::TimedOut;
    case LockWaitEnd::Cancelled:
      return FollowEvent::End;
    case LockWaitEnd::None:
      break;
  }
  return std::nullopt;
}

Result<FollowEvent> FollowEngine::end_or_fail(Error error) {
  ended_ = lock_wait_event(error);
  if (ended_) return *ended_;
  return fail(std::move(error));
}

std::uint64_t FollowEngine::left_to(std::uint64_t at, std::uint64_t now) { return at > now ? at - now : 0; }

std::uint64_t FollowEngine::left_to(std::uint64_t at) const { return left_to(at, clock_->now_ns()); }

[[gnu::hot]] bool FollowEngine::stopped() const { return settings_.stop && settings_.stop->load(std::memory_order_relaxed); }

[[gnu::hot]] bool FollowEngine::timed_out() const { return deadline_ && clock_->now_ns() >= *deadline_; }

Status FollowEngine::lost(FollowHooks& hooks, std::uint64_t first, std::uint64_t end) {
  if (first >= end) return {};
  if (settings_.fail_on_gap) {
    done_ = true;
    return fail(retention_gap_error(first, end));
  }
  hooks.on_lost(first, end);
  return {};
}

[[gnu::hot]] Result<FollowEvent> FollowEngine::next(FollowHooks& hooks) {
  const std::uint64_t end = saturating_add(newest_at_start_, 1);
  for (;;) {
    if (ended_) return *ended_;
    if (done_ || stopped() || (settings_.finite && next_ > newest_at_start_)) return FollowEvent::End;
    if (timed_out()) return FollowEvent::TimedOut;

    auto step = source_->step(frame_);
    if (!step) return end_or_fail(std::move(step.error()));

    if (*step == CursorStepKind::Idle) {
      if (settings_.finite) {
        if (next_ != 0) {
          if (auto l = lost(hooks, next_, end); !l) return fail(std::move(l.error()));
        }
        return FollowEvent::End;
      }
      if (auto ready = hooks.before_wait(); !ready) return fail(std::move(ready.error()));
      // One reading of the clock serves the identity check and the nap.
      const std::uint64_t now = clock_->now_ns();
      if (auto there = source_->check_idle(now); !there) return fail(std::move(there.error()));
      const std::uint64_t nap = deadline_ ? std::min(backoff_, left_to(*deadline_, now)) : backoff_;
      if (nap > 0) clock_->sleep_ns(nap);
      backoff_ = std::min(backoff_ * 2, settings_.max_backoff_ns);
      continue;
    }

    if (*step == CursorStepKind::Resync) {
      auto range = source_->resync();
      if (!range) return end_or_fail(std::move(range.error()));
      if (next_ == 0) continue;
      std::uint64_t target = range->empty() ? saturating_add(range->newest, 1) : range->oldest;
      if (settings_.finite) target = std::min(target, end);
      if (auto l = lost(hooks, next_, target); !l) return fail(std::move(l.error()));
      next_ = std::max(next_, target);
      if (next_ > range->oldest) source_->skip_to(next_);
      continue;
    }

    if (frame_.seq < next_) continue;
    backoff_ = settings_.first_backoff_ns;
    if (settings_.finite && frame_.seq > newest_at_start_) {
      if (auto l = lost(hooks, next_, end); !l) return fail(std::move(l.error()));
      return FollowEvent::End;
    }
    if (next_ != 0) {
      if (auto l = lost(hooks, next_, frame_.seq); !l) return fail(std::move(l.error()));
    }
    next_ = saturating_add(frame_.seq, 1);
    return FollowEvent::Message;
  }
}

Result<FollowEvent> FollowEngine::pace() {
  if (!pace_ || !delivered_before_) return FollowEvent::Message;
  const double gap = frame_.time > previous_time_ ? static_cast<double>(frame_.time - previous_time_) : 0.0;
  const double scaled = gap / *settings_.replay;
  std::uint64_t delay = 0;
  if (scaled >= 18446744073709551616.0) {
    delay = kMaxU64;
  } else if (scaled > 0) {
    delay = static_cast<std::uint64_t>(scaled);
  }
  const std::uint64_t now = clock_->now_ns();
  if (delay > kMaxU64 - now) return fail(Error(ErrorKind::Usage).with_message("replay delay is too large"));
  const std::uint64_t target = now + delay;
  for (;;) {
    if (stopped()) return FollowEvent::End;
    if (timed_out()) return FollowEvent::TimedOut;
    const std::uint64_t left = left_to(target);
    if (left == 0) return FollowEvent::Message;
    std::uint64_t slice = std::min(left, kReplaySliceNs);
    if (deadline_) slice = std::min(slice, left_to(*deadline_));
    clock_->sleep_ns(slice);
  }
}

void FollowEngine::delivered() {
  previous_time_ = frame_.time;
  if (settings_.timeout_rearms) arm_deadline();
  delivered_before_ = true;
}

}  // namespace tarnwick::core
