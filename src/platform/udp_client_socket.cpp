/*
 * Converts addresses between IpAddress and the kernel's sockaddr forms, asks the system resolver
 * for names, and wraps the UDP socket calls so that a failure comes back as an errno value.
 * Addresses go to the kernel through to_sockaddr and come back through from_sockaddr, so the two
 * must stay mirror images. A socket is held in a File from the moment it exists, so an early
 * return while opening also closes it.
 */
#include "platform/udp_client_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::platform {

namespace {

// Returns the length of the structure for the address's family, which has to be handed to the
// kernel together with `out`. The whole storage is zeroed first, so fields not set here, such as
// the IPv6 flow label, are zero.
socklen_t to_sockaddr(const IpAddress& address, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof(out));
  if (address.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
    sa->sin6_family = AF_INET6;
    // Only the port changes byte order: 4433 (0x1151) is stored as the bytes 11 51. The address
    // bytes are already in network order in IpAddress and are copied as they are.
    sa->sin6_port = htons(address.port);
    sa->sin6_scope_id = address.scope_id;
    std::memcpy(&sa->sin6_addr, address.bytes.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&out);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(address.port);
  std::memcpy(&sa->sin_addr, address.bytes.data(), 4);
  return sizeof(sockaddr_in);
}

// `out` is reset before the family is looked at, so when another family makes this return false it
// holds the default: IPv4, all zero, port 0.
bool from_sockaddr(const sockaddr* sa, IpAddress& out) {
  out = IpAddress();
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out.v6 = true;
    out.port = ntohs(in6->sin6_port);
    out.scope_id = in6->sin6_scope_id;
    std::memcpy(out.bytes.data(), &in6->sin6_addr, 16);
    return true;
  }
  if (sa->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    out.port = ntohs(in4->sin_port);
    std::memcpy(out.bytes.data(), &in4->sin_addr, 4);
    return true;
  }
  return false;
}

SysResult<File> new_socket(bool v6) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  return File(fd);
}

// Reads errno, so the system call has to be its direct argument, with nothing run in between that
// could change errno. Zero is a success: a datagram may be empty.
SysResult<std::size_t> count_or_errno(ssize_t n) {
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

}  // namespace

IpAddress ipv4_address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  IpAddress out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  out.port = port;
  return out;
}

// IPv4 is tried first, then IPv6, and inet_pton returns 1 only for text it accepts whole. Names
// give nullopt, as does an IPv6 address with a zone suffix such as "fe80::1%eth0"; scope_id
// therefore stays 0.
std::optional<IpAddress> parse_ip_literal(const std::string& text, std::uint16_t port) {
  IpAddress out;
  out.port = port;
  if (::inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) return out;
  out.v6 = true;
  if (::inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1) return out;
  return std::nullopt;
}

std::expected<std::vector<IpAddress>, ResolveFailure> resolve_udp_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    ResolveFailure failure;
    failure.code = rc;
    // errno means something only for EAI_SYSTEM; with other codes it may be left over from an
    // earlier call, so 0 is reported.
    failure.sys_errno = rc == EAI_SYSTEM ? errno : 0;
    failure.text = ::gai_strerror(rc);
    return std::unexpected(std::move(failure));
  }
  std::vector<IpAddress> out;
  for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
    IpAddress address;
    // Entries of families other than IPv4 and IPv6 are dropped, so a successful result can still
    // be an empty list.
    if (it->ai_addr != nullptr && from_sockaddr(it->ai_addr, address)) out.push_back(address);
  }
  ::freeaddrinfo(list);
  return out;
}

SysResult<UdpSocket> UdpSocket::open_connected(const IpAddress& target, int buffer_bytes) {
  auto file = new_socket(target.v6);
  if (!file) return std::unexpected(file.error());
  IpAddress any;
  // The local address must be of the target's family, or the bind on this socket would fail.
  any.v6 = target.v6;
  sockaddr_storage local;
  socklen_t local_len = to_sockaddr(any, local);
  if (::bind(file->fd(), reinterpret_cast<sockaddr*>(&local), local_len) != 0) return std::unexpected(errno);
  // Linux silently caps both sizes at its system limits, so success here does not prove that the
  // buffers are as large as asked.
  if (::setsockopt(file->fd(), SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes)) != 0 ||
      ::setsockopt(file->fd(), SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes)) != 0) {
    return std::unexpected(errno);
  }
  sockaddr_storage peer;
  socklen_t peer_len = to_sockaddr(target, peer);
  // Connecting a UDP socket sends nothing. It fixes the peer, so send() needs no address,
  // datagrams from other senders are not delivered, and an ICMP refusal shows up as ECONNREFUSED
  // on a later call.
  if (::connect(file->fd(), reinterpret_cast<sockaddr*>(&peer), peer_len) != 0) return std::unexpected(errno);
  return UdpSocket(std::move(*file));
}

SysResult<UdpSocket> UdpSocket::open_bound(const IpAddress& address) {
  auto file = new_socket(address.v6);
  if (!file) return std::unexpected(file.error());
  sockaddr_storage local;
  socklen_t local_len = to_sockaddr(address, local);
  if (::bind(file->fd(), reinterpret_cast<sockaddr*>(&local), local_len) != 0) return std::unexpected(errno);
  return UdpSocket(std::move(*file));
}

SysResult<std::size_t> UdpSocket::send(std::span<const std::uint8_t> datagram) const {
  return count_or_errno(::send(file_.fd(), datagram.data(), datagram.size(), 0));
}

// MSG_TRUNC makes the kernel report the datagram's real length: 1500 bytes arriving in a 1200-byte
// buffer return 1500 with 1200 stored. Compare the count with buffer.size() before using it as a
// length.
SysResult<std::size_t> UdpSocket::receive(std::span<std::uint8_t> buffer) const {
  return count_or_errno(::recv(file_.fd(), buffer.data(), buffer.size(), MSG_TRUNC));
}

SysResult<std::size_t> UdpSocket::receive_from(std::span<std::uint8_t> buffer, IpAddress& from) const {
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  ssize_t n = ::recvfrom(file_.fd(), buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&peer), &len);
  // On failure `from` keeps its earlier value.
  if (n < 0) return std::unexpected(errno);
  from_sockaddr(reinterpret_cast<sockaddr*>(&peer), from);
  return static_cast<std::size_t>(n);
}

SysResult<std::size_t> UdpSocket::send_to(std::span<const std::uint8_t> datagram, const IpAddress& to) const {
  sockaddr_storage peer;
  socklen_t len = to_sockaddr(to, peer);
  return count_or_errno(
      ::sendto(file_.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer), len));
}

int UdpSocket::set_receive_timeout(std::uint64_t ns) const {
  std::uint64_t us = ns / 1000;
  // A zero timeval would mean waiting without limit, so 500 ns becomes 1 µs. Otherwise the
  // remainder is dropped: 2'500'000'999 ns gives 2 s and 500'000 µs.
  if (us == 0) us = 1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  return ::setsockopt(file_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 ? 0 : errno;
}

int UdpSocket::set_nonblocking(bool on) const {
  int flags = ::fcntl(file_.fd(), F_GETFL);
  if (flags < 0) return errno;
  // The current flags are read first because F_SETFL replaces them all. They belong to the open
  // socket, so duplicates of this descriptor change mode with it.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(file_.fd(), F_SETFL, flags) == 0 ? 0 : errno;
}

SysResult<IpAddress> UdpSocket::local_address() const {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(file_.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::unexpected(errno);
  IpAddress out;
  from_sockaddr(reinterpret_cast<sockaddr*>(&local), out);
  return out;
}

}  // namespace tarnwick::platform
