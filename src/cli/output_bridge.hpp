// The output services the entry needs, forwarded to the shared output module.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/option_values.hpp"
#include "core/error.hpp"

namespace tarnwick::cli::bridge {

// Writes an error on standard error in the given colour mode and format.
void render_error(const core::Error& error, ColorMode color, OutputFormat format);
// Message and hint of a parser failure, read from its rendered text.
std::string parse_error_message(std::string_view failure_text);
std::string parse_error_hint(std::string_view failure_text);
// One whole text on standard output; a failed write carries a StdoutFailure.
core::Status write_stdout(std::string_view text);
// A report in json or yaml.
core::Status emit_report(const nlohmann::json& value, OutputFormat format);
bool stdout_is_terminal();
bool stderr_is_terminal();

}  // namespace tarnwick::cli::bridge
