// The hints of a pool that was not found: how to create it, or what to
// check, for the reference as typed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick::cli {

// Hints for a NotFound error without a hint; any other error passes unchanged.
core::Error hint_pool_not_found(core::Error error, std::string_view text);
core::Error hint_missing_pool(core::Error error, std::string_view command, std::string_view text,
                        std::optional<std::string> retry_command);
core::Error hint_fetch_not_found(core::Error error, std::string_view text);

}  // namespace tarnwick::cli
