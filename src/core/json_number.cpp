#include "core/json_number.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

namespace tarnwick::core {

namespace {

// Positional between 1e-5 and 1e15 and in exponent form outside, as
// nlohmann::json lays its floats out: `digits` (k of them) times
// 10^(n - k).
char* lay_out_float(char* out, const char* digits, int k, int n) {
  constexpr int kMinExp = -4;
  constexpr int kMaxExp = 15;
  if (k <= n && n <= kMaxExp) {
    std::memcpy(out, digits, static_cast<std::size_t>(k));
    std::memset(out + k, '0', static_cast<std::size_t>(n - k));
    out += n;
    *out++ = '.';
    *out++ = '0';
    return out;
  }
  if (0 < n && n <= kMaxExp) {
    std::memcpy(out, digits, static_cast<std::size_t>(n));
    out[n] = '.';
    std::memcpy(out + n + 1, digits + n, static_cast<std::size_t>(k - n));
    return out + k + 1;
  }
  if (kMinExp < n && n <= 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<std::size_t>(-n));
    out += -n;
    std::memcpy(out, digits, static_cast<std::size_t>(k));
    return out + k;
  }
  *out++ = digits[0];
  if (k > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, static_cast<std::size_t>(k - 1));
    out += k - 1;
  }
  *out++ = 'e';
  int e = n - 1;
  *out++ = e < 0 ? '-' : '+';
  if (e < 0) e = -e;
  if (e >= 100) *out++ = static_cast<char>('0' + e / 100);
  *out++ = static_cast<char>('0' + e / 10 % 10);
  *out++ = static_cast<char>('0' + e % 10);
  return out;
}

// A positive finite double whose shortest decimal has a few digits after
// the point (as measured values mostly do), laid out from those digits as
// an integer m over 10^p; null when the general path is needed. m / 10^p
// with m below 2^52 and p at most 22 is one rounded division, so the
// decimal reads back as `value` exactly when the division gives it, and
// the first p that has such an m gives the fewest digits. Below 2^52 the
// interval of decimals that read back as `value`, scaled by 10^p, is
// narrower than 1 and value * 10^p is off it by at most a quarter, so the
// nearest integer to the product is the only m that can fit; where the
// product is off by a quarter (2^51 and above), the next p is past 2^52.
char* write_short_decimal(char* out, double value) {
  constexpr double kBelow = 4503599627370496.0;  // 2^52: m and m + 0.5 exact
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                      1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
  if (value >= 1e15) return nullptr;
  char digits[24];
  if (value >= 1 && value == static_cast<double>(static_cast<std::int64_t>(value))) {
    const int k = static_cast<int>(std::to_chars(digits, digits + sizeof digits,
                                                 static_cast<std::int64_t>(value)).ptr - digits);
    return lay_out_float(out, digits, k, k);
  }
  for (int p = 1; p < static_cast<int>(std::size(kPow10)); ++p) {
    const double y = value * kPow10[p];
    if (y >= kBelow) return nullptr;
    const auto m = static_cast<std::int64_t>(y + 0.5);
    if (static_cast<double>(m) / kPow10[p] != value) continue;
    const int k = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
    return lay_out_float(out, digits, k, k - p);
  }
  return nullptr;
}

}  // namespace

char* write_json_double(char* out, double value) {
  if (std::isfinite(value) && value > 0) {
    if (char* end = write_short_decimal(out, value)) return end;
  } else if (std::isfinite(value) && value < 0) {
    *out = '-';
    if (char* end = write_short_decimal(out + 1, -value)) return end;
  }
  return write_json_double_general(out, value);
}

char* write_json_double_general(char* out, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  // The shortest digits that read back as the same double, whatever the
  // layout: scientific form gives them with their exponent, as
  // "d[.ddd]e(+|-)dd[d]".
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  char digits[24];
  digits[0] = sci[0];
  int k = 1;
  const char* p = sci + 1;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[k++] = *p;
  }
  const bool negative = p[1] == '-';
  int exponent = 0;
  for (p += 2; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  return lay_out_float(out, digits, k, (negative ? -exponent : exponent) + 1);
}

char* write_json_int(char* out, std::int64_t value) {
  return std::to_chars(out, out + kJsonNumberBufferSize, value).ptr;
}

char* write_json_uint(char* out, std::uint64_t value) {
  return std::to_chars(out, out + kJsonNumberBufferSize, value).ptr;
}

void append_json_double(std::string& out, double value) {
  char buf[kJsonNumberBufferSize];
  char* end = write_json_double(buf, value);
  out.append(buf, end);
}

}  // namespace tarnwick::core
