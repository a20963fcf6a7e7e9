// The hints of a pool that was not found: how to create it, or what to
// check, for the reference as typed.
#pragma once

#include <cstdint>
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
// A Corrupt error of reading message `seq` (stored at `time`, nanoseconds)
// of the pool `text`: it carries the seq, and, unless it has a hint, one
// that shows how to read past it (`time` absent: by seq only).
core::Error hint_undecodable_message(core::Error error, std::string_view text, std::uint64_t seq,
                                     std::optional<std::uint64_t> time);
// The same for a server's pool `url`, whose error carries the seq when it
// names a message: the others are read by seq, and doctor runs where the
// pool is.
core::Error hint_undecodable_remote_message(core::Error error, std::string_view url);

}  // namespace tarnwick::cli
