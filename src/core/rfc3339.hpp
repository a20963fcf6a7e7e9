// RFC 3339 date-times, read and written by hand for every caller: message
// times, --since, and report values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// An RFC 3339 instant in UTC: seconds since the epoch (negative before
// 1970) and the nanoseconds of that second. Fraction digits past nine are
// dropped.
struct Rfc3339Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  std::size_t fraction_digits = 0;  // as written, for callers that allow fewer
};
std::expected<Rfc3339Instant, std::string> parse_rfc3339(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in UTC; the fraction, with trailing
// zeros removed, only when `with_fraction` and non-zero. Nothing outside
// the years 0000 to 9999.
std::optional<std::string> format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanos, bool with_fraction);

}  // namespace tarnwick
