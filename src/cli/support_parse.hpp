// Parsers of option values with units, and the clock of message times.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/durability.hpp"
#include "api/message.hpp"
#include "core/error.hpp"

namespace tarnwick {

// Whole milliseconds; unsigned so that saturated values fit.
using DurationMs = std::chrono::duration<std::uint64_t, std::milli>;

// "64M" and the like: bytes, or K/M/G as powers of 1024.
Result<std::uint64_t> parse_size(std::string_view text);
// Relative ("5m", "2D") or RFC 3339, as nanoseconds since the epoch; `now`
// is taken once by the caller. The error text is the date parser's.
std::expected<std::uint64_t, std::string> parse_time_spec(std::string_view text, std::uint64_t now);
Result<std::uint64_t> parse_since(std::string_view text, std::uint64_t now);
// A number and ms|s|m|h, saturating.
Result<DurationMs> parse_duration(std::string_view text);
Result<Durability> parse_durability(std::string_view text);

// now_unix_nanos and format_timestamp_nanos live with the message time.

// An RFC 3339 instant in UTC: seconds since the epoch (negative before
// 1970) and the nanoseconds of that second. Fraction digits past nine are
// dropped.
struct Rfc3339Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};
std::expected<Rfc3339Instant, std::string> parse_rfc3339(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in UTC; the fraction, with trailing
// zeros removed, only when `with_fraction` and non-zero. Nothing outside
// the years 0000 to 9999.
std::optional<std::string> format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanos, bool with_fraction);

// Trims Unicode white space from both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace tarnwick
