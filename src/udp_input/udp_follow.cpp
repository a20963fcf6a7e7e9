/*
 * Streams one pool to one UDP follower on a blocking thread: a follow engine reads the frames, and
 * each goes out as a Data datagram or, failing that, as a Skip for its sequence number. The worker
 * works out a start sequence from the selection, announces it with Progress and loops until the
 * lease lapses, an error occurs or a finite selection runs out. It is also the engine's hook
 * object, so loss reports and waits re-enter it during engine.next and leave their outcome in
 * lapsed_ and pending_failure_ for the loop. Cancellation and renewals reach it through the shared
 * UdpSubscription.
 */
#include "udp_input/udp_follow.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>

#include "core/follow.hpp"
#include "core/pool.hpp"
#include "platform/clock.hpp"

namespace tarnwick::udp_input {
using core::CursorStepKind;
using core::Error;
using core::ErrorKind;
using core::FollowEngine;
using core::FollowEvent;
using core::FollowHooks;
using core::FollowSettings;
using core::FollowSource;
using core::FrameView;
using core::Pool;
using core::PoolFollowSource;
using core::PoolTarget;
using core::Result;
using core::SeqRange;
using core::Status;
using core::check_pool_identity;
using core::choose_start_seq;
using core::error_kind_name;
using core::fail;

using api::LocalClient;

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// 50 ms: caps the engine's backoff, and is the pause between lease checks once a finite selection
// is complete.
constexpr std::uint64_t kPollNs = 50'000'000;
constexpr std::uint64_t kSearchNs = 5'000'000'000;
constexpr std::uint64_t kYieldEvery = 32;

Error history_gone() {
  return Error(ErrorKind::RetentionGap).with_message("selected UDP history is no longer retained");
}

// Saturates instead of wrapping, so the highest sequence never turns into 0.
std::uint64_t plus_one(std::uint64_t seq) { return seq == kMaxU64 ? seq : seq + 1; }

// The pool's source, remembering the range it was opened on.
class RecordingSource final : public FollowSource {
 public:
  explicit RecordingSource(const Pool& pool) : inner_(pool, true) {}
  Result<SeqRange> open(bool from_oldest) override {
    auto range = inner_.open(from_oldest);
    if (range) opened = *range;
    return range;
  }
  Result<CursorStepKind> step(FrameView& frame) override { return inner_.step(frame); }
  Result<SeqRange> resync() override { return inner_.resync(); }
  void skip_to(std::uint64_t seq) override { inner_.skip_to(seq); }
  Status check_idle(std::uint64_t now_ns) override { return inner_.check_idle(now_ns); }
  void limit_lock_waits(const platform::LockWait& wait) override { inner_.limit_lock_waits(wait); }
  void read_singly() override { inner_.read_singly(); }

  // Set by open alone, not by resync: it fixes the line between history and new messages, and the
  // end of a finite selection.
  std::optional<SeqRange> opened;

 private:
  PoolFollowSource inner_;
};

// One follower's stream: the sink of the follow engine over its pool.
class Worker final : public FollowHooks {
 public:
  Worker(const platform::UdpSendHandle& send, const SubscriptionKey& key, UdpSubscription& subscription)
      : send_(send), key_(key), sub_(subscription), live_(subscription.selection().live) {}

  Status run(const LocalClient& client);

  // `end` is exclusive while a Skip names its last sequence: a loss of 5 up to 9 sends Skip 5..8,
  // or 5..7 when end_seq is 7, and next_seq becomes 9. Called by the engine and by run itself when
  // it sees a gap.
  void on_lost(std::uint64_t first, std::uint64_t end) override {
    // No start is chosen yet, and the first matching message may be among the lost ones, so the
    // search fails rather than start too late.
    if (searching_) {
      pending_failure_ = history_gone();
      return;
    }
    progress_.retention_gap = true;
    std::uint64_t last = end - 1;
    if (progress_.end_seq) last = std::min(last, *progress_.end_seq);
    send_skip(api::UdpSkip{first, last, api::UdpSkipReason::Retention});
    progress_.next_seq = std::max(progress_.next_seq, end);
    // A finite selection with a hole cannot be completed; a live one carries on after the Skip.
    if (!live_) pending_failure_ = history_gone();
  }

