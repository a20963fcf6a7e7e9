// The one JSON string escape of the program's output, byte for byte as
// nlohmann::json::dump writes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::core {

// What the escape does past quote, backslash and the C0 controls.
enum class JsonStringBytes {
  AsIs,      // every other byte as it is
  Utf8Only,  // refuses text that is not valid UTF-8
  // For a terminal: also U+007F..U+009F as \u00xx and each byte that is not
  // UTF-8 as U+FFFD, still valid JSON.
  Terminal,
};

// Appends `text` as a JSON string: quote, backslash and the C0 controls
// escaped (\b \f \n \r \t, others as \u00xx in lower-case hex). With
// Utf8Only, text that is not valid UTF-8 appends nothing and returns false;
// otherwise it returns true.
bool append_json_string(std::string& out, std::string_view text,
                        JsonStringBytes bytes = JsonStringBytes::AsIs);

// The common case of every form at once: `text` of printable ASCII without
// quote or backslash is appended quoted, followed by `suffix`; any other
// text appends nothing and returns false.
bool append_plain_json_string(std::string& out, std::string_view text, std::string_view suffix = {});
// append_json_string (AsIs or Utf8Only) for a text append_plain_json_string
// has already turned down: it is not tried as plain again.
bool append_escaped_json_string(std::string& out, std::string_view text, JsonStringBytes bytes);

// The most bytes the AsIs and Utf8Only forms of a text of n bytes take,
// quotes included.
constexpr std::size_t json_string_room(std::size_t n) { return 6 * n + 2; }
// The longest text to write into room made for it at once; a longer one
// goes through append_json_string, which makes room piece by piece.
inline constexpr std::size_t kJsonStringInPlace = 4096;
// The AsIs or Utf8Only escape written at `out`, which has room for
// json_string_room(text.size()) bytes; returns its end, or nullptr for
// Utf8Only text that is not valid UTF-8.
char* write_json_string(char* out, std::string_view text, JsonStringBytes bytes);

// Reads the four hex digits after a "\u" at `p` (moved past what it read):
// the code point, a high surrogate taken with the "\uDC00".."\uDFFF" escape
// that must follow it. False for a bad digit or a lone surrogate.
inline bool read_json_u_escape(const char*& p, const char* end, char32_t& cp) {
  auto hex4 = [&](char32_t& v) {
    if (end - p < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p++;
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      v = (v << 4) | static_cast<char32_t>(d);
    }
    return true;
  };
  if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
  if (cp < 0xD800 || cp > 0xDBFF) return true;
  char32_t low = 0;
  if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
  p += 2;
  if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
  cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  return true;
}

}  // namespace tarnwick::core
