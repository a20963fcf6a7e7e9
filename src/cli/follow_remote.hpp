// The follow loop over a server's pool: a run of tail requests, each from
// the next wanted sequence number, with every filter applied here.
#pragma once

#include <string>

#include "api/pool_client.hpp"
#include "cli/follow_options.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

// Follows a server's pool through `client`; returns 0, 1 or 124, or the
// first error. `pool_name` and `pool_path` (the base URL and the name) go
// into drop notices. With `poll_for_stop`, requests stay short so that the
// stop flag is seen within about 100 ms.
core::Result<int> follow_remote(const api::PoolClient& client, const core::PoolTarget& target, std::string pool_name,
                          std::string pool_path, const FollowOptions& options, bool poll_for_stop);

}  // namespace tarnwick::cli
