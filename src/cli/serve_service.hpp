// The service subcommands of `serve`: their records, their place in the
// command tree, and their drivers (the server tables of `serve status`, the
// reports of the service commands).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "cli/kit/command.hpp"
#include "cli/kit/parser.hpp"
#include "cli/option_values.hpp"
#include "core/error.hpp"
#include "serve_config/serve_config.hpp"

namespace tarnwick::service {
struct Status;
}

namespace tarnwick::cli {

struct CliContext;

namespace serve_cmd {
struct Install {
  serve_config::ServeRunArgs run;
  bool no_udp = false;
  bool no_udp_follow = false;
};
struct Start {};
struct Stop {};
struct Restart {};
struct Uninstall {};
struct Logs {
  std::optional<std::size_t> tail;
  bool follow = false;
};
struct Status {
  bool all = false;
};
}  // namespace serve_cmd

using ServeCommand = std::variant<serve_cmd::Install, serve_cmd::Start, serve_cmd::Stop, serve_cmd::Restart,
                                  serve_cmd::Uninstall, serve_cmd::Logs, serve_cmd::Status>;

// Adds the seven subcommands to `serve`, in record order.
kit::Command add_serve_subcommands(kit::Command serve);
// The subcommand chosen, when one was: nothing for a word that is none of
// the seven (the serve options keep it).
std::expected<std::optional<ServeCommand>, kit::ExtractError> extract_serve_command(kit::Matches& matches);

core::Result<int> run_serve_command(ServeCommand command, const CliContext& context);

// The report of a service command: `command` is "install", "start",
// "restart", "stop" or "uninstall".
core::Status print_serve_report(std::string_view command, const service::Status& status, OutputFormat format);

}  // namespace tarnwick::cli
