// The one place where a parsed command meets the code that carries it out.
#pragma once

#include <filesystem>

#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

// Runs the command's driver; returns its exit code or its error unchanged.
core::Result<int> dispatch_command(CliCommand command, CliContext context);

// True for the commands that may write Lite3 output (feed, fetch, follow, duplex).
bool is_message_command(const CliCommand& command);

}  // namespace tarnwick::cli
