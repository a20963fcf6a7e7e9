// The follow of a pool of a server's UDP input.
#pragma once

#include <string_view>

#include "api/udp_follow.hpp"
#include "cli/follow_options.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

// Follows a pool of a server's UDP input at `endpoint` ("udp://HOST:PORT");
// returns 0, 1, 9 or 124, or the first error. Skipped sequences become
// "udp-gap" notices.
core::Result<int> follow_udp(std::string_view endpoint, std::string_view pool_name, const FollowOptions& options,
                       const api::UdpFollowSettings& settings = {});

}  // namespace tarnwick::cli
