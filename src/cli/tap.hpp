// `tap`: runs a command as a child process and records its life in a local
// pool: a start message, one message per output line, an exit message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/kit/command.hpp"
#include "cli/kit/parser.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

struct CliContext;

// Fields are the argument ids.
struct TapArgs {
  std::string pool;
  bool create = false;
  std::optional<std::string> create_size;
  std::vector<std::string> tag;
  bool quiet = false;
  std::string durability = "fast";
  std::vector<std::string> command;  // everything after "--"
};

// Returns the wrapped command's exit code (128 + the signal for a command
// killed by one), or the first error.
core::Result<int> run_tap(const TapArgs& args, const CliContext& context);

// Seconds with one decimal and "s": 1234 ms is "1.2s".
std::string format_elapsed_seconds(std::uint64_t elapsed_ms);

kit::Command tap_command_tree();
std::expected<TapArgs, kit::ExtractError> extract_tap_args(kit::Matches& matches);

}  // namespace tarnwick::cli
