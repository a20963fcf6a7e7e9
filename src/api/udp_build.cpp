#include "api/udp_build.hpp"

namespace tarnwick::udp_wire {

Result<Bytes> build_udp_subscribe(const FollowId& id, const Subscribe& subscribe) {
  auto datagram = encode_udp_subscribe(id, subscribe);
  if (!datagram) return std::unexpected(Error(ErrorKind::Internal).with_message("UDP request is too large"));
  pad_udp_subscribe(*datagram);
  return std::move(*datagram);
}

}  // namespace tarnwick::udp_wire
