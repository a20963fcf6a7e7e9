// Notices on standard error, and the timeout line of follow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/option_values.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

struct Notice {
  std::string kind;
  std::string time;
  std::string cmd;
  std::string pool;
  std::string message;
  nlohmann::json details = nlohmann::json::object();
};

// Writes the notice on standard error after the standard output held back
// (StdoutBuffering), so that it follows what was printed before it. When
// that output fails to go out, the notice is not written and the failure
// is the result.
core::Status emit_notice(const Notice& notice, ColorMode color, OutputFormat format);
// The lines `emit_notice` writes, each a separate write.
std::vector<std::string> notice_text_lines(const Notice& notice, bool color_on);
nlohmann::json notice_to_json(const Notice& notice);
// "No messages received (timed out after <text>).", only on a terminal.
void print_timeout_notice(std::string_view timeout_text);
std::string timeout_notice_text(std::string_view timeout_text);

}  // namespace tarnwick::cli
