#include "core/utf8.hpp"

#include <simdjson.h>

namespace tarnwick {

bool is_valid_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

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

}  // namespace tarnwick
