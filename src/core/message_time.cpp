// Message time text: RFC 3339 in UTC on the one date-time writer and
// reader, so the hot path formats into a stack buffer without allocating.
#include <limits>

#include "core/rfc3339.hpp"
#include "platform/clock.hpp"

namespace tarnwick::core {
namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000ull;

}  // namespace

char* write_timestamp_text(char* out, std::uint64_t nanos, Rfc3339DateCache* dates) {
  // Every u64 lies between 1970 and 2554, well inside the writer's years.
  return write_rfc3339_utc(out, static_cast<std::int64_t>(nanos / kNanosPerSecond),
                           static_cast<std::uint32_t>(nanos % kNanosPerSecond), true, dates);
}

Result<std::string> format_timestamp_nanos(std::uint64_t nanos) {
  // Every u64 lies between 1970 and 2554, so the four-digit form always holds.
  char buf[kTimestampTextMax];
  char* end = write_timestamp_text(buf, nanos);
  return std::string(buf, end);
}

std::optional<std::string> format_rfc3339(std::uint64_t nanos) {
  auto text = format_timestamp_nanos(nanos);
  if (!text) return std::nullopt;
  return std::move(*text);
}

Error message_clock_error(int code) {
  if (code != 0) {
    return Error(ErrorKind::Internal).with_message("failed to read the system clock").with_io_source(code);
  }
  return Error(ErrorKind::Internal)
      .with_message("time went backwards")
      .with_system_time_source("system clock is set before 1970");
}

std::optional<std::uint64_t> message_time_of(const Rfc3339Instant& instant) {
  constexpr auto kMaxSecs = static_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max() / kNanosPerSecond);
  constexpr auto kMaxFracAtMax = std::numeric_limits<std::uint64_t>::max() % kNanosPerSecond;
  const std::int64_t secs = instant.seconds;
  if (secs < 0 || secs > kMaxSecs || (secs == kMaxSecs && instant.nanos > kMaxFracAtMax)) return std::nullopt;
  return static_cast<std::uint64_t>(secs) * kNanosPerSecond + instant.nanos;
}

Result<std::uint64_t> now_unix_nanos() {
  auto now = platform::message_clock_now_ns();
  if (!now) return fail(message_clock_error(now.error().code));
  return *now;
}

namespace {

Error time_parse_error(std::string_view text, std::string_view why) {
  return Error(ErrorKind::Usage)
      .with_message("invalid RFC 3339 time \"" + std::string(text) + "\"")
      .with_time_parse_source(why);
}

}  // namespace

Result<std::uint64_t> parse_timestamp_nanos(std::string_view text) {
  auto instant = parse_rfc3339(text);
  if (!instant) return fail(time_parse_error(text, instant.error()));
  // A message time is exact to the nanosecond: more digits would be lost.
  if (instant->fraction_digits > 9) return fail(time_parse_error(text, "more than nine fraction digits"));
  auto nanos = message_time_of(*instant);
  if (!nanos) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("time \"" + std::string(text) + "\" is outside the message time range")
                    .with_hint("Message times run from 1970-01-01T00:00:00Z to 2554-07-21T23:34:33.709551615Z."));
  }
  return *nanos;
}

}  // namespace tarnwick::core
