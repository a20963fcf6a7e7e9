// The `access` subtree of the command table and the extraction of its record.
#include "cli/access.hpp"

namespace tarnwick::cli {

namespace {

using kit::Arg;
using kit::Command;
using kit::ExtractError;

// Shared closing text for the help pages built with after(). The invite and list pages spell out
// their own variants, since they speak of the new key and of an array, so a change to the output
// formats has to be made in those two places as well.
constexpr std::string_view kFormats =
    "Readable in a terminal; compact JSON in a pipe; --format json emits JSON and --format yaml emits the same "
    "report as YAML.";

std::string after(std::string_view lead) { return std::string(lead) + " " + std::string(kFormats); }

// The argument's id is "url", which extract_access_args looks up, while users see SERVER in help.
// Connect, status and disconnect share it and differ only in the help text, so renaming the id
// here means changing the lookup there.
Arg server_arg(std::string help) {
  return Arg::positional("url").with_value_name("SERVER").with_help(std::move(help)).is_required();
}

// The client name can come in two ways, and the two arguments point at each other: each is
// required unless the other is present, and each conflicts with the other. So `invite alice` and
// `invite --name alice` are accepted, while neither or both are refused. The flag `--name` belongs
// to the id "legacy_name"; the id "name" is the positional one.
Command invite_command() {
  return Command("invite")
      .with_about("Create a named access key on the server machine")
      .with_after_help(
          "Keys grant full access to the selected pool directory. Readable in a terminal; compact JSON in a pipe; "
          "--format json emits JSON and --format yaml emits the same report, including the new key, as YAML.")
      .with_display_order(0)
      .arg(Arg::positional("name")
               .with_value_name("NAME")
               .with_help("Name to identify this client")
               .required_unless_present("legacy_name")
               .conflicts_with("legacy_name"))
      .arg(Arg::option("legacy_name")
               .with_long("name")
               .with_value_name("NAME")
               .with_help("Legacy spelling for the client name")
               .required_unless_present("name")
               .conflicts_with("name"));
}

// Only the server address is declared as an argument. The key has none, so the Connect record
// carries just the URL and the key has to be read later.
Command connect_command() {
  return Command("connect")
      .with_about("Connect this machine to a shared pool server")
      .with_long_about(
          "Verify the server URL and access key, then save the connection for future remote pool commands. The key "
          "is read from a hidden prompt or stdin. Reconnect with the same key to recover a lost local connection.")
      .with_after_help(after("Reads a key from a hidden terminal prompt or stdin, verifies it, and saves the "
                             "connection for this OS user."))
      .with_display_order(3)
      .arg(server_arg("HTTPS address printed by the server"));
}

Command status_command() {
  return Command("status")
      .with_about("Show this machine's connection to a shared pool server")
      .with_long_about(
          "Check saved access, reachability, and browser trust without changing state. A failed reachability or "
          "access check exits nonzero.")
      .with_after_help(after("Checks saved access, reachability, and browser trust without changing state. A failed "
                             "reachability or access check exits nonzero."))
      .with_display_order(5)
      .arg(server_arg("HTTPS address printed by the server"));
}

Command disconnect_command() {
  return Command("disconnect")
      .with_about("Forget this machine's saved connection")
      .with_long_about(
          "Remove this machine's saved access key for a server. This does not revoke the key on the server and works "
          "while the server is offline.")
      .with_after_help(after("Forgets saved credentials for this OS user without contacting the server. Server "
                             "permission remains until revoked."))
      .with_display_order(6)
      .arg(server_arg("HTTPS address of the saved connection"));
}

// Takes a fingerprint instead of a server address, so extraction needs a branch of its own. The
// text is passed on as typed; neither this declaration nor extract_access_args checks its length
// or digits.
Command untrust_command() {
  return Command("untrust")
      .with_about("Remove one exact browser-trusted certificate")
      .with_long_about(
          "Remove the certificate identified by its SHA-256 fingerprint from this OS user's trust store. This works "
          "after the server renews its certificate or goes offline. Native credentials remain saved.")
      .with_after_help(after("Removes browser trust for one exact certificate; native credentials remain saved."))
      .with_display_order(7)
      .arg(Arg::positional("fingerprint")
               .with_value_name("SHA256")
               .with_help("Certificate fingerprint shown by access status")
               .is_required());
}

// Declares no arguments: the --dir its help speaks of is the root command's global option, so it
// reaches the Cli record and not the Keys record.
Command keys_command() {
  return Command("keys")
      .with_about("List access keys on the server machine")
      .with_after_help(after("Lists server-side keys for the selected --dir."))
      .with_display_order(1);
}

Command access_list_command() {
  return Command("list")
      .with_about("List saved server destinations without contacting servers")
      .with_after_help(
          "Reads this OS user's saved destinations without probing servers. Readable in a terminal; compact JSON in "
          "a pipe; --format json emits JSON and --format yaml emits the same array as YAML.")
      .with_display_order(4);
}

Command revoke_command() {
  return Command("revoke")
      .with_about("Revoke an access key on the server machine")
      .with_after_help(after("Withdraws server permission for the selected --dir."))
      .with_display_order(2)
      .arg(Arg::positional("id").with_value_name("ID").with_help("Key ID shown by `access keys`").is_required());
}

}  // namespace

// Each name given to a Command here is matched again as a string in extract_access_args, so a new
// subcommand needs a branch there too, or it ends in the "wasn't recognized" error. The display
// orders run from 0 to 7 without a gap: invite, keys and revoke for the server machine come first,
// then connect, list, status, disconnect and untrust for the client.
Command access_command_tree() {
  // Declared in the record's variant order; help lists them by display order.
  return Command("access")
      .with_about("Manage secure access to a shared pool directory")
      .with_long_about(
          "Create access keys and connect to a shared pool server.\n\nAn access key grants access to every pool in "
          "the server\u2019s pool directory.\nCreate a key with `invite` on the server machine. For Tarnwick CLI "
          "access, use\n`connect` and `status` on the client machine. Remote MCP clients connect directly\nto the "
          "server's HTTPS /mcp URL and authorize through OAuth.\n`connect` asks for the key without displaying it.")
      .with_display_order(8)
      .requires_subcommand()
      .shows_help_when_empty()
      .subcommand(invite_command())
      .subcommand(connect_command())
      .subcommand(status_command())
      .subcommand(disconnect_command())
      .subcommand(untrust_command())
      .subcommand(keys_command())
      .subcommand(access_list_command())
      .subcommand(revoke_command());
}

std::expected<AccessArgs, ExtractError> extract_access_args(kit::Matches& matches) {
  std::string name = matches.subcommand_name();
  std::unique_ptr<kit::Matches> sub = matches.take_subcommand();
  if (!sub) return std::unexpected(ExtractError{"a subcommand is required but one was not provided"});
  kit::Matches& m = *sub;
  // Captures m, which refers into *sub, so sub has to stay alive until the last lookup.
  auto text = [&](std::string_view id) { return kit::required_text(m, id); };
  // Both spellings are handed over as they are, present or not; which of the two holds the name is
  // left to the reader of the record.
  if (name == "invite") return AccessArgs{access_args::Invite{m.one("name"), m.one("legacy_name")}};
  if (name == "keys") return AccessArgs{access_args::Keys{}};
  if (name == "list") return AccessArgs{access_args::List{}};
  if (name == "untrust") {
    auto fingerprint = text("fingerprint");
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    return AccessArgs{access_args::Untrust{std::move(*fingerprint)}};
  }
  if (name == "revoke") {
    auto id = text("id");
    if (!id) return std::unexpected(std::move(id.error()));
    return AccessArgs{access_args::Revoke{std::move(*id)}};
  }
  // Looked up ahead of the name check, but its error is used only for the three commands that
  // declare the argument. An unknown name therefore gets the error at the end, not a complaint
  // about a missing address.
  auto url = text("url");
  if (name == "connect" || name == "status" || name == "disconnect") {
    if (!url) return std::unexpected(std::move(url.error()));
    if (name == "connect") return AccessArgs{access_args::Connect{std::move(*url)}};
    if (name == "status") return AccessArgs{access_args::Status{std::move(*url)}};
    return AccessArgs{access_args::Disconnect{std::move(*url)}};
  }
  return std::unexpected(ExtractError{"the subcommand '" + name + "' wasn't recognized"});
}

}  // namespace tarnwick::cli
