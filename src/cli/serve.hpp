// The `serve` command: its run options, shared with `serve install`, and
// its place in the command tree. The options travel as typed and are
// validated by the serve configuration.
#pragma once

#include <expected>

#include "core/error.hpp"
#include "cli/kit/command.hpp"
#include "cli/kit/parser.hpp"
#include "serve_config/serve_config.hpp"

namespace tarnwick::frontend {
struct CliContext;
struct ExtractError;
}  // namespace tarnwick::frontend

namespace tarnwick::cli {

using serve_config::ServeRunArgs;

// The record of `serve` itself: the options of one server run.
struct ServeArgs {
  ServeRunArgs run;
};

// Runs the server with these options until it stops.
Result<int> run_serve(const ServeArgs& args, const frontend::CliContext& context);

// Adds the twelve run options to a command, in field order.
frontend::Command add_serve_run_args(frontend::Command command);
// Reads them back: an option not given leaves its field empty; `udp_follow`
// is always filled.
ServeRunArgs extract_serve_run_args(const frontend::Matches& matches);

frontend::Command serve_command_tree();
std::expected<ServeArgs, frontend::ExtractError> extract_serve_args(frontend::Matches& matches);

}  // namespace tarnwick::cli
