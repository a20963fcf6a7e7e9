#include "core/json_dump.hpp"

#include <cstdio>

#include "core/json_string.hpp"
#include "core/utf8.hpp"

namespace tarnwick::core {

namespace {

// Where text stops being UTF-8, in the words nlohmann's dump uses.
std::string utf8_fault(const std::string& text) {
  char hex[8];
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = next_code_point(text, i);
    if (!is_invalid_step(cp)) {
      i += cp.length;
      continue;
    }
    // The byte that breaks the sequence begun at i: the first that is not
    // a continuation, or the end of the text.
    std::size_t at = i + 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    while (want > 1 && at < text.size() && at < i + want && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    if (want > 1 && at == text.size()) {
      std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(text.back()));
      return std::string("incomplete UTF-8 string; last byte: 0x") + hex;
    }
    if (want == 1 || at == i + want) at = i;
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(text[at]));
    return "invalid UTF-8 byte at index " + std::to_string(at) + ": 0x" + hex;
  }
  return "invalid UTF-8 text";
}

}  // namespace

void append_dump_string(std::string& out, const std::string& text, JsonDumpErrors errors) {
  if (append_json_string(out, text, JsonStringBytes::Utf8Only)) return;
  if (errors == JsonDumpErrors::Replace) {
    append_json_string(out, lossy_utf8(text));
    return;
  }
  throw nlohmann::json::type_error::create(316, utf8_fault(text), static_cast<const nlohmann::json*>(nullptr));
}

}  // namespace tarnwick::core
