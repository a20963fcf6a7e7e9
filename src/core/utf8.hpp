// UTF-8 in one place: encoding a code point, stepping through text, and
// checking or repairing text from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::core {

// Writes the UTF-8 bytes of `cp` (at most U+10FFFF; callers pass valid
// scalar values or U+FFFD) at `out`; returns the end of what it wrote.
template <typename Byte>
inline Byte* write_utf8(Byte* out, char32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<Byte>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<Byte>(0xC0 | (cp >> 6));
    *out++ = static_cast<Byte>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<Byte>(0xE0 | (cp >> 12));
    *out++ = static_cast<Byte>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<Byte>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<Byte>(0xF0 | (cp >> 18));
    *out++ = static_cast<Byte>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<Byte>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<Byte>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Appends the UTF-8 bytes of `cp`, as write_utf8 writes them.
inline void append_utf8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, static_cast<std::size_t>(write_utf8(bytes, cp) - bytes));
}

// One UTF-8 step: the code point at `text[pos]` and its byte length. An
// invalid or cut sequence (a stray byte, an overlong form, a surrogate, a
// value above U+10FFFF) reads as U+FFFD of length 1.
struct CodePoint {
  char32_t value;
  std::size_t length;
};
inline CodePoint next_code_point(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xfffd, 1};
  }
  if (pos + len > text.size()) return {0xfffd, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xc0) != 0x80) return {0xfffd, 1};
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0xfffd, 1};
  return {cp, len};
}

// True when the step read a byte that is not UTF-8 (a U+FFFD written in
// the text is three bytes long).
inline bool is_invalid_step(CodePoint cp) { return cp.length == 1 && cp.value == 0xfffd; }

// True when all of `text` is valid UTF-8, by the same rules as
// next_code_point.
bool is_valid_utf8(std::string_view text);
// Whether every byte of `text` is below 0x80.
bool ascii_only(std::string_view text);

// Characters in `text` by next_code_point's steps, for padding columns: a
// byte that is not UTF-8 counts as one.
std::size_t code_point_count(std::string_view text);

// True for the characters of the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without the White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// `text` with every byte that does not begin a valid sequence replaced by
// U+FFFD, the rest as it is.
std::string lossy_utf8(std::string_view text);

// Replaces control characters (U+0000..U+001F, U+007F..U+009F) by visible
// escapes: \0 \t \n \r, else \u{hex}.
std::string escape_control_chars(std::string_view text);

}  // namespace tarnwick::core
