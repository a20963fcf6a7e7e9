// The follow loop over an open local pool.
#pragma once

#include <string_view>

#include "api/pool_client.hpp"
#include "cli/follow_options.hpp"
#include "core/error.hpp"
#include "platform/clock.hpp"

namespace tarnwick::cli {

// Follows an open local pool; returns 0, 1 or 124, or the first error.
// `pool_text` is the reference as typed (for notices).
core::Result<int> follow_local(const core::Pool& pool, std::string_view pool_text, const FollowOptions& options,
                         platform::Clock& clock = platform::system_clock());

}  // namespace tarnwick::cli