  // The engine calls this before it waits. A wait during a search means the history held no match,
  // so the stream starts after newest_. The error for a lapsed lease only serves to leave
  // engine.next; lapsed_ tells run to end without an error.
  Status before_wait() override {
    if (searching_) finish_search(plus_one(newest_));
    if (!udp_lease_alive(sub_)) {
      lapsed_ = true;
      return fail(ErrorKind::Internal, "UDP lease lapsed");
    }
    if (sub_.take_renewed()) send_progress();
    return {};
  }

 private:
  void send_progress() {
    if (auto datagram = api::encode_udp_progress(key_.id, progress_)) send_udp_datagram(send_, key_, *datagram);
  }
  void send_skip(const api::UdpSkip& skip) {
    if (auto datagram = api::encode_udp_skip(key_.id, skip)) send_udp_datagram(send_, key_, *datagram);
  }
  // Sends the first Progress of a Since selection, which run holds back until the start is known.
  void finish_search(std::uint64_t start_seq) {
    searching_ = false;
    progress_.start_seq = start_seq;
    progress_.next_seq = start_seq;
    send_progress();
  }
  Status deliver(const FrameView& frame);
  Status complete(const Pool& pool);

  const platform::UdpSendHandle& send_;
  const SubscriptionKey& key_;
  UdpSubscription& sub_;
  const bool live_;
  // Sent whole in each Progress; its next_seq also decides in run which frames are stale and where
  // a gap begins.
  api::UdpProgress progress_;
  std::uint64_t newest_ = 0;
  bool searching_ = false;
  bool lapsed_ = false;
  // on_lost returns nothing, so its failure is parked here and must be checked after each call
  // that can reach it.
  std::optional<Error> pending_failure_;
  std::uint64_t delivered_ = 0;
};

Status Worker::run(const LocalClient& client) {
  const api::UdpSelection& selection = sub_.selection();
  auto pool = client.open_pool(PoolTarget::name(selection.pool));
  if (!pool) return std::unexpected(std::move(pool.error()));
  const api::UdpStart start = selection.start;
  if (start.kind == api::UdpStartKind::Sequence && start.value == 0)
    return fail(ErrorKind::Usage, "sequence must be positive");

  FollowSettings settings;
  // Since has no sequence to give the engine; it asks for history, and the loop below compares the
  // frames' times.
  switch (start.kind) {
    case api::UdpStartKind::New: break;
    case api::UdpStartKind::Last: settings.tail = start.value; break;
    case api::UdpStartKind::Since: settings.history = true; break;
    case api::UdpStartKind::Sequence: settings.from_seq = start.value; break;
  }
  settings.finite = !live_;
  // The engine shares the subscription's cancel flag, so cancel() also stops it from inside.
  settings.stop = sub_.cancelled_flag();
  settings.max_backoff_ns = kPollNs;

  RecordingSource source(*pool);
  FollowEngine engine(source, settings, platform::system_clock());
  if (auto s = engine.start(); !s) return s;
  if (!source.opened) return {};  // a lock wait cut short by the stop flag
  const SeqRange range = *source.opened;
  // No sequence could follow this one, and plus_one would return an old message as the start.
  if (range.newest == kMaxU64) return fail(ErrorKind::Corrupt, "pool sequence exhausted");
  newest_ = range.newest;

  // New, Since and Last with 0 begin after the newest message: newest 40 gives 41. For Since this
  // is provisional until finish_search.
  std::uint64_t start_seq = plus_one(range.newest);
  if (start.kind == api::UdpStartKind::Last && start.value > 0) {
    start_seq = std::max<std::uint64_t>(choose_start_seq(range.oldest, range.newest, false, start.value), 1);
  } else if (start.kind == api::UdpStartKind::Sequence) {
    start_seq = start.value;
  }
  progress_.start_seq = start_seq;
  progress_.next_seq = start_seq;
  // A finite selection ends at the newest message seen at open, whatever is appended later.
  if (!live_) progress_.end_seq = range.newest;
  progress_.lease_ms = kLeaseMs;

  searching_ = start.kind == api::UdpStartKind::Since;
  const std::uint64_t search_deadline = platform::monotonic_now_ns() + kSearchNs;
  if (auto s = check_pool_identity(*pool); !s) return s;
  if (!searching_) send_progress();

  for (;;) {
    if (!udp_lease_alive(sub_)) return {};
    if (!searching_ && sub_.take_renewed()) send_progress();
    auto event = engine.next(*this);
    // Tested before `event`, because a lapse also arrives as an error from engine.next and would
    // otherwise be returned as one.
    if (lapsed_) return {};
    if (pending_failure_) return std::unexpected(std::move(*pending_failure_));
    if (!event) return std::unexpected(std::move(event.error()));
    // Without a message the engine was stopped or a finite selection ran out; the lease check
    // tells a cancel from a real end.
    if (*event != FollowEvent::Message) {
      if (!udp_lease_alive(sub_)) return {};
      if (searching_) finish_search(plus_one(newest_));
      if (live_) return {};
      return complete(*pool);
    }
    const FrameView& frame = engine.frame();
    engine.delivered();
    if (searching_) {
      // Frames passed over send nothing, so the lease and the five-second limit are checked on
      // each of them.
      if (!udp_lease_alive(sub_) || platform::monotonic_now_ns() > search_deadline)
        return fail(ErrorKind::Io, "UDP history selection timed out");
      // With newest_ 50, frame 51 means nothing in the history matched and the stream starts at
      // 51; a frame 20 that is the first recent enough starts it at 20. Either way the frame falls
      // through and is delivered.
      if (frame.seq > newest_) {
        finish_search(plus_one(newest_));
      } else if (frame.time >= start.value) {
        finish_search(frame.seq);
      } else {
        continue;
      }
    }
    // With next_seq 8, frame 7 is dropped, while frame 10 first reports 8..9 as lost and is then
    // sent.
    if (frame.seq < progress_.next_seq) continue;
    if (frame.seq > progress_.next_seq) {
      // Lost between what the engine owed and this message, as it saw it.
      on_lost(progress_.next_seq, frame.seq);
      if (pending_failure_) return std::unexpected(std::move(*pending_failure_));
    }
    if (auto s = deliver(frame); !s) return s;
  }
}

// A frame that does not fit or meets a full send buffer is replaced by a Skip and not retried, so
// a slow socket costs messages instead of stalling the stream. next_seq advances in these cases
// too; another send error ends the worker.
Status Worker::deliver(const FrameView& frame) {
  auto datagram = api::encode_udp_data(key_.id, frame.seq, frame.time, frame.payload);
  if (!datagram) {
    send_skip(api::UdpSkip{frame.seq, frame.seq, api::UdpSkipReason::Oversized});
  } else if (const int err = send_udp_datagram(send_, key_, *datagram); err == EAGAIN || err == EWOULDBLOCK) {
    send_skip(api::UdpSkip{frame.seq, frame.seq, api::UdpSkipReason::Pressure});
  } else if (err != 0) {
    return std::unexpected(Error(ErrorKind::Io).with_message("UDP data send failed").with_io_source(err));
  }
  progress_.next_seq = plus_one(frame.seq);
  if (++delivered_ % kYieldEvery == 0) std::this_thread::yield();
  return {};
}

// A finite selection is complete: the terminal Progress, then only answers
// to renewals until the lease ends.
Status Worker::complete(const Pool& pool) {
  progress_.terminal = true;
  send_progress();
  while (udp_lease_alive(sub_)) {
    // The engine no longer runs here, so this loop checks the pool itself.
    if (auto s = check_pool_identity(pool); !s) return s;
    if (sub_.take_renewed()) send_progress();
    platform::sleep_ns(kPollNs);
  }
  return {};
}

}  // namespace

