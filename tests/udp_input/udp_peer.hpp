// The test side of the UDP transport: a plain loopback UDP socket, and a
// small follower built on the datagram codec.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/random.hpp"
#include "api/udp_build.hpp"
#include "api/udp_wire.hpp"

namespace tarnwick::testing {

// A loopback UDP socket (127.0.0.1 or ::1) that talks to one server port.
class UdpPeer {
 public:
  // Binds to loopback with port 0, so the system picks a free port and several peers can run side
  // by side. The socket is never connected: the server's address is kept and given with each send.
  UdpPeer(std::uint16_t server_port, bool v6 = false) : v6_(v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (v6) {
      sockaddr_in6 local{};
      local.sin6_family = AF_INET6;
      local.sin6_addr = in6addr_loopback;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
      server6_.sin6_family = AF_INET6;
      server6_.sin6_addr = in6addr_loopback;
      server6_.sin6_port = htons(server_port);
    } else {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
      server4_.sin_family = AF_INET;
      server4_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      server4_.sin_port = htons(server_port);
    }
    // Asks for 4 MiB, so that a burst of datagrams can wait in the kernel while the test is busy
    // elsewhere. The system may grant less.
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~UdpPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The descriptor has one owner. A copy would close it a second time, perhaps after the number
  // had been reused. Declaring these also rules out moves, so a holder has to construct the peer
  // in place.
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool send(std::span<const std::uint8_t> datagram) const {
    const sockaddr* to = v6_ ? reinterpret_cast<const sockaddr*>(&server6_) : reinterpret_cast<const sockaddr*>(&server4_);
    const socklen_t len = v6_ ? sizeof server6_ : sizeof server4_;
    // An error returns -1, which never equals the size, so it counts as false too.
    return ::sendto(fd_, datagram.data(), datagram.size(), 0, to, len) == static_cast<ssize_t>(datagram.size());
  }
  bool send(std::string_view text) const {
    return send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // The next datagram within `wait`, if one comes.
  std::optional<api::UdpBytes> receive(std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
    pollfd p{fd_, POLLIN, 0};
    // Zero means the wait ran out and a negative value means poll failed. Both look like silence
    // to the caller.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    api::UdpBytes buf(api::kUdpReceiveBuffer);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    // Cuts the buffer to what arrived. A datagram of no bytes gives an empty vector, which is
    // different from nothing received.
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  bool v6_;
  int fd_ = -1;
  // Only the address of the chosen family is filled in. The send picks it by the same flag.
  sockaddr_in server4_{};
  sockaddr_in6 server6_{};
};

// A loopback UDP port that was free a moment ago.
inline std::uint16_t free_udp_port() {
  // Binding to port 0 makes the system choose, and getsockname then writes the chosen port into
  // the address, in network byte order. The socket is closed before returning, so nothing reserves
  // the port for the caller.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Keeps the size of the message and not its bytes, so a test that compares payloads has to read
// the datagram from the peer itself.
struct DataEvent {
  std::uint64_t seq = 0;
  std::uint64_t time_ns = 0;
  std::size_t size = 0;
};
using FollowEvent = std::variant<api::UdpProgress, api::UdpSkip, api::UdpFailure, DataEvent, api::UdpChallenge>;

// One follow of the test: its own socket and id.
class TestFollower {
 public:
  TestFollower(std::uint16_t port, api::UdpSelection selection) : peer_(port), selection_(std::move(selection)) {
    // The id is drawn once and used by every request of this follower, so a renewal or close names
    // the same follow. It is also what separates this follow's datagrams from others.
    platform::fill_random(id_);
  }

  const api::UdpFollowId& id() const { return id_; }
  UdpPeer& peer() { return peer_; }

  // The padded request without a cookie.
  bool request_challenge() { return peer_.send(*api::build_udp_subscribe(id_, {selection_, std::nullopt})); }
  // Through the handshake: the cookie's request sent, nothing received yet
  // after the Challenge. False when no Challenge came.
  bool subscribe() {
    if (!request_challenge()) return false;
    // A running follow of this id may still be streaming: its Data goes by.
    for (;;) {
      auto event = next();
      if (!event) return false;
      // Each pass waits anew, so a steady stream of Data can hold this loop longer than a single
      // wait.
      if (std::holds_alternative<DataEvent>(*event)) continue;
      // A Progress, Skip or Failure here ends the attempt, and that event is consumed.
      if (!std::holds_alternative<api::UdpChallenge>(*event)) return false;
      // Stored before the second request, which reads it from the member. It also stays available
      // for a test that wants to send it again or alter it.
      cookie_ = std::get<api::UdpChallenge>(*event).cookie;
      return send_with_cookie();
    }
  }
  bool send_with_cookie() { return peer_.send(*api::build_udp_subscribe(id_, {selection_, cookie_})); }
  // Carries neither selection nor cookie, so the id alone says which follow is meant.
  bool renew() { return peer_.send(*api::encode_udp_subscribe(id_, api::UdpSubscribe{})); }
  bool close() { return peer_.send(api::encode_udp_close(id_)); }

  // The next event of this follow's id (datagrams of other ids are skipped).
  std::optional<FollowEvent> next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    // The wait applies to each receive and not to the whole call: a skipped datagram starts it
    // again.
    for (;;) {
      auto datagram = peer_.receive(wait);
      if (!datagram) return std::nullopt;
      auto header = api::decode_udp_header(*datagram);
      if (!header || header->id != id_) continue;
      // The control decoders take the part after the header, while decode_udp_data below takes the
      // whole datagram. The two must not be swapped.
      const auto body = std::span<const std::uint8_t>(*datagram).subspan(api::kUdpHeaderSize);
      // A body that fails to decode returns nothing, just as a timeout does, so a test cannot tell
      // the two apart by the result.
      switch (header->kind) {
        case api::UdpKind::Challenge:
          if (auto c = api::decode_udp_challenge(body)) return *c;
          return std::nullopt;
        case api::UdpKind::Progress:
          if (auto p = api::decode_udp_progress(body)) return *p;
          return std::nullopt;
        case api::UdpKind::Skip:
          if (auto s = api::decode_udp_skip(body)) return *s;
          return std::nullopt;
        case api::UdpKind::Failure:
          if (auto f = api::decode_udp_failure(body)) return *f;
          return std::nullopt;
        case api::UdpKind::Data:
          if (auto d = api::decode_udp_data(*datagram)) return DataEvent{d->seq, d->time_ns, d->message.size()};
          return std::nullopt;
        default:
          // Inside the switch this continues the outer loop, so kinds without a case are passed
          // over and the next datagram is read.
          continue;
      }
    }
  }

  // Takes exactly one event. If it is of another type it is lost, not put back, so the caller has
  // to know what comes next.
  template <typename T>
  std::optional<T> next_as(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto event = next(wait);
    if (!event || !std::holds_alternative<T>(*event)) return std::nullopt;
    return std::get<T>(*event);
  }

  // Both accessors hand out the live member, so a test can change the selection or the cookie
  // between the Challenge and send_with_cookie and see how the server answers the mismatch.
  api::UdpSelection& selection() { return selection_; }
  std::optional<api::UdpCookie>& cookie() { return cookie_; }

 private:
  UdpPeer peer_;
  api::UdpFollowId id_{};
  api::UdpSelection selection_;
  std::optional<api::UdpCookie> cookie_;
};

}  // namespace tarnwick::testing
