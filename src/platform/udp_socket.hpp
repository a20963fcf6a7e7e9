// A second handle of a bound UDP socket, for sending whole datagrams from
// any thread without ever blocking.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>

#include "platform/file.hpp"

namespace tarnwick::platform {

class UdpSendHandle {
 public:
  // A duplicate of `fd`; the original stays with its owner.
  static SysResult<UdpSendHandle> duplicate(int fd);

  UdpSendHandle(UdpSendHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UdpSendHandle& operator=(UdpSendHandle&&) = delete;
  UdpSendHandle(const UdpSendHandle&) = delete;
  ~UdpSendHandle();

  // One datagram to `peer`; 0 when the system took it, else the errno
  // (EAGAIN or EWOULDBLOCK when the send buffer is full: the call never
  // waits, whatever mode the descriptor is in).
  int send_to(std::span<const std::uint8_t> datagram, const sockaddr* peer, socklen_t peer_len) const;

 private:
  explicit UdpSendHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether a receive error only reports that an earlier datagram could not
// reach its peer (refused, host or network unreachable): the socket itself
// is fine and the next receive may go on.
bool is_peer_receive_error(int error);

}  // namespace tarnwick::platform
