// The life of a tarnwick process: mode selection, argument pre-scans, parsing,
// settling format, colour and directory, dispatch and the exit code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/option_values.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

// Runs the whole program and ends the process with its exit code.
[[noreturn]] void run_main(int argc, char** argv);

// The normal command-line mode over an argument list (program path first);
// returns the exit code instead of ending the process.
int run_cli(const std::vector<std::string>& args);

// "---version"/"---help" become their two-dash forms until "--" was seen.
std::string normalize_arg(std::string arg, bool& seen_dashdash);

// The format argument errors are rendered in, before any parse: the first
// --format value that names a format, else by whether stdout is a terminal.
OutputFormat error_format_prescan(const std::vector<std::string>& args, bool stdout_terminal);
// True when two --dir values before "--" differ as texts.
bool dir_values_conflict(const std::vector<std::string>& args);

// Default hints, applied in this order to a driver's error that has no hint.
core::Error hint_corrupt(core::Error error);
core::Error hint_by_kind(core::Error error);
core::Error hint_internal(core::Error error);

// The environment variable the internal-failure hint names.
inline constexpr std::string_view kBacktraceVariable = "TARNWICK_BACKTRACE";

}  // namespace tarnwick::cli
