/*
 * Sends datagrams through a duplicated descriptor that the handle owns and closes, and tells
 * receive errors caused by a peer from the rest.
 */
#include "platform/udp_socket.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick::platform {

SysResult<UdpSendHandle> UdpSendHandle::duplicate(int fd) {
  // The copy shares its status flags with the original, so O_NONBLOCK set here would change both;
  // send_to passes MSG_DONTWAIT on each call instead.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(errno);
  return UdpSendHandle(copy);
}

UdpSendHandle::~UdpSendHandle() {
  if (fd_ >= 0) ::close(fd_);
}

int UdpSendHandle::send_to(std::span<const std::uint8_t> datagram, const sockaddr* peer, socklen_t peer_len) const {
  for (;;) {
    const ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL, peer, peer_len);
    if (sent >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool is_peer_receive_error(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN ||
         error == ENETDOWN || error == ECONNRESET;
}

}  // namespace tarnwick::platform
