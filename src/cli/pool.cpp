/*
 * Runs the four `pool` subcommands and defines their part of the command tree. pool_command_tree
 * declares the arguments, extract_pool_args turns the parsed matches into one record of the
 * PoolCommand variant, and run_pool_command hands that record to its runner. The runners share a
 * pattern: check the references, do the work, then write a JSON or YAML report, terminal text or a
 * table, depending on the context's format and on whether stdout is a terminal. Errors return
 * through Result; the int is the exit code, and only delete gives one other than 0.
 */
#include "cli/pool.hpp"

#include <set>

#include "cli/command_pool.hpp"
#include "cli/context.hpp"
#include "cli/output.hpp"
#include "cli/output_error.hpp"
#include "cli/output_support.hpp"
#include "cli/overload.hpp"
#include "cli/pool_clients.hpp"
#include "cli/pool_create_report.hpp"
#include "cli/pool_delete_report.hpp"
#include "cli/pool_hints.hpp"
#include "cli/pool_info_report.hpp"
#include "cli/pool_list.hpp"
#include "cli/pool_ref.hpp"
#include "cli/unit_values.hpp"
#include "platform/file.hpp"
#include "pool_info_json/pool_info_json.hpp"

namespace tarnwick::cli {
using core::CreateOptions;
using core::Error;
using core::ErrorKind;
using core::PoolTarget;
using core::Result;
using core::Status;
using core::escape_control_chars;
using core::fail;
using core::lossy_utf8;

using pool_info_json::pool_info_json;

using api::LocalClient;

namespace fs = std::filesystem;

namespace {

// The cast checks nothing, so context.format must already hold the value of an OutputFormat
// enumerator.
OutputFormat format_of(const CliContext& context) { return static_cast<OutputFormat>(context.format); }

// Stops at the first refused name and returns its error. An empty list passes.
Status refuse_udp_names(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (auto refused = refuse_udp_ref(n); !refused) return refused;
  }
  return {};
}

Error pool_usage(std::string_view message, std::string_view hint) {
  return Error(ErrorKind::Usage).with_message(message).with_hint(hint);
}

}  // namespace

// The command is taken by value because the lambdas take non-const references, which need a
// modifiable variant to bind to. std::visit demands a lambda for each alternative, so a record
// added to PoolCommand does not compile until it has one here.
Result<int> run_pool_command(PoolCommand command, const CliContext& context) {
  return std::visit(Overload{[&](pool_args::Create& c) { return run_pool_create(c, context); },
                             [&](pool_args::Info& c) { return run_pool_info(c, context); },
                             [&](pool_args::Delete& c) { return run_pool_delete(c, context); },
                             [&](pool_args::List& c) { return run_pool_list(c, context); }},
                    command);
}

// ---- pool create ------------------------------------------------------------

