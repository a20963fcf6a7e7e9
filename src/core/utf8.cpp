#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tarnwick::core {

bool ascii_only(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const char* s = text.data();
  const std::size_t n = text.size();
  if (n < 8) {
    // Two overlapping words of four, or the bytes one by one.
    if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, s, 4);
      std::memcpy(&hi, s + n - 4, 4);
      return ((lo | hi) & 0x80808080U) == 0;
    }
    unsigned char high = 0;
    for (std::size_t i = 0; i < n; ++i) high |= static_cast<unsigned char>(s[i]);
    return (high & 0x80) == 0;
  }
  // Whole words, the last overlapping the one before it.
  std::uint64_t high = 0, w;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&w, s + i, 8);
    high |= w;
  }
  std::memcpy(&w, s + n - 8, 8);
  return ((high | w) & kHighBits) == 0;
}

// Not simdjson's validator: that would load simdjson's library (and the
// shared C++ runtime it brings) in every command that checks a name or a
// tag. The texts checked are short and mostly ASCII, which passes at once.
bool is_valid_utf8(std::string_view text) {
  if (ascii_only(text)) return true;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = next_code_point(text, i);
    if (is_invalid_step(cp)) return false;
    i += cp.length;
  }
  return true;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += next_code_point(text, i).length) ++n;
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto cp = next_code_point(text, 0);
    if (!is_white_space(cp.value) || (cp.value == 0xfffd)) break;
    text.remove_prefix(cp.length);
  }
  while (!text.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && text.size() - start < 4)
      --start;
    auto cp = next_code_point(text, start);
    if (start + cp.length != text.size() || !is_white_space(cp.value)) break;
    text.remove_suffix(cp.length);
  }
  return text;
}

std::string lossy_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = next_code_point(text, i);
    if (is_invalid_step(cp)) {
      append_utf8(out, 0xfffd);
    } else {
      out.append(text, i, cp.length);
    }
    i += cp.length;
  }
  return out;
}

std::string escape_control_chars(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto cp = next_code_point(text, i);
    char32_t c = cp.value;
    bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);
    if (!control) {
      out.append(text.substr(i, cp.length));
    } else if (c == 0) {
      out += "\\0";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\u{";
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 0xf];
      out += '}';
    }
    i += cp.length;
  }
  return out;
}

}  // namespace tarnwick::core
