/*
 * Turns option text with units into 64-bit numbers: byte sizes, points in time and durations. Each
 * parser trims the text, measures the leading run of digits and converts it with one strict
 * decimal helper, then picks a multiplier from the unit. Each product is checked by division
 * before it is made, so it cannot wrap; what happens past the limit differs: sizes are refused,
 * relative times fall to 0 and durations stick at the maximum.
 */
#include "cli/unit_values.hpp"

#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>

#include "core/rfc3339.hpp"
#include "core/utf8.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::message_time_of;
using core::parse_rfc3339;
using core::trim_white_space;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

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
  // Both checks matter: from_chars reports overflow through `ec`, and stops without an error at
  // the first character that is no digit.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

Error unit_usage(std::string_view message, std::string_view hint) {
  return Error(ErrorKind::Usage).with_message(message).with_hint(hint);
}

}  // namespace

Result<std::uint64_t> parse_size(std::string_view text) {
  auto t = trim_white_space(text);
  auto n = leading_digits(t);
  auto number = t.substr(0, n);
  // Trimmed again, so "64 M" is taken like "64M".
  auto suffix = trim_white_space(t.substr(n));
  auto value = parse_u64(number);
  if (!value) {
    return fail(unit_usage("invalid size", "Use bytes or K/M/G (e.g. 64M).")
                    .with_parse_int_source(number.empty() ? "cannot parse integer from empty string"
                                                          : "number too large to fit in target type"));
  }
  std::uint64_t multiplier = 1;
  if (suffix.size() == 1) {
    switch (suffix[0]) {
      case 'K': case 'k': multiplier = 1ull << 10; break;
      case 'M': case 'm': multiplier = 1ull << 20; break;
      case 'G': case 'g': multiplier = 1ull << 30; break;
      default: return fail(unit_usage("invalid size suffix", "Use K/M/G (e.g. 64M)."));
    }
  } else if (!suffix.empty()) {
    return fail(unit_usage("invalid size suffix", "Use K/M/G (e.g. 64M)."));
  }
  // With G the largest number that passes is 17179869183, as 17179869184 * 2^30 is exactly 2^64.
  if (*value > kU64Max / multiplier) return fail(unit_usage("size overflow", "Use a smaller size value."));
  return *value * multiplier;
}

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
    // With at least one digit before the unit, parse_u64 can fail here only on overflow; such text
    // goes on to the date parser, whose error is then returned.
    if (unit != 0 && leading_digits(digits) == digits.size()) {
      if (auto n = parse_u64(digits)) {
        if (*n > kU64Max / unit) return 0;
        std::uint64_t secs = *n * unit;
        // "213503d" is 18446659200 s and still fits in nanoseconds; "213504d" does not and gives
        // 0, the epoch.
        if (secs > kU64Max / kNanosPerSecond) return 0;
        std::uint64_t back = secs * kNanosPerSecond;
        // Reaching back past the epoch also gives 0, since the unsigned subtraction would wrap to
        // a far future time.
        return back > now ? 0 : now - back;
      }
    }
  }
  auto instant = parse_rfc3339(t);
  if (!instant) return std::unexpected(instant.error());
  // A time before the first message time is before every message, one past
  // the last after every one.
  if (auto nanos = message_time_of(*instant)) return *nanos;
  return instant->seconds < 0 ? 0 : kU64Max;
}

Result<std::uint64_t> parse_since(std::string_view text, std::uint64_t now) {
  auto v = parse_time_spec(text, now);
  if (!v) {
    return fail(unit_usage("invalid --since value", "Use RFC 3339 (2026-02-02T23:45:00Z) or relative like 5m.")
                    .with_time_parse_source(v.error()));
  }
  return *v;
}

Result<DurationMs> parse_duration(std::string_view text) {
  auto refuse = [] { return fail(unit_usage("invalid duration", "Use a number plus ms|s|m|h (e.g. 10s).")); };
  auto t = trim_white_space(text);
  auto n = leading_digits(t);
  if (n == t.size()) return refuse();  // empty, or a bare number
  auto value = parse_u64(t.substr(0, n));
  // Refuses text that starts with its unit, such as "ms", as well as numbers above 64 bits.
  if (!value) return refuse();
  // Neither trimmed nor folded to one case, so "10 s" and "10S" are refused.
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
  // "10s" gives 10000; "5124095576031h" is just too large and gives the maximum.
  return DurationMs(*value > kU64Max / factor ? kU64Max : *value * factor);
}

}  // namespace tarnwick::cli
