/*
 * Defines the `serve` command on both sides of the parser: what it accepts, and how the parsed
 * matches become a typed record that is then run. The command tree puts the run options on `serve`
 * and hangs the service subcommands below it. After parsing, extract_serve_args builds a
 * ServeArgs, and run_serve either passes its subcommand to the service driver or starts a server
 * in this process. The option ids are plain strings shared by the builder and the extractor, so
 * the two must change together.
 */
#include "cli/serve.hpp"

#include "cli/context.hpp"
#include "serve_entry/serve_entry.hpp"

namespace tarnwick::cli {
using core::Result;
using core::fail;

using kit::Arg;
using kit::Command;

namespace {

constexpr const char* kConnection = "Connection";
constexpr const char* kTls = "TLS";
constexpr const char* kSafety = "Safety";

// Builds one certificate or key option. An id declared through here is read back with path_of, so
// the value ends up as a filesystem path and not as plain text.
Arg path_option(std::string id, std::string help) {
  return Arg::option(std::move(id))
      .with_value_name("PATH")
      .with_help(std::move(help))
      .is_path()
      .with_hint(kit::ValueHint::FilePath)
      .with_heading(kTls);
}

// Keeps "not given" apart from any path: an absent option gives nullopt, whereas converting a
// missing value to an empty path would leave the field filled and look like a choice.
std::optional<std::filesystem::path> path_of(const kit::Matches& m, std::string_view id) {
  auto text = m.one(id);
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

}  // namespace

// A subcommand takes precedence, and args.run is then ignored; `install` carries its own run
// options inside the command. Since args is const, the command is copied into the by-value
// parameter of run_serve_command. An error from the server is moved on to the caller, and a run
// that ends without one gives exit code 0.
Result<int> run_serve(const ServeArgs& args, const CliContext& context) {
  if (args.subcommand) return run_serve_command(*args.subcommand, context);
  if (auto served = serve_entry::run_secure_serve(context.pool_dir, args.run); !served)
    return fail(std::move(served.error()));
  return 0;
}

// Serves both `serve` and `serve install`, so an option added here appears on both. Each id must
// also be read in extract_serve_run_args, or its value is accepted and then dropped. The conflict
// between `server` and `shared_address` is declared on both of them.
Command add_serve_run_args(Command command) {
  return std::move(command)
      .arg(Arg::positional("server")
               .with_value_name("SERVER")
               .with_help("Client-facing HTTPS origin")
               .conflicts_with("shared_address"))
      .arg(Arg::option("bind")
               .with_value_name("ADDRESS")
               .with_help("Local loopback bind address for credential-free administration")
               .with_heading(kConnection))
      .arg(Arg::option("remote_bind")
               .with_value_name("ADDRESS")
               .with_help("Numeric IP:port for authenticated HTTPS (bracket IPv6)")
               .with_heading(kConnection))
      .arg(Arg::option("udp")
               .with_value_name("ADDRESS")
               .with_help(
                   "UDP append input on numeric IP:port (default 127.0.0.1:9701; max 65507 bytes including routing; "
                   "delivery may lose, duplicate, or reorder messages; no receipt, authentication, or encryption)")
               .with_equals_only(std::string(serve_config::kDefaultUdp))
               .with_heading(kConnection))
      .arg(Arg::flag("udp_follow")
               .with_help("Allow UDP followers (unauthenticated and unencrypted; implies UDP input)")
               .with_heading(kConnection))
      .arg(Arg::option("shared_address")
               .with_value_name("URL")
               .with_help("Legacy public HTTPS URL option")
               .conflicts_with("server")
               .with_heading(kConnection))
      .arg(path_option("front_cert", "Certificate used by an HTTPS-terminating proxy (sets the expected remote identity)"))
      .arg(path_option("tls_cert", "Backend TLS certificate path (PEM; requires --tls-key)"))
      .arg(path_option("tls_key", "Backend TLS key path (PEM; requires --tls-cert)"))
      .arg(Arg::option("max_body_bytes")
               .with_value_name("BYTES")
               .with_help("Max request body size in bytes (must be positive)")
               .with_check(kit::check_u64())
               .with_heading(kSafety))
      .arg(Arg::option("max_tail_timeout_ms")
               .with_value_name("MILLISECONDS")
               .with_help("Max tail timeout in milliseconds (must be positive)")
               .with_check(kit::check_u64())
               .with_heading(kSafety))
      .arg(Arg::option("max_tail_concurrency")
               .with_value_name("N")
               .with_help("Max concurrent tail streams (must be positive)")
               .with_check(kit::check_usize())
               .with_heading(kSafety));
}

// Takes the matches of whichever command holds the options: those of `serve` for a direct run,
// those of the subcommand for `install`. It rejects nothing and fills in no defaults, so later
// code can still tell an omitted option from a given one.
ServeRunArgs extract_serve_run_args(const kit::Matches& m) {
  ServeRunArgs run;
  run.server = m.one("server");
  run.bind = m.one("bind");
  run.remote_bind = m.one("remote_bind");
  run.udp = m.one("udp");
  run.udp_follow = m.flag("udp_follow");
  run.shared_address = m.one("shared_address");
  run.front_cert = path_of(m, "front_cert");
  run.tls_cert = path_of(m, "tls_cert");
  run.tls_key = path_of(m, "tls_key");
  run.max_body_bytes = m.unsigned_value("max_body_bytes");
  run.max_tail_timeout_ms = m.unsigned_value("max_tail_timeout_ms");
  // The only limit kept as size_t, hence the cast; it runs only when a value is present, so an
  // omitted option leaves the field empty and does not become 0.
  if (auto n = m.unsigned_value("max_tail_concurrency")) run.max_tail_concurrency = static_cast<std::size_t>(*n);
  return run;
}

Command serve_command_tree() {
  Command serve = Command("serve")
                      .with_about("Share pools securely with named access keys")
                      .with_long_about(
                          "Serve pools locally and share them over HTTPS with named access keys.\n\nRun `tarnwick "
                          "access invite <name>` in another terminal to create a key.")
                      .with_after_help(
                          "EXAMPLES\n  $ tarnwick --dir ./pools serve\n"
                          "  $ tarnwick serve install https://pools.example.com:9743\n"
                          "  $ tarnwick serve status --all --format json\n"
                          "  $ tarnwick --dir ./pools access invite laptop\n\n"
                          "CONSTRAINTS\n"
                          "  - Request body, tail timeout, and tail concurrency limits must be positive\n"
                          "  - The local admin listener stays on loopback; remote clients use HTTPS\n"
                          "  - Installed servers start at boot\n"
                          "  - --udp-follow enables unauthenticated, unencrypted UDP reads and implies UDP input\n"
                          "  - On Linux, install, update, and uninstall need approval through sudo by the pool's "
                          "owner")
                      .with_display_order(7)
                      // Once `serve` has taken an argument, later words are arguments, not subcommands.
                      .args_exclude_subcommands();
  // The run options are placed on `serve` here, and add_serve_subcommands places the same set on
  // `install`.
  return add_serve_subcommands(add_serve_run_args(std::move(serve)));
}

// An unrecognized subcommand ends the extraction with its error before any run option is read.
std::expected<ServeArgs, kit::ExtractError> extract_serve_args(kit::Matches& m) {
  auto subcommand = extract_serve_command(m);
  if (!subcommand) return std::unexpected(std::move(subcommand.error()));
  // The run options come from the outer matches even when a subcommand was found. For `serve
  // install --bind ADDRESS` the address is therefore in the Install record, not in this `run`.
  return ServeArgs{std::move(*subcommand), extract_serve_run_args(m)};
}

}  // namespace tarnwick::cli
