// Blocking UDP sockets of the client side: an address of either family, the
// system resolver, and a socket connected to one peer with send, receive
// with a timeout, and a non-blocking receive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.hpp"

namespace tarnwick::platform {

// An IPv4 or IPv6 socket address; an IPv4 address uses the first 4 bytes.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;
  bool operator==(const IpAddress&) const = default;
};

// A resolver failure: the resolver's own text (gai_strerror), or errno.
struct ResolveFailure {
  int code = 0;       // EAI_* value
  int sys_errno = 0;  // for EAI_SYSTEM
  std::string text;
};

// Every address of `host` (a name) with `port`, for UDP, in the resolver's order.
std::expected<std::vector<IpAddress>, ResolveFailure> resolve_udp_host(const std::string& host, std::uint16_t port);

// A UDP socket connected to one address; closed when it goes out of scope.
class UdpSocket {
 public:
  UdpSocket() = default;

  // Bound to the unspecified address of the target's family on port 0, both
  // buffers set to `buffer_bytes` (send first), then connected; errno of the
  // first step that failed, the socket closed.
  static SysResult<UdpSocket> open_connected(const IpAddress& target, int buffer_bytes);

  bool valid() const { return file_.valid(); }
  void close() { file_.close(); }

  // One datagram in one call: the count the system took, or errno.
  SysResult<std::size_t> send(std::span<const std::uint8_t> datagram) const;
  // One datagram into `buffer`: its whole length (which may exceed the
  // buffer, the rest then cut off), or errno (EAGAIN when the timeout ran
  // out or nothing waits in non-blocking mode, EINTR, ECONNREFUSED ...).
  SysResult<std::size_t> receive(std::span<std::uint8_t> buffer) const;
  // The longest a blocking receive waits; 0 or errno. At least 1 µs.
  int set_receive_timeout(std::uint64_t ns) const;
  int set_nonblocking(bool on) const;
  // The address the socket is bound to (its port, for tests and peers).
  SysResult<IpAddress> local_address() const;

  // Bound to `address` (port 0 for any) and not connected: a peer that
  // answers whoever sent to it, for tests and relays on loopback.
  static SysResult<UdpSocket> open_bound(const IpAddress& address);
  SysResult<std::size_t> receive_from(std::span<std::uint8_t> buffer, IpAddress& from) const;
  SysResult<std::size_t> send_to(std::span<const std::uint8_t> datagram, const IpAddress& to) const;

 private:
  explicit UdpSocket(File file) : file_(std::move(file)) {}
  File file_;
};

// A numeric address: dotted IPv4 or IPv6 text (without brackets), with `port`.
std::optional<IpAddress> parse_ip_literal(const std::string& text, std::uint16_t port);

// IPv4 address a.b.c.d, port `port`.
IpAddress ipv4_address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);

}  // namespace tarnwick::platform
