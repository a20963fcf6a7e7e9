/*
 * Reads sizes, durations, points in time and durability names from option text, and writes
 * instants back as RFC 3339 text in UTC. The option parsers trim Unicode white space first, while
 * parse_rfc3339 takes its input exactly as given. Out-of-range values are treated by meaning: a
 * size is refused, a duration saturates, and a time is clamped to the ends of the unsigned
 * nanosecond range. The current time is passed in by the caller, so results depend on the
 * arguments alone.
 */
#include "cli/support_parse.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>

#include "cli/output.hpp"

namespace tarnwick {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// The Unicode White_Space set, so a pasted no-break space is trimmed too; the zero width space
// U+200B lies just outside the range and is kept.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t leading_digits(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i;
}

// Decimal digits only; nothing when empty or above 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops at the first non-digit and still reports success, so the end check is what
  // refuses "12x".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

Error usage(std::string_view message, std::string_view hint) {
  return Error(ErrorKind::Usage).with_message(message).with_hint(hint);
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table directly.
int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too, so that the year within its 400-year era stays in 0 to
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, with 1 March as 0. For 2026-02-02 the year is 2025 and this gives
  // 337 + 2 - 1 = 338.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For 2026-02-02: 5
  // * 146097 + 9469 - 719468 = 20486.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// The inverse of days_from_civil, using the same March-based years and eras.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, so the last day of a leap year does not spill
  // into the next. Day 9469 of an era gives (9469 - 6) / 365 = 25.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Reads exactly `n` digits at `pos`.
std::optional<int> fixed_digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // `pos` moves only on success, after all digits have been checked.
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

// Consumes the character only on a match, so callers can probe for optional parts; `b` is an
// alternative spelling, and 0 means there is none.
bool expect_char(std::string_view s, std::size_t& pos, char a, char b = 0) {
  if (pos < s.size() && (s[pos] == a || (b && s[pos] == b))) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto cp = next_code_point(text, 0);
    if (!is_white_space(cp.value) || (cp.value == 0xfffd)) break;
    text.remove_prefix(cp.length);
  }
  while (!text.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = text.size() - 1;
    // Steps back over continuation bytes, at most to a four-byte sequence, the longest in UTF-8. A
    // trailing C2 A0 is thus read from C2 as one no-break space.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && text.size() - start < 4)
      --start;
    auto cp = next_code_point(text, start);
    // The decoded code point must end exactly at the end of the text; otherwise the tail is
    // malformed and is left in place.
    if (start + cp.length != text.size() || !is_white_space(cp.value)) break;
    text.remove_suffix(cp.length);
  }
  return text;
}

Result<std::uint64_t> parse_size(std::string_view text) {
  auto t = trim_white_space(text);
  auto n = leading_digits(t);
  auto number = t.substr(0, n);
  auto suffix = trim_white_space(t.substr(n));
  auto value = parse_u64(number);
  // `number` holds digits only, so this fails just for no digits or for more than 64 bits, which
  // are the two source texts.
  if (!value) {
    return fail(usage("invalid size", "Use bytes or K/M/G (e.g. 64M).")
                    .with_parse_int_source(number.empty() ? "cannot parse integer from empty string"
                                                          : "number too large to fit in target type"));
  }
  std::uint64_t multiplier = 1;
  if (suffix.size() == 1) {
    switch (suffix[0]) {
      case 'K': case 'k': multiplier = 1ull << 10; break;
      case 'M': case 'm': multiplier = 1ull << 20; break;
      case 'G': case 'g': multiplier = 1ull << 30; break;
      default: return fail(usage("invalid size suffix", "Use K/M/G (e.g. 64M)."));
    }
  } else if (!suffix.empty()) {
    return fail(usage("invalid size suffix", "Use K/M/G (e.g. 64M)."));
  }
  // Dividing the limit avoids overflow in the test itself. 64M passes and gives 67108864, while G
  // allows at most 17179869183.
  if (*value > kU64Max / multiplier) return fail(usage("size overflow", "Use a smaller size value."));
  return *value * multiplier;
}