Result<int> run_pool_create(const pool_args::Create& args, const CliContext& context) {
  // This runs before the "://" check, so a name that refuse_udp_ref refuses gets that error and
  // not the general one about local names.
  if (auto udp = refuse_udp_names(args.names); !udp) return fail(std::move(udp.error()));
  for (const auto& n : args.names) {
    if (n.find("://") != std::string::npos) {
      return fail(pool_usage("pool create accepts local pool names or paths only",
                        "Create a pool on the server with its local CLI."));
    }
  }
  const fs::path& dir = context.pool_dir;
  std::uint64_t size = kDefaultPoolSize;
  if (args.size) {
    auto parsed = parse_size(*args.size);
    if (!parsed) return fail(std::move(parsed.error()));
    size = *parsed;
  }
  // The capacity is checked against the size that will be used, so --index-capacity without --size
  // is measured against the default size.
  if (auto ok = check_index_capacity(size, args.index_capacity); !ok) return fail(std::move(ok.error()));

  // Every name is resolved before a pool is created, so one bad name stops the command with
  // nothing made. paths[i] belongs to args.names[i]; the creation loop pairs them by index, so
  // neither list may be reordered or filtered alone.
  std::vector<fs::path> paths;
  for (const auto& n : args.names) {
    auto path = resolve_local_pool_ref(n, dir);
    if (!path) return fail(std::move(path.error()));
    paths.push_back(std::move(*path));
  }
  std::set<fs::path> seen;
  for (const auto& p : paths) {
    const bool exists = platform::stat_path(p).has_value();
    // The set catches a path given twice in one command, which the file check cannot see because
    // neither pool exists yet. With `foo foo` the first insert succeeds, the second returns false,
    // and the command fails with AlreadyExists before creating either.
    if (!seen.insert(p).second || exists) {
      return fail(Error(ErrorKind::AlreadyExists)
                      .with_message("pool already exists")
                      .with_path(p)
                      .with_hint("Choose a different name or remove the existing pool file."));
    }
  }
  // Comes after the checks, so a command refused above never gets as far as making the directory.
  if (auto made = ensure_pool_dir(dir); !made) return fail(std::move(made.error()));
  const LocalClient client = local_pool_client(dir);

  std::vector<nlohmann::json> created;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Unlike delete, creation stops at the first failure. If the second of three pools fails, the
    // first has been created, the third is not tried, and the error is returned in place of a
    // report.
    auto info = client.create_pool(PoolTarget::file(paths[i]), CreateOptions{size, args.index_capacity});
    if (!info) return fail(std::move(info.error()));
    created.push_back(pool_info_json(args.names[i], *info));
  }

  Status written;
  // The report format is tested first, so asking for one wins even when stdout is a terminal. Only
  // the other formats depend on where the output goes.
  if (is_report_format(format_of(context))) {
    written = emit_report(nlohmann::json{{"created", created}}, format_of(context));
  } else if (stdout_is_terminal()) {
    written = write_stdout(created_pools_text(created, dir));
  } else {
    written = render_table({"NAME", "SIZE", "INDEX", "PATH"}, created_pool_rows(created, dir));
  }
  if (!written) return fail(std::move(written.error()));
  return 0;
}

// ---- pool list --------------------------------------------------------------

Result<int> run_pool_list(const pool_args::List& args, const CliContext& context) {
  if (args.server) {
    if (auto refused = refuse_udp_ref(*args.server); !refused) return fail(std::move(refused.error()));
  }
  const fs::path& dir = context.pool_dir;
  // Both sources give the same entry type, so everything below handles local and remote pools
  // alike, apart from the empty message and the flag passed to pool_table_rows.
  auto entries = args.server ? remote_pool_list(*args.server) : local_pool_list(dir);
  if (!entries) return fail(std::move(entries.error()));

  Status written;
  if (is_report_format(format_of(context))) {
    // Starts as an explicit array because a default json value is null: with no pools the report
    // must hold an empty list, not null.
    nlohmann::json pools = nlohmann::json::array();
    for (const auto& e : *entries) pools.push_back(pool_list_entry_json(e));
    written = emit_report(nlohmann::json{{"pools", std::move(pools)}}, format_of(context));
  } else {
    const bool terminal = stdout_is_terminal();
    // The friendly message is for terminals only. Redirected output with no pools still goes
    // through render_table, so a script gets the table form in both cases.
    if (terminal && entries->empty()) {
      written = write_stdout(args.server ? "No pools found at " + escape_control_chars(*args.server) + "\n"
                                         : "No pools found in " + display_dir_path(dir) +
                                               "\n\n  Create one: tarnwick pool create <name>\n");
    } else {
      // Only the wide layout has the STATUS and DETAIL columns, so one entry with an error
      // switches the whole table to it, even in a terminal. With three pools of which one is
      // unreadable, all three rows get eight columns. The same flag goes to pool_table_rows and
      // picks the header, which keeps cells and headings in step.
      bool wide = !terminal;
      for (const auto& e : *entries) wide = wide || e.error.has_value();
      auto rows = pool_table_rows(*entries, args.server.has_value(), dir, terminal, wide);
      written = wide ? render_table({"NAME", "STATUS", "SIZE", "OLDEST", "NEWEST", "MTIME", "PATH", "DETAIL"}, rows)
                     : render_table({"NAME", "SIZE", "MSGS", "MODIFIED", "PATH"}, rows);
    }
  }
  if (!written) return fail(std::move(written.error()));
  return 0;
}

