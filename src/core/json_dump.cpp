#include "core/json_dump.hpp"

#include "core/json_string.hpp"
#include "core/utf8.hpp"

namespace tarnwick::core {

void append_dump_string(std::string& out, const std::string& text, JsonDumpErrors errors) {
  if (append_json_string(out, text, JsonStringBytes::Utf8Only)) return;
  if (errors == JsonDumpErrors::Replace) {
    append_json_string(out, lossy_utf8(text));
    return;
  }
  throw nlohmann::json::type_error::create(316, "invalid UTF-8 text in a JSON string",
                                           static_cast<const nlohmann::json*>(nullptr));
}

}  // namespace tarnwick::core
