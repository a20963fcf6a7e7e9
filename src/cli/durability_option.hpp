// The --durability option: how far an append is flushed before it returns.
#pragma once

#include <string_view>

#include "core/durability.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

// "fast" or "flush"; white space around the word is ignored.
core::Result<core::Durability> parse_durability(std::string_view text);

}  // namespace tarnwick::cli