std::expected<Rfc3339Instant, std::string> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  auto bad = [](std::string_view what) { return std::unexpected(std::string(what)); };
  auto year = fixed_digits(s, pos, 4);
  if (!year || !expect_char(s, pos, '-')) return bad("invalid RFC 3339 date: expected YYYY-");
  auto month = fixed_digits(s, pos, 2);
  if (!month || !expect_char(s, pos, '-')) return bad("invalid RFC 3339 date: expected MM-");
  auto day = fixed_digits(s, pos, 2);
  if (!day) return bad("invalid RFC 3339 date: expected DD");
  // The month is checked before days_in_month uses it as an index.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month))
    return bad("invalid RFC 3339 date: date out of range");
  if (!expect_char(s, pos, 'T', 't')) return bad("invalid RFC 3339 date-time: expected T");
  auto hour = fixed_digits(s, pos, 2);
  if (!hour || !expect_char(s, pos, ':')) return bad("invalid RFC 3339 time: expected hh:");
  auto minute = fixed_digits(s, pos, 2);
  if (!minute || !expect_char(s, pos, ':')) return bad("invalid RFC 3339 time: expected mm:");
  auto second = fixed_digits(s, pos, 2);
  if (!second) return bad("invalid RFC 3339 time: expected ss");
  // A leap second written as 60 is refused.
  if (*hour > 23 || *minute > 59 || *second > 59) return bad("invalid RFC 3339 time: time out of range");
  std::uint32_t nanos = 0;
  if (expect_char(s, pos, '.')) {
    std::size_t digits = 0;
    while (pos < s.size() && is_digit(s[pos])) {
      // Digits after the ninth are read but dropped, so the fraction is truncated, not rounded,
      // and `nanos` stays within 32 bits.
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad("invalid RFC 3339 time: expected fraction digits");
    // Scales a short fraction to nanoseconds: ".5" has one digit, so eight more factors of ten
    // give 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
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
    // The offset is local time minus UTC and is subtracted below: -05:30 gives -19800, which adds
    // five and a half hours.
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return bad("invalid RFC 3339 time: expected Z or an offset");
  }
  if (pos != s.size()) return bad("invalid RFC 3339 date-time: trailing input");
  std::int64_t secs = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                      *hour * 3600 + *minute * 60 + *second - offset;
  return Rfc3339Instant{secs, nanos};
}

std::optional<std::string> format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanos, bool with_fraction) {
  // Rounds down, so that the time of day is never negative: -1 second gives day -1 and remainder
  // 86399, which is 1969-12-31T23:59:59.
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  std::int64_t rem = seconds - days * 86400;
  Civil c = civil_from_days(days);
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (with_fraction && nanos != 0) {
    // Padding to nine digits keeps leading zeros, and the non-zero test above guarantees a digit
    // at which the trimming loop stops.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

// Tries digits plus a unit letter first, then RFC 3339. "5m" gives `now` minus 300 seconds.
std::expected<std::uint64_t, std::string> parse_time_spec(std::string_view text, std::uint64_t now) {
  auto t = trim_white_space(text);
  if (t.size() >= 2) {
    std::uint64_t unit = 0;
    switch (t.back()) {
      case 's': case 'S': unit = 1; break;
      case 'm': case 'M': unit = 60; break;
      case 'h': case 'H': unit = 3600; break;
      case 'd': case 'D': unit = 86400; break;
      default: break;
    }
    auto digits = t.substr(0, t.size() - 1);
    if (unit != 0 && leading_digits(digits) == digits.size()) {
      if (auto n = parse_u64(digits)) {
        // An amount too large to compute reaches back past the epoch, so it means the beginning,
        // 0, as does any age greater than `now`.
        if (*n > kU64Max / unit) return 0;
        std::uint64_t secs = *n * unit;
        if (secs > kU64Max / kNanosPerSecond) return 0;
        std::uint64_t back = secs * kNanosPerSecond;
        return back > now ? 0 : now - back;
      }
    }
  }
  auto instant = parse_rfc3339(t);
  if (!instant) return std::unexpected(instant.error());
  if (instant->seconds < 0) return 0;
  auto secs = static_cast<std::uint64_t>(instant->seconds);
  // The test includes the nanoseconds, so the sum below cannot wrap; later instants are clamped to
  // the maximum.
  if (secs > (kU64Max - instant->nanos) / kNanosPerSecond) return kU64Max;
  return secs * kNanosPerSecond + instant->nanos;
}

Result<std::uint64_t> parse_since(std::string_view text, std::uint64_t now) {
  auto v = parse_time_spec(text, now);
  if (!v) {
    return fail(usage("invalid --since value", "Use RFC 3339 (2026-02-02T23:45:00Z) or relative like 5m.")
                    .with_time_parse_source(v.error()));
  }
  return *v;
}

// Unlike parse_size, this takes no space before the unit and no capital letters. "10s" gives 10000
// ms, and an overflowing product saturates, so code that adds or converts durations must allow for
// the maximum.
Result<DurationMs> parse_duration(std::string_view text) {
  auto refuse = [] { return fail(usage("invalid duration", "Use a number plus ms|s|m|h (e.g. 10s).")); };
  auto t = trim_white_space(text);
  auto n = leading_digits(t);
  if (n == t.size()) return refuse();  // empty, or a bare number
  auto value = parse_u64(t.substr(0, n));
  if (!value) return refuse();
  auto unit = t.substr(n);
  std::uint64_t factor;
  if (unit == "ms") {
    factor = 1;
  } else if (unit == "s") {
    factor = 1000;
  } else if (unit == "m") {
    factor = 60'000;
  } else if (unit == "h") {
    factor = 3'600'000;
  } else {
    return refuse();
  }
  return DurationMs(*value > kU64Max / factor ? kU64Max : *value * factor);
}

Result<Durability> parse_durability(std::string_view text) {
  auto t = trim_white_space(text);
  if (t == "fast") return Durability::Fast;
  if (t == "flush") return Durability::Flush;
  return fail(usage("invalid durability", "Use fast or flush."));
}

}  // namespace tarnwick
