// Following one pool of a server's UDP input: the subscription handshake
// (request, challenge, request with the cookie), lease renewals, the
// server's liveness, and the sequence bookkeeping that turns the server's
// datagrams into an ordered stream of messages, skipped ranges and progress
// reports, so that every message the caller does not get is reported.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "api/message.hpp"
#include "api/udp.hpp"
#include "core/error.hpp"
#include "platform/udp_client_socket.hpp"
#include "api/udp_wire.hpp"

namespace tarnwick::api {


struct UdpDataEvent {
  std::vector<std::uint8_t> payload;  // a validated stored-message payload
  std::uint64_t seq = 0;
  std::uint64_t time_ns = 0;
};
struct UdpSkipEvent {
  UdpSkipReason reason = UdpSkipReason::Unknown;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  bool operator==(const UdpSkipEvent&) const = default;
};
struct UdpProgressEvent {
  bool terminal = false;
  bool retention_gap = false;
  std::uint64_t start = 0;
  std::uint64_t next = 0;
  std::optional<std::uint64_t> end;
};
using UdpFollowEvent = std::variant<UdpDataEvent, UdpSkipEvent, UdpProgressEvent>;

// The bookkeeping of one follow: what the server's Progress, Skip and Data
// datagrams become, with every hole in the sequence numbers as a Skip.
class UdpFollowTracker {
 public:
  explicit UdpFollowTracker(UdpSelection selection) : selection_(std::move(selection)) {}

  core::Status apply_progress(const UdpProgress& progress);
  core::Status apply_skip(const UdpSkip& skip);
  // `payload` is the part of a Data datagram after its 40-byte head.
  core::Status apply_data(std::uint64_t seq, std::uint64_t time_ns, std::span<const std::uint8_t> payload);

  std::optional<UdpFollowEvent> pop();
  bool has_events() const { return !events_.empty(); }
  std::size_t queued() const { return events_.size(); }

  void mark_started() { started_ = true; }
  bool started() const { return started_; }
  void finish() { finished_ = true; }
  bool finished() const { return finished_; }
  const UdpSelection& selection() const { return selection_; }

 private:
  void queue_gap(std::uint64_t first, std::uint64_t last, UdpSkipReason reason);

  UdpSelection selection_;
  std::optional<std::uint64_t> start_seq_;
  std::optional<std::uint64_t> first_seen_;
  std::optional<std::uint64_t> next_expected_;
  bool end_set_ = false;
  std::optional<std::uint64_t> end_seq_;
  std::deque<UdpFollowEvent> events_;
  bool started_ = false;
  bool finished_ = false;
};

// The timers of a follow (tests shorten them), and a flag that, once set
// by another thread, gives up a start that is still waiting for the server.
struct UdpFollowSettings {
  std::chrono::nanoseconds resend = std::chrono::seconds(1);
  std::chrono::nanoseconds startup = std::chrono::seconds(5);
  std::chrono::nanoseconds renewal = std::chrono::seconds(10);
  std::chrono::nanoseconds liveness = std::chrono::seconds(30);
  const std::atomic<bool>* stop = nullptr;
};

class UdpFollow;

// Subscribes to `pool` from `start`, live or for the selected history only,
// on a socket of its own; returns once the server has begun the stream.
core::Result<std::unique_ptr<UdpFollow>> start_udp_follow(const UdpPool& pool, UdpStart start, bool live,
                                                    const UdpFollowSettings& settings = {});
// The next event, waiting at most `wait` (zero: one look); nothing when the
// wait ran out or the follow has ended with its queue empty.
core::Result<std::optional<UdpFollowEvent>> next_udp_follow_event(UdpFollow& follow, std::chrono::nanoseconds wait);
// Sends one Close for the follow and closes its socket; later calls do nothing.
void close_udp_follow(UdpFollow& follow);

// One follow, owned by one thread; discarding it closes it.
class UdpFollow {
 public:
  UdpFollow(const UdpFollow&) = delete;
  UdpFollow& operator=(const UdpFollow&) = delete;
  ~UdpFollow();

  bool finished() const { return tracker_.finished(); }
  bool closed() const { return closed_; }
  bool has_events() const { return tracker_.has_events(); }
  const UdpFollowId& id() const { return id_; }

 private:
  UdpFollow(UdpSelection selection, UdpFollowSettings timers) : tracker_(std::move(selection)), timers_(timers) {}

  friend core::Result<std::unique_ptr<UdpFollow>> start_udp_follow(const UdpPool&, UdpStart, bool, const UdpFollowSettings&);
  friend core::Result<std::optional<UdpFollowEvent>> next_udp_follow_event(UdpFollow&, std::chrono::nanoseconds);
  friend void close_udp_follow(UdpFollow&);

  enum class Received { Nothing, Datagram };
  core::Result<Received> receive();
  core::Status send_request(std::span<const std::uint8_t> datagram) const;
  // Applies one received datagram of kind Progress, Skip or Data; true when it was one.
  core::Result<bool> apply_stream_datagram(const UdpHeader& header, std::span<const std::uint8_t> datagram);

  UdpFollowTracker tracker_;
  UdpFollowSettings timers_;
  UdpFollowId id_{};
  platform::UdpSocket socket_;
  std::optional<UdpCookie> cookie_;
  std::uint64_t last_heard_ns_ = 0;
  std::uint64_t next_renewal_ns_ = 0;
  bool closed_ = false;
  std::vector<std::uint8_t> buffer_;
  std::size_t received_ = 0;
};

// A Data event as its message record.
core::Result<MessageWire> udp_data_to_message(const UdpDataEvent& data);

}  // namespace tarnwick::api