// ---- pool info --------------------------------------------------------------

Result<int> run_pool_info(const pool_args::Info& args, const CliContext& context) {
  auto ref = parse_pool_ref(args.name, context.pool_dir);
  if (!ref) return fail(std::move(ref.error()));
  if (std::holds_alternative<UdpPoolRef>(*ref)) return fail(udp_ref_unsupported_error());
  auto served = pool_client_for(*ref, "pool info", context.pool_dir);
  if (!served) return fail(std::move(served.error()));
  auto info = served->client->pool_info(served->target);
  if (!info) {
    // A server's error is its own, with the pool as its path.
    if (info.error().kind() != ErrorKind::NotFound || std::holds_alternative<RemotePoolRef>(*ref)) {
      return fail(std::move(info.error()));
    }
    // A local NotFound is replaced by a new error, so the hint is chosen from the name as typed:
    // hint_pool_not_found leaves an error alone if it already has a hint. Other kinds of local
    // error were returned unchanged above.
    return fail(hint_pool_not_found(Error(ErrorKind::NotFound).with_message("not found"), args.name));
  }
  Status written;
  if (is_report_format(format_of(context))) {
    written = emit_report(pool_info_json(args.name, *info), format_of(context));
  } else {
    written = write_stdout(pool_info_text(args.name, *info, stdout_is_terminal()));
  }
  if (!written) return fail(std::move(written.error()));
  return 0;
}

// ---- pool delete ------------------------------------------------------------

Result<int> run_pool_delete(const pool_args::Delete& args, const CliContext& context) {
  // A UDP address refuses the whole command before anything is deleted. The other bad references
  // are handled inside the loop, where they fail only their own entry.
  if (auto udp = refuse_udp_names(args.names); !udp) return fail(std::move(udp.error()));
  const fs::path& dir = context.pool_dir;
  const LocalClient client = local_pool_client(dir);
  // The loop fills all the forms of the result at once: deleted and failed for the report, rows
  // for the redirected table, outcomes for the terminal text. A new case in the loop has to feed
  // each of them.
  nlohmann::json deleted = nlohmann::json::array();
  nlohmann::json failed = nlohmann::json::array();
  std::vector<std::vector<std::string>> rows;
  std::vector<DeleteOutcome> outcomes;
  std::optional<ErrorKind> first_failure;

  for (const auto& name : args.names) {
    // Set only once the name has resolved. An outcome that is still a success has therefore passed
    // through that branch, which is why the success case below may dereference path without a
    // test.
    std::optional<fs::path> path;
    Result<void> outcome;
    if (name.find("://") != std::string::npos) {
      outcome = fail(pool_usage("pool delete accepts local pool names or paths only",
                           "Use pool names/paths for local delete, or call remote APIs directly."));
    } else if (auto resolved = resolve_local_pool_ref(name, dir); !resolved) {
      outcome = fail(std::move(resolved.error()));
    } else {
      path = std::move(*resolved);
      if (auto removed = client.delete_pool(PoolTarget::file(*path)); !removed) outcome = fail(delete_failure(std::move(removed.error()), *path));
    }
    if (outcome) {
      deleted.push_back({{"pool", name}, {"path", lossy_utf8(path->string())}});
      rows.push_back({name, "OK", display_path_under(*path, dir), ""});
      // The kind is a filler here; delete_report_text reads it only when a failure text is
      // present.
      outcomes.push_back({name, std::nullopt, ErrorKind::Internal});
      continue;
    }
    const Error& e = outcome.error();
    // The fallback text matters because delete_report_text tells failure from success by whether a
    // text is present, so even an error without a message must supply one.
    std::string message = e.message().value_or("error");
    // error_json_value wraps its result in an "error" key. Taking the inner value keeps the entry
    // from nesting one "error" inside another.
    failed.push_back({{"pool", name}, {"error", error_json_value(e)["error"]}});
    // An error need not carry a path; the refusal of a URL above sets none, so its row shows "-".
    rows.push_back({name, "ERR", e.path() ? display_path_under(*e.path(), dir) : "-", message});
    outcomes.push_back({name, message, e.kind()});
    if (!first_failure) first_failure = e.kind();
  }

  Status written;
  if (is_report_format(format_of(context))) {
    written = emit_report(nlohmann::json{{"deleted", std::move(deleted)}, {"failed", std::move(failed)}},
                          format_of(context));
  } else if (stdout_is_terminal()) {
    written = write_stdout(delete_report_text(outcomes, dir));
  } else {
    written = render_table({"NAME", "STATUS", "PATH", "DETAIL"}, rows);
  }
  // A report that cannot be written returns its own error in place of the exit code below. The
  // deletions have already happened by then.
  if (!written) return fail(std::move(written.error()));
  // Later failures do not change the code. Adding one keeps a kind numbered 0 from looking like
  // success: a first failure of kind number 3 exits with 4, whatever follows it.
  return first_failure ? static_cast<int>(*first_failure) + 1 : 0;
}

