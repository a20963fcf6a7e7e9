/*
 * Converts between RFC 3339 text and Unix seconds with nanoseconds. The parser moves one position
 * from left to right, and the first part that does not fit ends it with a message for that part.
 * The writer splits the seconds into a day and a second of that day and fills the caller's buffer,
 * reusing the date text in a cache that successive calls may share.
 */
#include "core/rfc3339.hpp"

#include <chrono>
#include <cstring>

namespace tarnwick::core {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// The days that four-digit years cover.
constexpr std::int64_t kFirstDay = sys_days{std::chrono::year{0} / 1 / 1}.time_since_epoch().count();
constexpr std::int64_t kLastDay = sys_days{std::chrono::year{9999} / 12 / 31}.time_since_epoch().count();

// `v` must be below 100, or the first character is no digit. No terminator is written.
char* put2(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
  return out + 2;
}

// Reads exactly `n` digits at `pos`.
std::optional<int> fixed_digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // `pos` moves only after all `n` digits have been read, so a failure leaves it where it was.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

// A `b` of 0 means there is no second spelling to accept.
bool expect_char(std::string_view s, std::size_t& pos, char a, char b = 0) {
  if (pos < s.size() && (s[pos] == a || (b && s[pos] == b))) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

std::expected<Rfc3339Instant, std::string> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  auto bad = [](std::string_view what) { return std::unexpected(std::string(what)); };
  auto year = fixed_digits(s, pos, 4);
  if (!year || !expect_char(s, pos, '-')) return bad("invalid RFC 3339 date: expected YYYY-");
  auto month = fixed_digits(s, pos, 2);
  if (!month || !expect_char(s, pos, '-')) return bad("invalid RFC 3339 date: expected MM-");
  auto day = fixed_digits(s, pos, 2);
  if (!day) return bad("invalid RFC 3339 date: expected DD");
  const year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                            std::chrono::day{static_cast<unsigned>(*day)}};
  // Catches what the digit counts let through, such as month 13 or 29 February in a common year.
  if (!date.ok()) return bad("invalid RFC 3339 date: date out of range");
  if (!expect_char(s, pos, 'T', 't')) return bad("invalid RFC 3339 date-time: expected T");
  auto hour = fixed_digits(s, pos, 2);
  if (!hour || !expect_char(s, pos, ':')) return bad("invalid RFC 3339 time: expected hh:");
  auto minute = fixed_digits(s, pos, 2);
  if (!minute || !expect_char(s, pos, ':')) return bad("invalid RFC 3339 time: expected mm:");
  auto second = fixed_digits(s, pos, 2);
  if (!second) return bad("invalid RFC 3339 time: expected ss");
  // A leap second, written as :60, is refused.
  if (*hour > 23 || *minute > 59 || *second > 59) return bad("invalid RFC 3339 time: time out of range");
  std::uint32_t nanos = 0;
  std::size_t digits_seen = 0;
  if (expect_char(s, pos, '.')) {
    std::size_t digits = 0;
    while (pos < s.size() && is_digit(s[pos])) {
      // Digits past the ninth are counted but dropped without rounding, which also keeps `nanos`
      // within 32 bits.
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad("invalid RFC 3339 time: expected fraction digits");
    // Scales a short fraction to nanoseconds: ".25" reads as 25 and seven steps make it 250000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    digits_seen = digits;
  }
  std::int64_t offset = 0;
  if (expect_char(s, pos, 'Z', 'z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    auto oh = fixed_digits(s, pos, 2);
    if (!oh || !expect_char(s, pos, ':')) return bad("invalid RFC 3339 offset: expected hh:mm");
    auto om = fixed_digits(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return bad("invalid RFC 3339 offset: expected hh:mm");
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return bad("invalid RFC 3339 time: expected Z or an offset");
  }
  if (pos != s.size()) return bad("invalid RFC 3339 date-time: trailing input");
  // Local time less its offset is UTC: 1970-01-01T01:00:00+02:00 gives 3600 - 7200 = -3600. The
  // day count is widened first so that the product cannot overflow a 32-bit int.
  std::int64_t secs = std::int64_t{sys_days{date}.time_since_epoch().count()} * 86400 + *hour * 3600 +
                      *minute * 60 + *second - offset;
  return Rfc3339Instant{secs, nanos, digits_seen};
}

char* write_rfc3339_utc(char* out, std::int64_t seconds, std::uint32_t nanos, bool with_fraction,
                        Rfc3339DateCache* dates) {
  std::int64_t day_count = seconds / 86400;
  std::int64_t sod = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a step back: -1 becomes day -1,
  // second 86399, which is 1969-12-31T23:59:59.
  if (sod < 0) {
    sod += 86400;
    --day_count;
  }
  // Tested before anything is written, so a null result leaves both `out` and the cache untouched.
  if (day_count < kFirstDay || day_count > kLastDay) return nullptr;
  Rfc3339DateCache own;
  Rfc3339DateCache& cache = dates ? *dates : own;
  char* const kept_date = cache.text;
  // The date is rebuilt only when the day changes. A shared cache is modified here without a lock,
  // so threads must not use one at the same time.
  if (day_count != cache.day) {
    const year_month_day date{sys_days{days{day_count}}};
    const auto year = static_cast<unsigned>(static_cast<int>(date.year()));
    char* d = put2(kept_date, year / 100);
    d = put2(d, year % 100);
    *d++ = '-';
    d = put2(d, static_cast<unsigned>(date.month()));
    *d++ = '-';
    d = put2(d, static_cast<unsigned>(date.day()));
    *d = 'T';
    cache.day = day_count;
  }
  // The text is copied whole, so its size must match the eleven characters of "YYYY-MM-DDT".
  std::memcpy(out, kept_date, sizeof cache.text);
  out += sizeof cache.text;
  const auto s = static_cast<unsigned>(sod);
  out = put2(out, s / 3600);
  *out++ = ':';
  out = put2(out, s / 60 % 60);
  *out++ = ':';
  out = put2(out, s % 60);
  // Zero nanoseconds give no fraction even when one is asked for; this also guarantees a nonzero
  // digit to stop the trimming of zeros below.
  if (with_fraction && nanos != 0) {
    char digits[9];
    std::uint32_t f = nanos;
    // Filled from the last digit so that leading zeros stay: 5000000 becomes "005000000", then is
    // trimmed to "005".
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

std::optional<std::string> format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanos, bool with_fraction) {
  char buf[kRfc3339TextMax];
  // The buffer must hold 30 characters at most: 11 for the date, 8 for the time, 10 for the
  // fraction and the Z.
  char* end = write_rfc3339_utc(buf, seconds, nanos, with_fraction);
  if (!end) return std::nullopt;
  return std::string(buf, end);
}

}  // namespace tarnwick::core
