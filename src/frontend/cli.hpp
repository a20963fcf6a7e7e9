// The root command, the parsed records and their extraction.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/doctor.hpp"
#include "cli/pool.hpp"
#include "cli/stream.hpp"
#include "cli/tap.hpp"
#include "frontend/command.hpp"
#include "frontend/parser.hpp"
#include "frontend/values.hpp"

namespace tarnwick::frontend {

inline constexpr std::string_view kProgramName = "tarnwick";
inline constexpr std::string_view kProgramVersion = "1.2.0";

// Records of the top-level commands. The variant order of CliCommand is the
// dispatcher's: Pool, Feed, Serve, Mcp, Access, Fetch, Follow, Tap, Duplex,
// Doctor, Version, Completion; commands arrive with their drivers.
namespace cmd {
using Pool = cli::PoolArgs;
using Feed = cli::FeedArgs;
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

using CliCommand = std::variant<cmd::Pool, cmd::Feed, cmd::Fetch, cmd::Follow, cmd::Tap, cmd::Duplex, cmd::Doctor,
                                cmd::Version, cmd::Completion>;

// The parsed root command line.
struct Cli {
  std::vector<std::string> dir;  // every --dir value, in order
  ColorMode color = ColorMode::Auto;
  std::optional<OutputFormat> format;
  CliCommand command;
};

// A record extraction failure: its message only; the root adds the usage line.
struct ExtractError {
  std::string message;
};
template <typename T>
using Extracted = std::expected<T, ExtractError>;

// Extraction helpers for record fields (id = field name).
ExtractError missing_argument(std::string_view id);
Extracted<std::string> required_text(const Matches& m, std::string_view id);
Extracted<std::uint64_t> required_unsigned(const Matches& m, std::string_view id);

// One top-level command: how to build its subtree and how to read its record.
// A new command adds its record to `cmd` and to CliCommand (in variant order),
// an entry here (same order), and its case in dispatch_command and
// is_message_command; the compiler points at every visit that misses it.
struct CommandEntry {
  Command (*build)();
  Extracted<CliCommand> (*extract)(Matches& matches);
};
// The top-level commands in variant order.
const std::vector<CommandEntry>& command_entries();

// The whole tree, built anew on each call.
Command cli_command();
// Parses argv (program path first, already normalised) into a Cli.
std::expected<Cli, ParseFailure> extract_cli(const std::vector<std::string>& argv);

}  // namespace tarnwick::frontend