// ---- Command tree -----------------------------------------------------------

namespace {

using kit::Arg;
using kit::Command;

// The ids given to Arg are the strings extract_pool_args looks up, and no compile-time check ties
// them together, so rename both sides at once. The size stays text here and is parsed by
// run_pool_create, while index_capacity is checked as a 32-bit value during parsing.
Command create_command() {
  return Command("create")
      .arg(Arg::positional("names").with_help("Pool name(s) to create").is_required().is_multiple())
      .arg(Arg::option("size").with_help("Pool size (bytes or K/M/G)"))
      .arg(Arg::option("index_capacity")
               .with_help("Inline index slots (default: auto; 0 disables; may use at most half the pool)")
               .with_check(kit::check_u32()))
      .with_display_order(0)
      .shows_help_when_empty()
      .with_about("Create one or more pools")
      .with_long_about(
          "Create pool files. Default size is 1MB (use --size for larger).\n\nPools include an inline sequence "
          "index by default for fast `get(seq)` lookups.")
      .with_after_help(
          "EXAMPLES\n  $ tarnwick pool create foo\n  $ tarnwick pool create --size 8M bar baz quux\n  $ tarnwick "
          "pool create --size 8M --index-capacity 4096 indexed\n  $ tarnwick pool create --format json foo\n\n"
          "NOTES\n  - Sizes: 64K, 1M, 8M, 1G (K/M/G are 1024-based)");
}

Command info_command() {
  return Command("info")
      .arg(Arg::positional("name").with_help("Pool ref: local name/path or HTTP(S) pool URL").is_required())
      .with_display_order(2)
      .shows_help_when_empty()
      .with_about("Show pool metadata and bounds")
      .with_long_about(
          "Show local or remote pool size, bounds, and metrics. Readable in a terminal; compact JSON in a pipe; "
          "--format json emits JSON and --format yaml emits the same report as YAML.")
      .with_after_help(
          "EXAMPLES\n  $ tarnwick pool info foo\n  $ tarnwick pool info foo --format json\n\nTARGET AND OUTPUT\n  "
          "Local names/paths and HTTP(S) pool URLs are accepted.\n  Readable in a terminal; compact JSON in a "
          "pipe; --format json emits one report.");
}

Command delete_command() {
  return Command("delete")
      .arg(Arg::positional("names").with_help("Pool name(s) or path(s)").is_required().is_multiple())
      .with_display_order(3)
      .shows_help_when_empty()
      .with_about("Delete one or more pool files")
      .with_long_about("Delete one or more pool files (destructive, cannot be undone).")
      .with_after_help(
          "EXAMPLES\n  $ tarnwick pool delete foo\n  $ tarnwick pool delete foo bar baz\n  $ tarnwick pool delete "
          "--format json foo bar\n\nNOTES\n  - Readable output in a terminal; compact JSON in a pipe or file.\n  - "
          "Use --format json or --format yaml for machine-readable output.\n  - Best effort: attempts all deletes "
          "and reports per-pool failures.\n  - Exits non-zero if any requested pool failed to delete.");
}

// The server is optional and help is not shown for an empty command line, because a bare `pool
// list` is a complete command that lists the local directory.
Command pool_list_command() {
  return Command("list")
      .arg(Arg::positional("server").with_help("HTTPS server origin (omit for local pools)"))
      .with_display_order(1)
      .with_about("List local pools or a remote server directory")
      .with_long_about(
          "List local pools or pools at the supplied HTTPS server origin.\n\nPrints a readable table in a terminal "
          "or compact JSON in a pipe or file. Use --format to choose another output format.")
      .with_after_help(
          "EXAMPLES\n  $ tarnwick pool list\n  $ tarnwick pool list --format json\n  $ tarnwick pool list "
          "https://pools.example.net:9743 --format json\n\nNOTES\n  - Readable output in a terminal; compact JSON "
          "in a pipe or file.\n  - Use --format json or --format yaml for machine-readable output.\n  - "
          "Non-.tarnwick files are ignored.\n  - Pools that cannot be read include an error field.");
}

using kit::ExtractError;
using kit::missing_argument;

}  // namespace

