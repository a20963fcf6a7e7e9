/*
 * Runs the encoder first and pads second, so an encoder refusal returns early as an Internal error
 * and padding touches only a finished datagram.
 */
#include "api/udp_build.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::Result;

Result<UdpBytes> build_udp_subscribe(const UdpFollowId& id, const UdpSubscribe& subscribe) {
  auto datagram = encode_udp_subscribe(id, subscribe);
  if (!datagram) return std::unexpected(Error(ErrorKind::Internal).with_message("UDP request is too large"));
  pad_udp_subscribe(*datagram);
  return std::move(*datagram);
}

}  // namespace tarnwick::api
