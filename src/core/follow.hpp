// The one loop that reads a pool in sequence order and waits for more: where
// it starts, how it steps, what it counts as lost, how it backs off while
// idle and how it paces a replay. Its readers (the follow command, tails)
// only choose and print the messages it hands them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/cursor.hpp"
#include "core/error.hpp"
#include "core/pool.hpp"
#include "platform/clock.hpp"

namespace tarnwick::core {

// The retained range of a pool; `oldest` 0 means none is retained.
struct SeqRange {
  std::uint64_t oldest = 0;
  std::uint64_t newest = 0;
  bool empty() const { return oldest == 0; }
};

// Where the messages come from, one step at a time.
class FollowSource {
 public:
  virtual ~FollowSource() = default;
  // The range retained now; `from_oldest` places the source at the oldest
  // retained message, otherwise after the newest.
  virtual Result<SeqRange> open(bool from_oldest) = 0;
  // The next message in `frame` (valid until the next step), or Idle, or
  // Resync when the source lost its place.
  virtual Result<CursorStepKind> step(FrameView& frame) = 0;
  // After a Resync: the range retained now, the source placed at its oldest.
  virtual Result<SeqRange> resync() = 0;
  // After open or resync from the oldest: the messages below `seq` are not
  // wanted, so a source that can place itself past them cheaply may.
  virtual void skip_to(std::uint64_t /*seq*/) {}
  // Before each idle wait, at monotonic time `now_ns`: the moment to find
  // that the source went away.
  virtual Status check_idle(std::uint64_t /*now_ns*/) { return {}; }
  // How long the calls from now on may wait for a lock; a wait cut short
  // fails as lock_wait_end tells.
  virtual void limit_lock_waits(const platform::LockWait& /*wait*/) {}
  // The reader holds each message back until its time: one message per
  // step then, so that what the ring overwrites meanwhile is found lost
  // instead of shown from a copy taken earlier.
  virtual void read_singly() {}
};

// A source over an open local pool, which must outlive it. Batched, a
// backlog is copied out of the ring many frames per snapshot lock; single,
// every step takes the lock once. Lock wait deadlines are on the monotonic
// clock.
class PoolFollowSource final : public FollowSource {
 public:
  PoolFollowSource(const Pool& pool, bool batched) : pool_(&pool), batched_(batched) {}
  Result<SeqRange> open(bool from_oldest) override;
  Result<CursorStepKind> step(FrameView& frame) override;
  Result<SeqRange> resync() override;
  void skip_to(std::uint64_t seq) override;
  Status check_idle(std::uint64_t now_ns) override;
  void limit_lock_waits(const platform::LockWait& wait) override { wait_ = wait; }
  void read_singly() override { batched_ = false; }
  // How often a waiting reader looks at the pool's path (a system call);
  // 50 ms unless set.
  void check_identity_every(std::uint64_t ns) { identity_check_ns_ = ns; }

 private:
  const Pool* pool_;
  bool batched_;
  platform::LockWait wait_;
  Cursor cursor_;
  // The header the cursor was placed from.
  PoolHeader placed_from_;
  std::uint64_t next_identity_check_ = 0;
  std::uint64_t identity_check_ns_ = 50'000'000;
  FrameBatch batch_;
  std::size_t batch_next_ = 0;
  // Whether the last step found nothing, and the newest seq it saw then.
  bool idle_ = false;
  std::uint64_t idle_newest_ = 0;
};

struct FollowSettings {
  // Where to start: the oldest retained message with `history`, else the
  // last `tail` retained ones, else only what is appended later. A non-zero
  // `from_seq` starts from the oldest, skipping what lies before it.
  bool history = false;
  std::uint64_t tail = 0;
  std::optional<std::uint64_t> from_seq;
  // Ends once the messages retained at the start are read.
  bool finite = false;
  // A factor above 0 shows the messages spaced by their stored times divided by it.
  std::optional<double> replay;
  // Ends the loop this long after the start, or with `timeout_rearms` after
  // the last delivered message.
  std::optional<std::uint64_t> timeout_ns;
  bool timeout_rearms = true;
  std::shared_ptr<const std::atomic<bool>> stop;
  // A lost range fails with RetentionGap instead of being reported.
  bool fail_on_gap = false;
  // Idle waits double from the first to the longest.
  std::uint64_t first_backoff_ns = 1'000'000;
  std::uint64_t max_backoff_ns = 50'000'000;
};

// What the engine tells the reader it serves.
class FollowHooks {
 public:
  virtual ~FollowHooks() = default;
  // Messages [first, end) were lost to the ring before they could be read.
  virtual void on_lost(std::uint64_t first, std::uint64_t end) = 0;
  // The loop is about to wait for more: the moment to write what is pending.
  virtual Status before_wait() = 0;
};

enum class FollowEvent : std::uint8_t { Message, End, TimedOut };

// How a lock wait that the deadline or the stop flag cut short ends a loop;
// nothing for any other error.
std::optional<FollowEvent> lock_wait_event(const Error& error);

// RetentionGap for the messages [first, end) a reader lost.
Error retention_gap_error(std::uint64_t first, std::uint64_t end);

// First sequence number to deliver; `oldest` 0 means an empty pool.
std::uint64_t choose_start_seq(std::uint64_t oldest, std::uint64_t newest, bool history, std::uint64_t tail);

class FollowEngine {
 public:
  FollowEngine(FollowSource& source, FollowSettings settings, platform::Clock& clock);

  // Places the source and arms the timeout; the first call to make.
  Status start();
  // Steps to the next message in order (then in frame()), or to the end.
  Result<FollowEvent> next(FollowHooks& hooks);
  const FrameView& frame() const { return frame_; }
  // With replay, waits until frame() is due: Message when it is, End or
  // TimedOut when the loop must stop first.
  Result<FollowEvent> pace();
  // The reader has shown frame().
  void delivered();
  // Whether the stop flag is raised, or the timeout has passed; a lock wait
  // ends on either.
  bool stopped() const;
  bool timed_out() const;
  bool paced() const { return pace_; }
  // When the timeout falls due (monotonic nanoseconds), if there is one.
  const std::optional<std::uint64_t>& deadline() const { return deadline_; }
  // Whether a lost range has ended the loop (with fail_on_gap).
  bool ended_by_gap() const { return done_; }

 private:
  Status lost(FollowHooks& hooks, std::uint64_t first, std::uint64_t end);
  // A source failure, unless it is a lock wait that the deadline or the
  // stop flag cut short: that ends the loop as they do.
  Result<FollowEvent> end_or_fail(Error error);
  void arm_deadline();
  std::uint64_t left_to(std::uint64_t at) const;
  static std::uint64_t left_to(std::uint64_t at, std::uint64_t now);

  FollowSource* source_;
  FollowSettings settings_;
  platform::Clock* clock_;
  FrameView frame_;
  // The next sequence number owed; 0 owes nothing in particular yet.
  std::uint64_t next_ = 0;
  std::uint64_t newest_at_start_ = 0;
  std::optional<std::uint64_t> deadline_;  // monotonic
  std::uint64_t backoff_ = 0;
  std::uint64_t previous_time_ = 0;
  bool delivered_before_ = false;
  bool pace_ = false;
  bool done_ = false;
  // How a cut-short lock wait ended the loop.
  std::optional<FollowEvent> ended_;
};

}  // namespace tarnwick::core
