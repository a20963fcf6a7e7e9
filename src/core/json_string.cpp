#include "core/json_string.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/utf8.hpp"

namespace tarnwick::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

// High bit set in each byte of `w` below 0x20 or equal to a quote or a
// backslash (and at times in a byte after one of those, which only ends a
// fast run early).
inline std::uint64_t needs_escape(std::uint64_t w) {
  const std::uint64_t control = (w - 0x20 * kOnes) & ~w;
  const std::uint64_t quote = w ^ (0x22 * kOnes), slash = w ^ (0x5C * kOnes);
  return (control | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) & kHigh;
}

// The escape of a byte below 0x20, a quote or a backslash, at `out`;
// returns its end.
char* write_escape(char* out, unsigned char c) {
  char second = 0;
  switch (c) {
    case '"': second = '"'; break;
    case '\\': second = '\\'; break;
    case '\b': second = 'b'; break;
    case '\f': second = 'f'; break;
    case '\n': second = 'n'; break;
    case '\r': second = 'r'; break;
    case '\t': second = 't'; break;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      std::memcpy(out, esc, 6);
      return out + 6;
    }
  }
  out[0] = '\\';
  out[1] = second;
  return out + 2;
}

void append_escape(std::string& out, unsigned char c) {
  char esc[6];
  out.append(esc, static_cast<std::size_t>(write_escape(esc, c) - esc));
}

// The body of the AsIs and Utf8Only forms at `out`, which has room for
// json_string_room(n) bytes; returns its end, with `high` set when a byte
// had its high bit set.
char* write_body(char* out, const char* s, std::size_t n, bool& high) {
  std::size_t i = 0;
  // Eight bytes at a time while none needs escaping.
  std::uint64_t high_bits = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (needs_escape(w)) break;
    high_bits |= w;
    std::memcpy(out + i, &w, 8);
  }
  out += i;
  unsigned char tail_high = 0;
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    tail_high |= c;
    if (c >= 0x20 && c != '"' && c != '\\') {
      *out++ = static_cast<char>(c);
    } else {
      out = write_escape(out, c);
    }
  }
  high = ((high_bits & kHigh) != 0) || (tail_high & 0x80) != 0;
  return out;
}

// The Terminal form, quotes included: read code point by code point
// wherever a byte is not plain ASCII. Kept apart so that the common forms
// stay small.
[[gnu::noinline]] void append_terminal_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const std::size_t n = text.size();
  std::size_t run = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (needs_escape(w) | ((w | (w + kOnes)) & kHigh)) break;  // or a byte at 0x7F or above
  }
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x7f && c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    const CodePoint cp = c < 0x80 ? CodePoint{c, 1} : next_code_point(text, i);
    if (cp.length > 1 && cp.value > 0x9f) {
      i += cp.length;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (cp.value < 0x7f) {
      append_escape(out, c);
    } else if (cp.value <= 0x9f) {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[cp.value >> 4], kHex[cp.value & 15]};
      out.append(esc, 6);
    } else {
      append_utf8(out, 0xfffd);  // a byte that is not UTF-8
    }
    i += cp.length;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

// Up to eight bytes of `s` (n of them, 1 to 7) in one word, some perhaps
// twice and the rest a plain letter: enough to ask of each byte whether it
// is plain, without a call to copy them.
inline std::uint64_t short_word(const char* s, std::size_t n) {
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, s, 4);
    std::memcpy(&hi, s + n - 4, 4);
    return lo | static_cast<std::uint64_t>(hi) << 32;
  }
  const auto b = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(s[i])); };
  return (0x61 * kOnes & ~0xFFFFFFull) | b(0) | b(n / 2) << 8 | b(n - 1) << 16;
}

// Printable ASCII without quote or backslash, eight bytes at a time (the
// last word overlapping the one before it).
inline bool plain_json_text(const char* s, std::size_t n) {
  if (n == 0) return true;
  if (n < 8) {
    const std::uint64_t w = short_word(s, n);
    return (needs_escape(w) | (w & kHigh)) == 0;
  }
  std::uint64_t bad = 0;
  std::uint64_t w;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&w, s + i, 8);
    bad |= needs_escape(w) | (w & kHigh);
  }
  std::memcpy(&w, s + n - 8, 8);
  return (bad | needs_escape(w) | (w & kHigh)) == 0;
}

// Copies n bytes with fixed-size moves where n is small, overlapping where
// it is not a whole number of them.
inline void copy_short(char* to, const char* from, std::size_t n) {
  if (n >= 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace

bool append_plain_json_string(std::string& out, std::string_view text, std::string_view suffix) {
  const std::size_t n = text.size();
  if (!plain_json_text(text.data(), n)) return false;
  // One write of the quoted text: most strings of a message are a few
  // bytes long, and an append per quote costs more than the copy.
  // The new size is returned as counted here: the library may hand the
  // operation a larger size than was asked for when it grows the string.
  const std::size_t at = out.size();
  const std::size_t size = at + n + 2 + suffix.size();
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    p += at;
    *p++ = '"';
    copy_short(p, text.data(), n);
    p += n;
    *p++ = '"';
    copy_short(p, suffix.data(), suffix.size());
    return size;
  });
  return true;
}

char* write_json_string(char* out, std::string_view text, JsonStringBytes bytes) {
  *out++ = '"';
  bool high = false;
  out = write_body(out, text.data(), text.size(), high);
  *out++ = '"';
  // Pure ASCII needs no further check.
  if (high && bytes == JsonStringBytes::Utf8Only && !is_valid_utf8(text)) return nullptr;
  return out;
}

// Flattened, as the escape below: the plain case inlines.
[[gnu::flatten]] bool append_json_string(std::string& out, std::string_view text, JsonStringBytes bytes) {
  if (bytes == JsonStringBytes::Terminal) [[unlikely]] {
    append_terminal_string(out, text);
    return true;
  }
  return append_plain_json_string(out, text) || append_escaped_json_string(out, text, bytes);
}

// Flattened so that the writes inline: most strings of a message are a few
// bytes long, and a call per quote would cost more than the scan.
[[gnu::flatten]] bool append_escaped_json_string(std::string& out, std::string_view text, JsonStringBytes bytes) {
  const std::size_t mark = out.size();
  // Room for the longest escape of a piece, written in place, then cut to
  // what was: a long text never asks for six times its size at once.
  bool high = false;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(text.size() - at, kJsonStringInPlace);
    const std::size_t start = out.size();
    out.resize_and_overwrite(start + json_string_room(n), [&](char* p, std::size_t) {
      char* w = p + start;
      if (at == 0) *w++ = '"';
      bool piece_high = false;
      w = write_body(w, text.data() + at, n, piece_high);
      high = high || piece_high;
      if (at + n == text.size()) *w++ = '"';
      return static_cast<std::size_t>(w - p);
    });
    at += n;
  } while (at < text.size());
  // Pure ASCII needs no further check.
  if (high && bytes == JsonStringBytes::Utf8Only && !is_valid_utf8(text)) {
    out.resize(mark);
    return false;
  }
  return true;
}

}  // namespace tarnwick::core
