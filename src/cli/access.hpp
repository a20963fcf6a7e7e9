// The `access` command: access keys of this machine's server, issued,
// listed and revoked through the server itself, and this user's saved
// connections to remote servers and the browser's trust in them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "cli/kit/command.hpp"
#include "cli/kit/parser.hpp"
#include "cli/option_values.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

struct CliContext;

// Records of the eight subcommands; values exactly as typed, checked by
// the driver.
namespace access_args {
struct Invite {
  std::optional<std::string> name;
  std::optional<std::string> legacy_name;  // --name
};
struct Connect {
  std::string url;
};
struct Status {
  std::string url;
};
struct Disconnect {
  std::string url;
};
struct Untrust {
  std::string fingerprint;
};
struct Keys {};
struct List {};
struct Revoke {
  std::string id;
};
}  // namespace access_args

using AccessCommand = std::variant<access_args::Invite, access_args::Connect, access_args::Status,
                                   access_args::Disconnect, access_args::Untrust, access_args::Keys,
                                   access_args::List, access_args::Revoke>;

// The record of `access` itself.
struct AccessArgs {
  AccessCommand subcommand;
};

core::Result<int> run_access_command(AccessCommand command, const CliContext& context);

kit::Command access_command_tree();
std::expected<AccessArgs, kit::ExtractError> extract_access_args(kit::Matches& matches);

// ---- Keys through the local server ---------------------------------------

// Where the key routes of a pool directory's own server are, and the
// fingerprint its identity pins.
struct LocalServerEndpoint {
  std::string url;  // "http://<address>/v0/access/<route>"
  std::string server_fingerprint;
};

core::Result<LocalServerEndpoint> check_local_server(const std::filesystem::path& pool_dir, std::string_view route);
// The new key's text.
core::Result<std::string> invite_via_local_server(const std::filesystem::path& pool_dir, std::string_view name);
core::Result<nlohmann::json> list_keys_via_local_server(const std::filesystem::path& pool_dir);
core::Status revoke_via_local_server(const std::filesystem::path& pool_dir, std::string_view id);

// The error of a reply with status 400 or above and body `body` (nothing
// when it could not be read as UTF-8 text of at most 10 MiB): the server's
// own error from its envelope, else one by status.
core::Error local_reply_error(std::uint16_t status, const std::optional<std::string>& body);

// ---- Connections -----------------------------------------------------------

// The key as typed or piped: one line, its trailing "\n" and "\r" removed,
// nothing else trimmed.
std::string strip_key_line(std::string line);

// The setup commands of the two MCP client programs for a destination:
// Claude Code's, then Codex CLI's, each address single-quoted for a POSIX
// shell.
std::pair<std::string, std::string> mcp_setup_commands(std::string_view destination);

// RFC 3339 UTC without fraction for the years 0 to 9999, else the decimal
// seconds.
std::string format_unix_time(std::int64_t seconds);

}  // namespace tarnwick::cli
