#include "core/rfc3339.hpp"

#include <fmt/format.h>

namespace tarnwick {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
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
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month))
    return bad("invalid RFC 3339 date: date out of range");
  if (!expect_char(s, pos, 'T', 't')) return bad("invalid RFC 3339 date-time: expected T");
  auto hour = fixed_digits(s, pos, 2);
  if (!hour || !expect_char(s, pos, ':')) return bad("invalid RFC 3339 time: expected hh:");
  auto minute = fixed_digits(s, pos, 2);
  if (!minute || !expect_char(s, pos, ':')) return bad("invalid RFC 3339 time: expected mm:");
  auto second = fixed_digits(s, pos, 2);
  if (!second) return bad("invalid RFC 3339 time: expected ss");
  if (*hour > 23 || *minute > 59 || *second > 59) return bad("invalid RFC 3339 time: time out of range");
  std::uint32_t nanos = 0;
  std::size_t digits_seen = 0;
  if (expect_char(s, pos, '.')) {
    std::size_t digits = 0;
    while (pos < s.size() && is_digit(s[pos])) {
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad("invalid RFC 3339 time: expected fraction digits");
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
  std::int64_t secs = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                      *hour * 3600 + *minute * 60 + *second - offset;
  return Rfc3339Instant{secs, nanos, digits_seen};
}

std::optional<std::string> format_rfc3339_utc(std::int64_t seconds, std::uint32_t nanos, bool with_fraction) {
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  std::int64_t rem = seconds - days * 86400;
  Civil c = civil_from_days(days);
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (with_fraction && nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace tarnwick
