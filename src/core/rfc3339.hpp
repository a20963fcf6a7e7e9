// RFC 3339 date-times: the one reader and the one writer for every caller
// (message times, --since, report values), on the <chrono> calendar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick::core {

// An RFC 3339 instant in UTC: seconds since the epoch (negative before
// 1970) and the nanoseconds of that second. Fraction digits past nine are
// dropped.
struct Rfc3339Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  std::size_t fraction_digits = 0;  // as written, for callers that allow fewer
};
std::expected<Rfc3339Instant, std::string> parse_rfc3339(std::string_view text);
// Longest text of the writer ("9999-12-31T23:59:59.999999999Z").
inline constexpr std::size_t kRfc3339TextMax = 30;
// The date text of the last day written, for a caller that writes many
// times in a row: most of them share their day.
struct Rfc3339DateCache {
  std::int64_t day = INT64_MAX;
  char text[11] = {};  // "YYYY-MM-DDT"
};
// Writes "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in UTC into `out` (at least
// kRfc3339TextMax bytes) and returns the end; the fraction, with trailing
// zeros removed, only when `with_fraction` and non-zero. Null, with nothing
// written, outside the years 0000 to 9999. `dates`, when given, is the
// caller's cache of the date text.
char* write_rfc3339_utc(char* out, std::int64_t seconds, std::uint32_t nanos, bool with_fraction,
                        Rfc3339DateCache* dates = nullptr);
// The same text as a string.
std::optional<std::string> format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanos, bool with_fraction);

// Message time: nanoseconds since the Unix epoch, shown as RFC 3339 UTC
// ("2023-11-14T22:13:20.123456789Z", fraction trimmed, left out when zero).

// Longest text the time writer produces ("2554-07-21T23:34:33.709551615Z").
inline constexpr std::size_t kTimestampTextMax = 30;

// Writes the text into `out` (at least kTimestampTextMax bytes); returns the end.
char* write_timestamp_text(char* out, std::uint64_t nanos, Rfc3339DateCache* dates = nullptr);
Result<std::string> format_timestamp_nanos(std::uint64_t nanos);
// The same text, or nothing when it cannot be formatted.
std::optional<std::string> format_rfc3339(std::uint64_t nanos);
// The message time of an instant, or nothing outside 1970 ..
// 2554-07-21T23:34:33.709551615Z.
std::optional<std::uint64_t> message_time_of(const Rfc3339Instant& instant);
// RFC 3339 text (any offset, up to nine fraction digits) back to a message
// time. Fails with Usage for malformed text or a time outside 1970 ..
// 2554-07-21T23:34:33.709551615Z.
Result<std::uint64_t> parse_timestamp_nanos(std::string_view text);
// The current message time. A clock before 1970 fails with Internal "time
// went backwards"; a clock that cannot be read, with Internal "failed to
// read the system clock" and the system's error as the cause.
Result<std::uint64_t> now_unix_nanos();
// The error of a message clock that gave no time (`code` as in
// platform::MessageClockFailure: errno, or 0 for a clock before 1970).
Error message_clock_error(int code);

}  // namespace tarnwick::core
