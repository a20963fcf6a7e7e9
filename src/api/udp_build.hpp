// The follow client's Subscribe request: encoded and padded, or an error
// where the encoder gives nothing.
#pragma once

#include "core/error.hpp"
#include "api/udp_wire.hpp"

namespace tarnwick::api {

// encode_udp_subscribe, then padded to 256 bytes; Internal "UDP request is
// too large" when the datagram would exceed 4096 bytes.
core::Result<UdpBytes> build_udp_subscribe(const UdpFollowId& id, const UdpSubscribe& subscribe);

}  // namespace tarnwick::api