// The display orders, not the order of these calls, rank the subcommands as create, list, info,
// delete. Each one added here also needs a branch in extract_pool_args.
Command pool_command_tree() {
  return Command("pool")
      .subcommand(create_command())
      .subcommand(info_command())
      .subcommand(delete_command())
      .subcommand(pool_list_command())
      .requires_subcommand()
      .shows_help_when_empty()
      .with_display_order(5)
      .with_about("Manage pool files")
      .with_long_about(
          "Create and inspect pool files.\n\nPools are persistent ring buffers: multiple writers, multiple "
          "readers, crash-safe.")
      .with_after_help(
          "EXAMPLES\n  $ tarnwick pool create foo\n  $ tarnwick pool create --size 8M bar baz\n  $ tarnwick pool "
          "info foo\n  $ tarnwick pool list\n  $ tarnwick pool delete foo\n  $ tarnwick pool delete foo bar baz\n\n"
          "NOTES\n  - Default location: ~/.tarnwick/pools (override with --dir)");
}

// Takes the subcommand's matches out of the parent, so they live only until this function returns
// and the records must own their values.
std::expected<PoolArgs, ExtractError> extract_pool_args(kit::Matches& matches) {
  std::string name = matches.subcommand_name();
  std::unique_ptr<kit::Matches> sub = matches.take_subcommand();
  if (!sub) return std::unexpected(ExtractError{"a subcommand is required but one was not provided"});
  kit::Matches& m = *sub;
  if (name == "create") {
    pool_args::Create c;
    c.names = m.all("names");
    c.size = m.one("size");
    // The narrowing loses nothing because check_u32 on the argument limits the value first. An
    // absent option leaves the field empty, which check_index_capacity accepts.
    if (auto cap = m.unsigned_value("index_capacity")) c.index_capacity = static_cast<std::uint32_t>(*cap);
    return PoolArgs{std::move(c)};
  }
  if (name == "info") {
    auto n = kit::required_text(m, "name");
    if (!n) return std::unexpected(std::move(n.error()));
    return PoolArgs{pool_args::Info{std::move(*n)}};
  }
  if (name == "delete") return PoolArgs{pool_args::Delete{m.all("names")}};
  if (name == "list") return PoolArgs{pool_args::List{m.one("server")}};
  // Reached when the tree accepts a subcommand that has no branch above.
  return std::unexpected(ExtractError{"the subcommand '" + name + "' wasn't recognized"});
}

}  // namespace tarnwick::cli
