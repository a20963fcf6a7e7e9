// Message time: nanoseconds since the Unix epoch, shown as RFC 3339 UTC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick {

// The text form: "2023-11-14T22:13:20.123456789Z", fraction trimmed, left
// out when zero.

// Longest text the time writer produces ("2554-07-21T23:34:33.709551615Z").
inline constexpr std::size_t kTimestampTextMax = 30;

// Writes the text into `out` (at least kTimestampTextMax bytes); returns the end.
char* write_timestamp_text(char* out, std::uint64_t nanos);
Result<std::string> format_timestamp_nanos(std::uint64_t nanos);
// The same text, or nothing when it cannot be formatted.
std::optional<std::string> format_rfc3339(std::uint64_t nanos);
// RFC 3339 text (any offset, up to nine fraction digits) back to a message
// time. Fails with Usage for malformed text or a time outside 1970 ..
// 2554-07-21T23:34:33.709551615Z.
Result<std::uint64_t> parse_timestamp_nanos(std::string_view text);
// The current message time.
Result<std::uint64_t> now_unix_nanos();

}  // namespace tarnwick
