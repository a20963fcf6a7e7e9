// How far the other end of a TCP connection has taken what was sent to it,
// as the kernel counts it: whether the peer's own TCP still answers, whatever
// its program reads.
#pragma once

#include <cstdint>

#include "platform/file.hpp"

namespace tarnwick::platform {

struct TcpDelivery {
  std::uint64_t acknowledged_bytes = 0;  // all the peer has acknowledged so far
  std::uint32_t unacknowledged_segments = 0;  // sent, not yet acknowledged
};

// Of the connected TCP socket `fd`.
SysResult<TcpDelivery> tcp_delivery(int fd);

}  // namespace tarnwick::platform
