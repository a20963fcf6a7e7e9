// The one JSON string escape of the program's compact output, byte for
// byte as nlohmann::json::dump writes it.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// Appends `text` as a JSON string: quote, backslash and the C0 controls
// escaped (\b \f \n \r \t, others as \u00xx), every other byte as is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tarnwick
