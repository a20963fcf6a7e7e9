// The one JSON string escape of the program's output, byte for byte as
// nlohmann::json::dump writes it.
#pragma once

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

// Whether every byte of `text` is below 0x80.
bool ascii_only(std::string_view text);

// The common case of every form at once: `text` of printable ASCII without
// quote or backslash is appended quoted, followed by `suffix`; any other
// text appends nothing and returns false.
bool append_plain_json_string(std::string& out, std::string_view text, std::string_view suffix = {});

}  // namespace tarnwick::core
