/*
 * Each function passes its arguments on to the cli function of the same name, so locking, held
 * output and error wrapping all happen there. Without the cli:: qualifier a call would find the
 * bridge function itself and recurse.
 */
#include "cli/output_bridge.hpp"

#include "cli/output.hpp"
#include "cli/output_error.hpp"

namespace tarnwick::cli::bridge {
using core::Error;
using core::Status;

bool stdout_is_terminal() { return cli::stdout_is_terminal(); }
bool stderr_is_terminal() { return cli::stderr_is_terminal(); }

void render_error(const Error& error, ColorMode color, OutputFormat format) {
  cli::render_error(error, color, format);
}

std::string parse_error_message(std::string_view text) { return cli::parse_error_message(text); }
std::string parse_error_hint(std::string_view text) { return cli::parse_error_hint(text); }

Status write_stdout(std::string_view text) { return cli::write_stdout(text); }

Status emit_report(const nlohmann::json& value, OutputFormat format) { return cli::emit_report(value, format); }

}  // namespace tarnwick::cli::bridge
