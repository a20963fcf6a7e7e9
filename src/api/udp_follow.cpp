/*
 * Opens a follow by sending a Subscribe, answering the server's challenge with its cookie, and
 * then turns the datagrams that arrive into queued events. Both the start loop and the event loop
 * receive into one buffer, drop datagrams with another id, and pass the rest to the tracker, which
 * compares sequence numbers with the next one expected and queues data, gaps and progress. The
 * event loop hands out queued events before it looks at the clock or the socket. Renewals and the
 * liveness check happen only inside that call, so a caller has to keep calling it for the follow
 * to stay alive.
 */
#include "api/udp_follow.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "api/udp_build.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::Status;
using core::error_kind_from_name;

namespace {

// Doubles as the ceiling of the additions below and as the time that is never reached.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxLeaseMs = 30000;

// Compares before adding, so the sum cannot wrap to a small number and make a far deadline look
// past. With b = 10, an a above kMaxU64 - 10 gives kMaxU64.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }
// The last sequence number stays where it is; wrapping to 0 would make old numbers look new again.
std::uint64_t plus_one(std::uint64_t v) { return v == kMaxU64 ? v : v + 1; }
// A negative duration counts as zero; cast directly it would become an enormous wait.
std::uint64_t ns_of(std::chrono::nanoseconds d) { return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

Error corrupt_follow(std::string_view message) { return Error(ErrorKind::Corrupt).with_message(message); }

// A Failure datagram as the error it reports.
Error failure_error(std::span<const std::uint8_t> body) {
  // This gives an error in each case: a body that cannot be read or a kind name that is not known
  // becomes Corrupt, otherwise the server's own kind and message are passed on.
  auto failure = decode_udp_failure(body);
  if (!failure) return corrupt_follow("UDP server sent invalid error");
  auto kind = error_kind_from_name(failure->kind);
  if (!kind) return corrupt_follow("UDP server sent an unknown error kind");
  return Error(*kind).with_message(failure->message);
}

// These codes mean only that no datagram came this time: a timeout, an empty nonblocking socket or
// an interrupted call. The loops then go round and read the clock again.
bool quiet_receive_error(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT || code == EINTR; }

}  // namespace

// ---- sequence bookkeeping ----------------------------------------------------

void UdpFollowTracker::queue_gap(std::uint64_t first, std::uint64_t last, UdpSkipReason reason) {
  // Before the stream has begun, holes are merged so that a flood of them
  // cannot grow the queue without bound.
  if (!started_ && !events_.empty()) {
    // Only the newest event may be widened, since changing an earlier one would put the ranges out
    // of order. A Data or Progress at the tail therefore starts a new range.
    if (auto* queued = std::get_if<UdpSkipEvent>(&events_.back())) {
      // True for ranges that overlap or are next to each other. Queued 5..9 and new 10..12 touch
      // and become 5..12, while 5..9 and 12..14 do not, as 11 lies between them.
      const bool touches = first <= plus_one(queued->last) && plus_one(last) >= queued->first;
      // From 64 queued events on, ranges that do not touch are joined too: 5..9 and 20..22 become
      // 5..22, which also covers numbers that neither range named.
      if (touches || events_.size() >= 64) {
        queued->first = std::min(queued->first, first);
        queued->last = std::max(queued->last, last);
        // A joined range keeps its reason only when both parts gave the same one and nothing
        // between them was swallowed.
        if (!touches || queued->reason != reason) queued->reason = UdpSkipReason::Unknown;
        return;
      }
    }
  }
  events_.emplace_back(UdpSkipEvent{reason, first, last});
}

// Checks the report against itself, then against the start and end given earlier, and only then
// moves the expected number. A next_seq ahead of the count means that messages before it were
// missed.
Status UdpFollowTracker::apply_progress(const UdpProgress& p) {
  const bool live = selection_.live;
  // A live follow must have no end and a history follow must have one. A terminal report needs its
  // end to lie before next_seq: end 10 with next 11 passes, end 10 with next 10 is refused. So a
  // live follow cannot be ended by a terminal report.
  if (p.start_seq == 0 || p.next_seq < p.start_seq || p.end_seq.has_value() == live ||
      (p.terminal && !(p.end_seq && *p.end_seq < p.next_seq)) || p.lease_ms < 1 || p.lease_ms > kMaxLeaseMs) {
    return fail(corrupt_follow("UDP progress sequence range is invalid"));
  }
  // An empty end_seq_ is a real answer for a live follow, so a separate flag tells it from no
  // answer yet.
  if (!end_set_) {
    end_set_ = true;
    end_seq_ = p.end_seq;
  } else if (end_seq_ != p.end_seq) {
    return fail(corrupt_follow("UDP server changed the follow end sequence"));
  }
  if (start_seq_) {
    if (*start_seq_ != p.start_seq) return fail(corrupt_follow("UDP server changed the follow start sequence"));
  } else {
    start_seq_ = p.start_seq;
    // Data or a Skip can arrive before the first Progress, when the start is still unknown. With
    // start 5 and first seen 8, the range 5..7 is put in front of what is still queued, which
    // queue_gap cannot do because it works at the tail.
    if (first_seen_ && *first_seen_ > p.start_seq) {
      events_.emplace_front(UdpSkipEvent{UdpSkipReason::Unknown, p.start_seq, *first_seen_ - 1});
    }
    // Had a Data or Skip come first, it would have set the count already. From here on
    // next_expected_ holds a value, which the comparisons below rely on.
    if (!next_expected_) next_expected_ = p.start_seq;
  }
  // An overtaken report brings no news and is dropped, unless it is terminal, because that one
  // still has to end the follow.
  if (p.next_seq < *next_expected_) {
    if (!p.terminal) return {};
  } else if (p.next_seq > *next_expected_) {
    // With 5 expected and a next_seq of 9, the range 5..8 is queued ahead of the progress event,
    // so the reader learns of the hole first.
    queue_gap(*next_expected_, p.next_seq - 1, p.retention_gap ? UdpSkipReason::Retention : UdpSkipReason::Unknown);
    next_expected_ = p.next_seq;
  }
  events_.emplace_back(UdpProgressEvent{p.terminal, p.retention_gap, p.start_seq, p.next_seq, p.end_seq});
  // Queued events can still be popped after this; the flag only stops the wait for more.
  if (p.terminal) finished_ = true;
  return {};
}

// The payload is checked before any count changes, so a corrupt packet leaves the sequence state
// as it was.
Status UdpFollowTracker::apply_data(std::uint64_t seq, std::uint64_t time_ns, std::span<const std::uint8_t> payload) {
  if (payload.empty()) return fail(corrupt_follow("UDP data packet has no Lite3 payload"));
  if (auto valid = validate_message_payload_bytes(payload); !valid) {
    return fail(corrupt_follow("UDP data packet contains invalid Lite3").with_error_source(std::move(valid.error())));
  }
  // Repeated or late packets are dropped here. Their numbers were delivered already or reported as
  // a gap.
  if (next_expected_ && seq < *next_expected_) return {};
  // Kept for apply_progress, which needs it to report what lay between the stream's start and this
  // number.
  if (!first_seen_) first_seen_ = seq;
  if (next_expected_ && seq > *next_expected_) queue_gap(*next_expected_, seq - 1, UdpSkipReason::Unknown);
  next_expected_ = plus_one(seq);
  // A message older than the requested time is left out without an event. The count has moved past
  // it by now, so the next message does not report it as a gap.
  if (selection_.start.kind == UdpStartKind::Since && time_ns < selection_.start.value) return {};
  // The bytes are copied because the span points into the receive buffer, which the next datagram
  // overwrites.
  events_.emplace_back(UdpDataEvent{std::vector<std::uint8_t>(payload.begin(), payload.end()), seq, time_ns});
  return {};
}

// Cuts off the part already counted and reports anything missing before the range. With 10
// expected, a skip of 8..12 is queued as 10..12, and a skip of 13..15 is queued after an Unknown
// gap of 10..12.
Status UdpFollowTracker::apply_skip(const UdpSkip& skip) {
  if (skip.last < skip.first) return fail(corrupt_follow("UDP skip range is invalid"));
  std::uint64_t first = skip.first;
  if (!first_seen_) first_seen_ = first;
  if (next_expected_) {
    const std::uint64_t expected = *next_expected_;
    // The whole range lies behind the count, so it adds nothing.
    if (skip.last < expected) return {};
    if (expected < first) queue_gap(expected, first - 1, UdpSkipReason::Unknown);
    first = std::max(first, expected);
  }
  queue_gap(first, skip.last, skip.reason);
  next_expected_ = plus_one(skip.last);
  return {};
}

std::optional<UdpFollowEvent> UdpFollowTracker::pop() {
  if (events_.empty()) return std::nullopt;
  // Moved out before pop_front, which destroys the element.
  UdpFollowEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// ---- the follow -------------------------------------------------------------

UdpFollow::~UdpFollow() { close_udp_follow(*this); }

// Nothing stands for both a quiet socket and a datagram of unusable size, so callers just wait
// again. Other socket errors end the call with Io.
Result<UdpFollow::Received> UdpFollow::receive() {
  auto n = socket_.receive(buffer_);
  if (!n) {
    if (quiet_receive_error(n.error())) return Received::Nothing;
    return fail(Error(ErrorKind::Io).with_message("UDP follow receive failed").with_io_source(n.error()));
  }
  if (*n > kMaxUdpDatagram || *n < kUdpHeaderSize) return Received::Nothing;
  // The buffer keeps its full size; this length marks the part that belongs to the latest
  // datagram, until the next receive.
  received_ = *n;
  return Received::Datagram;
}

Status UdpFollow::send_request(std::span<const std::uint8_t> datagram) const {
  auto sent = socket_.send(datagram);
  if (!sent) return fail(Error(ErrorKind::Io).with_message("UDP follow request failed").with_io_source(sent.error()));
  // A datagram has to go out whole, so the remainder is not sent afterwards as on a stream socket.
  if (*sent != datagram.size()) {
    return fail(Error(ErrorKind::Io).with_message("UDP follow request sent only part of a datagram"));
  }
  return {};
}

// Returns true even when the tracker drops the datagram as old, so a late packet still counts as a
// sign of life. A body that cannot be decoded is an error and is not passed over.
Result<bool> UdpFollow::apply_stream_datagram(const UdpHeader& header, std::span<const std::uint8_t> datagram) {
  const auto body = datagram.subspan(kUdpHeaderSize);
  switch (header.kind) {
    case UdpKind::Progress: {
      auto progress = decode_udp_progress(body);
      if (!progress) return fail(corrupt_follow("UDP server sent invalid UDP progress"));
      if (auto applied = tracker_.apply_progress(*progress); !applied) return fail(std::move(applied.error()));
      return true;
    }
    case UdpKind::Skip: {
      auto skip = decode_udp_skip(body);
      if (!skip) return fail(corrupt_follow("UDP server sent invalid UDP skip"));
      if (auto applied = tracker_.apply_skip(*skip); !applied) return fail(std::move(applied.error()));
      return true;
    }
    case UdpKind::Data: {
      if (datagram.size() <= kUdpDataHeaderSize) return fail(corrupt_follow("UDP data packet has no Lite3 payload"));
      // Takes the whole datagram and not the body, since the sequence number and time follow the
      // header directly.
      auto data = decode_udp_data(datagram);
      if (!data) return fail(corrupt_follow("UDP data packet has no Lite3 payload"));
      if (auto applied = tracker_.apply_data(data->seq, data->time_ns, data->message); !applied) {
        return fail(std::move(applied.error()));
      }
      return true;
    }
    case UdpKind::Failure:
      return fail(failure_error(body));
    // A repeated Challenge ends up here; the callers ignore it and do not move the liveness clock.
    default:
      return false;
  }
}

Result<std::unique_ptr<UdpFollow>> start_udp_follow(const UdpPool& pool, UdpStart start, bool live,
                                                    const UdpFollowSettings& settings) {
  UdpSelection selection{pool.name, start, live};
  std::unique_ptr<UdpFollow> follow(new UdpFollow(selection, settings));
  UdpFollow& f = *follow;
  // Nothing to close until the socket is open.
  f.closed_ = true;
  // Later datagrams are matched to this follow by the id alone, so it is drawn afresh for each
  // start.
  if (int rc = platform::fill_random(f.id_); rc != 0) {
    return fail(Error(ErrorKind::Io).with_message("failed to open UDP follow socket").with_io_source(rc));
  }
  auto socket = open_udp_socket(pool.client->address);
  if (!socket) {
    return fail(Error(ErrorKind::Io).with_message("failed to open UDP follow socket").with_io_source(socket.error()));
  }
  f.socket_ = std::move(*socket);
  // From now on the destructor has a socket to close and a server to tell.
  f.closed_ = false;
  f.buffer_.resize(kUdpReceiveBuffer);

  // Any failure from here on closes the follow (one Close to the server) as
  // the unique_ptr goes.
  std::uint64_t now = platform::monotonic_now_ns();
  f.last_heard_ns_ = now;
  f.next_renewal_ns_ = saturating_add(now, ns_of(settings.renewal));
  const std::uint64_t startup_deadline = saturating_add(now, ns_of(settings.startup));
  // The first request carries no cookie; the server answers it with a challenge or begins the
  // stream.
  auto request = build_udp_subscribe(f.id_, UdpSubscribe{selection, std::nullopt});
  if (!request) return fail(std::move(request.error()));
  if (auto sent = f.send_request(*request); !sent) return fail(std::move(sent.error()));
  std::uint64_t resend_at = saturating_add(platform::monotonic_now_ns(), ns_of(settings.resend));

  // A start that may be given up is looked at every 50 ms.
  constexpr std::uint64_t kStopCheckNs = 50'000'000;
  for (;;) {
    now = platform::monotonic_now_ns();
    if (settings.stop && settings.stop->load()) {
      return fail(Error(ErrorKind::Io).with_message("UDP follow start was stopped"));
    }
    if (now >= startup_deadline) {
      return fail(Error(ErrorKind::Io)
                      .with_message("UDP follow did not start before the startup deadline")
                      .with_hint("The server may support UDP input only; enable UDP follow on the server."));
    }
    // The variable holds the newest request, so before the challenge the plain one is repeated and
    // afterwards the one with the cookie.
    if (now >= resend_at) {
      if (auto sent = f.send_request(*request); !sent) return fail(std::move(sent.error()));
      resend_at = saturating_add(now, ns_of(settings.resend));
    }
    // Sleeps until the nearest thing to do, so neither a resend nor the deadline is overslept.
    std::uint64_t until = std::min(startup_deadline, resend_at);
    if (settings.stop) until = std::min(until, saturating_add(now, kStopCheckNs));
    // Asks for at least 1 ns, so a time that is already due does not turn into a timeout of zero.
    if (int rc = f.socket_.set_receive_timeout(until > now ? until - now : 1); rc != 0) {
      return fail(Error(ErrorKind::Io).with_message("failed to set UDP receive timeout").with_io_source(rc));
    }
    auto got = f.receive();
    if (!got) return fail(std::move(got.error()));
    if (*got == UdpFollow::Received::Nothing) continue;
    const std::span<const std::uint8_t> datagram(f.buffer_.data(), f.received_);
    auto header = decode_udp_header(datagram);
    if (!header || header->id != f.id_) continue;
    if (header->kind == UdpKind::Challenge) {
      // Each resent request may draw its own challenge. The first cookie is kept and later ones
      // are ignored.
      if (f.cookie_) continue;
      auto challenge = decode_udp_challenge(datagram.subspan(kUdpHeaderSize));
      if (!challenge) return fail(corrupt_follow("UDP server sent invalid UDP challenge"));
      if (challenge->cookie.mac.empty() || challenge->cookie.expires_ms == 0) {
        return fail(corrupt_follow("UDP server sent an invalid challenge"));
      }
      f.cookie_ = challenge->cookie;
      // Replaces the request that the resend branch repeats.
      request = build_udp_subscribe(f.id_, UdpSubscribe{selection, f.cookie_});
      if (!request) return fail(std::move(request.error()));
      if (auto sent = f.send_request(*request); !sent) return fail(std::move(sent.error()));
      resend_at = saturating_add(platform::monotonic_now_ns(), ns_of(settings.resend));
      continue;
    }
    auto applied = f.apply_stream_datagram(*header, datagram);
    if (!applied) return fail(std::move(applied.error()));
    if (!*applied) continue;
    // A Skip alone does not begin the stream; a Progress or Data does.
    if (header->kind == UdpKind::Skip) continue;
    now = platform::monotonic_now_ns();
    // Ends the merging in queue_gap; from here each gap gets an event of its own.
    f.tracker_.mark_started();
    f.last_heard_ns_ = now;
    f.next_renewal_ns_ = saturating_add(now, ns_of(settings.renewal));
    // What the first datagrams queued stays in the tracker, and next_udp_follow_event returns it
    // first.
    return follow;
  }
}

Result<std::optional<UdpFollowEvent>> next_udp_follow_event(UdpFollow& f, std::chrono::nanoseconds wait) {
  const std::uint64_t wait_ns = ns_of(wait);
  const std::uint64_t begun = platform::monotonic_now_ns();
  // A wait past what the clock can hold has no deadline (kMaxU64 is never reached).
  const std::uint64_t deadline = saturating_add(begun, wait_ns);
  // A zero wait gets one nonblocking look. On the second pass the flag is off, and the call
  // returns what that look queued or, with the deadline reached, nothing.
  bool poll_pass = wait_ns == 0;
  for (;; poll_pass = false) {
    // Comes before the checks for the end and for liveness, so events received earlier are handed
    // out even after the follow has finished or gone silent.
    if (auto event = f.tracker_.pop()) return std::optional<UdpFollowEvent>(std::move(*event));
    if (f.tracker_.finished() || f.closed_) return std::optional<UdpFollowEvent>();
    std::uint64_t now = platform::monotonic_now_ns();
    // Counted from the last stream datagram: heard at 100 s with the default 30 s, the follow
    // fails at 130 s.
    const std::uint64_t silent_until = saturating_add(f.last_heard_ns_, ns_of(f.timers_.liveness));
    if (now >= silent_until) return fail(Error(ErrorKind::Io).with_message("UDP follow lost server liveness"));
    // Done before the deadline check, so a caller that uses very short waits still renews. The
    // renewal names neither selection nor cookie, and only the id ties it to the follow.
    if (now >= f.next_renewal_ns_) {
      auto renewal = encode_udp_subscribe(f.id_, UdpSubscribe{});
      if (!renewal) return fail(Error(ErrorKind::Internal).with_message("UDP renewal is too large"));
      if (auto sent = f.send_request(*renewal); !sent) return fail(std::move(sent.error()));
      f.next_renewal_ns_ = saturating_add(now, ns_of(f.timers_.renewal));
    }
    if (!poll_pass && now >= deadline) return std::optional<UdpFollowEvent>();

    Result<UdpFollow::Received> got = UdpFollow::Received::Nothing;
    if (poll_pass) {
      if (int rc = f.socket_.set_nonblocking(true); rc != 0) {
        return fail(Error(ErrorKind::Io).with_message("UDP poll setup failed").with_io_source(rc));
      }
      got = f.receive();
      // The socket is made blocking again before the result is looked at, so a failed receive does
      // not leave it nonblocking for the next call.
      if (int rc = f.socket_.set_nonblocking(false); rc != 0) {
        return fail(Error(ErrorKind::Io).with_message("UDP poll cleanup failed").with_io_source(rc));
      }
    } else {
      const std::uint64_t until = std::min({silent_until, f.next_renewal_ns_, deadline});
      if (until <= now) continue;
      if (int rc = f.socket_.set_receive_timeout(until - now); rc != 0) {
        return fail(Error(ErrorKind::Io).with_message("failed to set UDP receive timeout").with_io_source(rc));
      }
      got = f.receive();
    }
    if (!got) return fail(std::move(got.error()));
    if (*got == UdpFollow::Received::Nothing) continue;
    const std::span<const std::uint8_t> datagram(f.buffer_.data(), f.received_);
    auto header = decode_udp_header(datagram);
    if (!header || header->id != f.id_) continue;
    auto applied = f.apply_stream_datagram(*header, datagram);
    if (!applied) return fail(std::move(applied.error()));
    // Strays and other kinds do not reach this, so they cannot hide a silent server.
    if (*applied) f.last_heard_ns_ = platform::monotonic_now_ns();
  }
}

void close_udp_follow(UdpFollow& f) {
  // The destructor calls this too, so an explicit close followed by destruction sends one Close.
  if (f.closed_) return;
  if (f.socket_.valid()) {
    const auto close = encode_udp_close(f.id_);
    (void)f.socket_.send(close);
    f.socket_.close();
  }
  f.closed_ = true;
  // Makes later waits return at once; the queue is not emptied and can still be read.
  f.tracker_.finish();
}

// Decoding is left until the caller asks for it; the tracker has only validated the bytes.
Result<MessageWire> udp_data_to_message(const UdpDataEvent& data) {
  return decode_message_parts(data.seq, data.time_ns, data.payload);
}

}  // namespace tarnwick::api
