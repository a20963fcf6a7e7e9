#include "platform/tcp_delivery.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace tarnwick::platform {

SysResult<TcpDelivery> tcp_delivery(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::unexpected(errno);
  // Kernels older than the byte count leave it out of a shorter answer.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::unexpected(ENOTSUP);
  return TcpDelivery{info.tcpi_bytes_acked, info.tcpi_unacked};
}

}  // namespace tarnwick::platform
