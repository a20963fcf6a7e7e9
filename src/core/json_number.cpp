#include "core/json_number.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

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

}  // namespace

char* write_json_double(char* out, double value) {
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
