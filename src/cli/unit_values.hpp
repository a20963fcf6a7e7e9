// Parsers of option values with units: sizes, times and durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick::cli {

// Whole milliseconds; unsigned so that saturated values fit.
using DurationMs = std::chrono::duration<std::uint64_t, std::milli>;

// "64M" and the like: bytes, or K/M/G as powers of 1024.
core::Result<std::uint64_t> parse_size(std::string_view text);
// Relative ("5m", "2D") or RFC 3339, as nanoseconds since the epoch; `now`
// is taken once by the caller. The error text is the date parser's.
std::expected<std::uint64_t, std::string> parse_time_spec(std::string_view text, std::uint64_t now);
core::Result<std::uint64_t> parse_since(std::string_view text, std::uint64_t now);
// A number and ms|s|m|h, saturating.
core::Result<DurationMs> parse_duration(std::string_view text);

}  // namespace tarnwick::cli
