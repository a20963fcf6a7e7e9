// The root command, the parsed records and their extraction.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/access.hpp"
#include "cli/doctor.hpp"
#include "cli/kit/command.hpp"
#include "cli/kit/parser.hpp"
#include "cli/mcp.hpp"
#include "cli/option_values.hpp"
#include "cli/pool.hpp"
#include "cli/serve.hpp"
#include "cli/stream.hpp"
#include "cli/tap.hpp"

namespace tarnwick::cli {

inline constexpr std::string_view kProgramName = "tarnwick";
// From the project version of the build.
inline constexpr std::string_view kProgramVersion = TARNWICK_VERSION;

// Records of the top-level commands. The variant order of CliCommand is the
// dispatcher's: Pool, Feed, Serve, Mcp, Access, Fetch, Follow, Tap, Duplex,
// Doctor, Version, Completion.
namespace cmd {
using Pool = cli::PoolArgs;
using Feed = cli::FeedArgs;
using Serve = cli::ServeArgs;
using Mcp = cli::McpArgs;
using Access = cli::AccessArgs;
using Fetch = cli::FetchArgs;
using Follow = cli::FollowArgs;
using Tap = cli::TapArgs;
using Duplex = cli::DuplexArgs;
using Doctor = cli::DoctorArgs;
struct Version {};
struct Completion {
  CompletionShell shell = CompletionShell::Bash;
};
}  // namespace cmd

using CliCommand = std::variant<cmd::Pool, cmd::Feed, cmd::Serve, cmd::Mcp, cmd::Access, cmd::Fetch, cmd::Follow, cmd::Tap, cmd::Duplex,
                                cmd::Doctor, cmd::Version, cmd::Completion>;

// The parsed root command line.
struct Cli {
  std::vector<std::string> dir;  // every --dir value, in order
  ColorMode color = ColorMode::Auto;
  std::optional<OutputFormat> format;
  CliCommand command;
};

// One top-level command: how to build its subtree and how to read its record.
// A new command adds its record to `cmd` and to CliCommand (in variant order),
// an entry here (same order), and its case in dispatch_command and
// is_message_command; the compiler points at every visit that misses it.
struct CommandEntry {
  std::string_view name;  // the name of the command `build` makes
  kit::Command (*build)();
  kit::Extracted<CliCommand> (*extract)(kit::Matches& matches);
};
// The top-level commands in variant order.
const std::vector<CommandEntry>& command_entries();

// The whole tree, built anew on each call.
kit::Command cli_command();
// Parses argv (program path first, already normalised) into a Cli.
std::expected<Cli, kit::ParseFailure> extract_cli(const std::vector<std::string>& argv);

}  // namespace tarnwick::cli
