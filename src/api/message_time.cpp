// Message time text: RFC 3339 in UTC, written and read by hand on <chrono>
// so the hot path formats into a stack buffer without allocating.
#include <chrono>
#include <ctime>
#include <cstring>
#include <limits>

#include "api/message.hpp"
#include "platform/clock.hpp"

namespace tarnwick {
namespace {

// The writer splits a time by this factor and the parser multiplies it back, so both must share
// one value for the text to round-trip.
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000ull;
constexpr std::uint64_t kSecondsPerDay = 86'400ull;

// Holds only for `v` below 100, since a larger value would give a first character past '9'. A
// single digit gets its leading zero: 7 becomes "07".
char* put2(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
  return out + 2;
}

}  // namespace

// Writes at most 30 characters and no terminating NUL, so the caller must bring the room and take
// the length from the returned end. 1'500'000'000 gives "1970-01-01T00:00:01.5Z".
char* write_timestamp_text(char* out, std::uint64_t nanos) {
  using namespace std::chrono;
  const std::uint64_t secs = nanos / kNanosPerSecond;
  const auto frac = static_cast<std::uint32_t>(nanos % kNanosPerSecond);
  const std::uint64_t day_count = secs / kSecondsPerDay;
  const auto sod = static_cast<unsigned>(secs % kSecondsPerDay);
  // The largest u64 is 213'503 days after 1970, so the narrowing to int loses nothing.
  const year_month_day date{sys_days{days{static_cast<int>(day_count)}}};
  const int year = static_cast<int>(date.year());
  out = put2(out, static_cast<unsigned>(year / 100));
  out = put2(out, static_cast<unsigned>(year % 100));
  *out++ = '-';
  out = put2(out, static_cast<unsigned>(date.month()));
  *out++ = '-';
  out = put2(out, static_cast<unsigned>(date.day()));
  *out++ = 'T';
  out = put2(out, sod / 3600);
  *out++ = ':';
  out = put2(out, sod / 60 % 60);
  *out++ = ':';
  out = put2(out, sod % 60);
  // A whole second gets no fraction at all. The test also guards the trimming loop below, which
  // needs a nonzero digit to stop at.
  if (frac != 0) {
    char digits[9];
    std::uint32_t f = frac;
    // Filled from the right so that leading zeros stay: 50'000'000 becomes "050000000", then "05"
    // once trimmed.
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    int len = 9;
    while (digits[len - 1] == '0') --len;
    *out++ = '.';
    std::memcpy(out, digits, static_cast<std::size_t>(len));
    out += len;
  }
  *out++ = 'Z';
  return out;
}

Result<std::string> format_timestamp_nanos(std::uint64_t nanos) {
  // Every u64 lies between 1970 and 2554, so the four-digit form always holds.
  char buf[kTimestampTextMax];
  char* end = write_timestamp_text(buf, nanos);
  return std::string(buf, end);
}

// Drops the error's detail for callers that only need to know whether there is a text.
std::optional<std::string> format_rfc3339(std::uint64_t nanos) {
  auto text = format_timestamp_nanos(nanos);
  if (!text) return std::nullopt;
  return std::move(*text);
}

Result<std::uint64_t> now_unix_nanos() {
  timespec ts{};
  // The reading is used only for this check; the returned time comes from the message clock below.
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) {
    return fail(Error(ErrorKind::Internal)
                    .with_message("time went backwards")
                    .with_system_time_source("system clock is set before 1970"));
  }
  // Same 100 ns grain as the platform message clock.
  return platform::message_clock_now_ns();
}

namespace {

// The message quotes the whole input, while `why` goes into the source as the particular reason.
Error time_parse_error(std::string_view text, std::string_view why) {
  return Error(ErrorKind::Usage)
      .with_message("invalid RFC 3339 time \"" + std::string(text) + "\"")
      .with_time_parse_source(why);
}

// Reads exactly `n` digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, unsigned& value) {
  // On failure `pos` stays where it was, but `value` may hold the digits read so far.
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return true;
}

// `b` is an optional second spelling, such as 't' for 'T'; NUL means there is none. `pos` moves
// only on a match.
bool expect(std::string_view s, std::size_t& pos, char a, char b = '\0') {
  if (pos >= s.size() || (s[pos] != a && (b == '\0' || s[pos] != b))) return false;
  ++pos;
  return true;
}

}  // namespace

Result<std::uint64_t> parse_timestamp_nanos(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  unsigned y, mo, d, h, mi, s;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, d) || !expect(text, pos, 'T', 't') ||
      !read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, s)) {
    return fail(time_parse_error(text, "expected YYYY-MM-DDTHH:MM:SS"));
  }
  std::uint64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth digit is refused even when it is zero, which keeps `frac` below one second.
      if (digits == 9) return fail(time_parse_error(text, "more than nine fraction digits"));
      frac = frac * 10 + static_cast<std::uint64_t>(text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return fail(time_parse_error(text, "expected fraction digits"));
    // Scales the fraction to nanoseconds: ".5" is read as 5 with one digit, and eight more steps
    // make it 500'000'000.
    for (; digits < 9; ++digits) frac *= 10;
  }
  std::int64_t offset_secs = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    unsigned oh, om;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return fail(time_parse_error(text, "invalid UTC offset"));
    }
    offset_secs = (static_cast<std::int64_t>(oh) * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return fail(time_parse_error(text, "expected Z or a UTC offset"));
  }
  if (pos != text.size()) return fail(time_parse_error(text, "trailing characters"));

  const year_month_day date{year{static_cast<int>(y)}, month{mo}, day{d}};
  // 60 seconds is allowed by RFC 3339 only for leap seconds, which message
  // times never carry.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) {
    return fail(time_parse_error(text, "date or time out of range"));
  }
  const std::int64_t day_count = sys_days{date}.time_since_epoch().count();
  // Local time is ahead of UTC for a positive offset, hence the subtraction:
  // 1970-01-01T02:00:00+02:00 gives 0.
  const std::int64_t secs = day_count * 86'400 + h * 3600 + mi * 60 + s - offset_secs;
  constexpr auto kMaxSecs = static_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max() / kNanosPerSecond);
  constexpr auto kMaxFracAtMax = std::numeric_limits<std::uint64_t>::max() % kNanosPerSecond;
  // Tested after the offset is applied, so 1969-12-31T23:00:00-01:00 is accepted as 0. The
  // fraction matters only in the last second, and the bounds keep the final multiplication and
  // addition within 64 bits.
  if (secs < 0 || secs > kMaxSecs || (secs == kMaxSecs && frac > kMaxFracAtMax)) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("time \"" + std::string(text) + "\" is outside the message time range")
                    .with_hint("Message times run from 1970-01-01T00:00:00Z to 2554-07-21T23:34:33.709551615Z."));
  }
  return static_cast<std::uint64_t>(secs) * kNanosPerSecond + frac;
}

}  // namespace tarnwick
