// The `serve` command: its run options, shared with `serve install`, and
// its place in the command tree. The options travel as typed and are
// validated by the serve configuration.
#pragma once

#include <expected>

#include "cli/kit/command.hpp"
#include "cli/kit/parser.hpp"
#include "cli/serve_service.hpp"
#include "core/error.hpp"
#include "serve_config/serve_config.hpp"

namespace tarnwick::cli {

struct CliContext;

using serve_config::ServeRunArgs;

// The record of `serve`: a service subcommand, or none, and the options of
// one server run, which only a run without a subcommand uses.
struct ServeArgs {
  std::optional<ServeCommand> subcommand;
  ServeRunArgs run;
};

// Runs the service subcommand, or else the server with these options until
// it stops.
core::Result<int> run_serve(const ServeArgs& args, const CliContext& context);

// Adds the twelve run options to a command, in field order.
kit::Command add_serve_run_args(kit::Command command);
// Reads them back: an option not given leaves its field empty; `udp_follow`
// is always filled.
ServeRunArgs extract_serve_run_args(const kit::Matches& matches);

kit::Command serve_command_tree();
std::expected<ServeArgs, kit::ExtractError> extract_serve_args(kit::Matches& matches);

}  // namespace tarnwick::cli