bool udp_lease_alive(const UdpSubscription& subscription) {
  return !subscription.cancelled() && platform::monotonic_now_ns() < subscription.lease_deadline_ns();
}

int send_udp_datagram(const platform::UdpSendHandle& send, const SubscriptionKey& key,
                      std::span<const std::uint8_t> datagram) {
  return send.send_to(datagram, key.peer.data(), static_cast<socklen_t>(key.peer.size()));
}

void send_udp_failure(const platform::UdpSendHandle& send, const SubscriptionKey& key, const Error& error) {
  api::UdpFailure failure{std::string(error_kind_name(error.kind())),
                            error.message().value_or(std::string("UDP stream failed"))};
  if (auto datagram = api::encode_udp_failure(key.id, failure)) send_udp_datagram(send, key, *datagram);
}

SubscriptionKey run_udp_follow_worker(std::shared_ptr<const platform::UdpSendHandle> send, LocalClient client,
                                      SubscriptionKey key, std::shared_ptr<UdpSubscription> subscription) {
  {
    // The worker refers to `key`, so this block ends it before the key is returned.
    Worker worker(*send, key, *subscription);
    Status outcome = worker.run(client);
    // A follower that closed or let its lease lapse is sent no Failure.
    if (!outcome && udp_lease_alive(*subscription)) send_udp_failure(*send, key, outcome.error());
  }
  return key;
}

}  // namespace tarnwick::udp_input
