/*
 * Holds the root command, a table of the commands below it, and the path from the argument words
 * to a filled Cli record. Each table row pairs a name with a function that builds the command's
 * tree and one that extracts its record. extract_cli picks the rows whose names occur among the
 * words, root_command builds the tree for them, and extract_cli_among parses, reads the global
 * options and dispatches to the row's extractor. Rows are passed about as indexes into
 * command_entries(), so a list of indexes and the root's subcommands must keep the same order.
 */
#include "cli/cli.hpp"

#include <algorithm>

namespace tarnwick::cli {
using core::fail;

namespace {

constexpr std::string_view kAbout = "Persistent JSON message pools for local and host-adjacent IPC";

// The command list of this page is fixed text, uneven spacing included.
constexpr std::string_view kRootTemplate =
    "{about-with-newline}\n{before-help}USAGE\n  {usage}\n\nCOMMANDS\n  Send and read\n"
    "    feed POOL [MESSAGE | --file PATH]    Append complete messages (stdin when omitted)\n"
    "    follow POOL [--tail N | --since TIME]\n"
    "                [--no-follow] [--replay SPEED]\n"
    "                [--tag TAG] [--where EXPR] [--one] [--timeout DURATION]\n"
    "    fetch POOL SEQ                      Read one message\n"
    "    tap POOL -- COMMAND...              Capture command output\n"
    "    duplex POOL [--me NAME]              Send and receive in one session\n\n"
    "  Manage pools\n"
    "    pool create NAME... [--size SIZE]    Create local pools\n"
    "    pool list [SERVER]                   List local or remote pools\n"
    "    pool info POOL                      Inspect capacity, bounds, and metrics\n"
    "    pool delete POOL...                  Delete local pools\n"
    "    doctor <POOL | --all>                Check local pool integrity\n\n"
    "  Share and connect\n"
    "    serve [SERVER]                      Run a server for this directory\n"
    "    serve install [SERVER]              Install this server as a background service\n"
    "    serve start|stop|restart|uninstall  Control the installed service\n"
    "    serve logs [--follow]               Read or follow service logs\n"
    "    serve status [--all]                List running servers or all saved setups\n"
    "    access invite NAME                  Create a full-access directory key\n"
    "    access keys                         List server-side keys\n"
    "    access revoke ID                    Revoke a server-side key\n"
    "    access connect SERVER               Verify a key and save a connection\n"
    "    access list                         List saved server destinations\n"
    "    access status SERVER                Check access, reachability, browser trust\n"
    "    access disconnect SERVER            Forget saved credentials\n"
    "    access untrust SHA256                Remove trust for one certificate\n\n"
    "  Integrate and learn\n"
    "    mcp                                 Run local Model Context Protocol on stdin/stdout\n"
    "    completion SHELL                    Print shell completion code\n"
    "    version                             Print the build version\n"
    "    help [COMMAND...]                   Show root or command help\n\n"
    "OPTIONS\n{options}\n\n{after-help}\n";

// Ends in a blank line because the template puts USAGE directly after it; kAfterHelp has no final
// newline because the template adds one.
constexpr std::string_view kBeforeHelp =
    "A pool is a persistent, bounded stream that multiple processes can write and read.\n"
    "Messages are JSON: `feed` appends, `follow` streams, and `fetch` reads one by sequence.\n\n"
    "FIRST LOCAL WORKFLOW\n"
    "  $ tarnwick pool create chat\n"
    "  $ tarnwick follow chat                                      # Terminal 1\n"
    "  $ tarnwick feed chat --data '{\"from\":\"alice\",\"msg\":\"hello\"}'       # Terminal 2\n\n";

constexpr std::string_view kAfterHelp =
    "OUTPUT\n"
    "  Readable in a terminal; compact JSON in a pipe or file.\n"
    "  Use --format pretty|json|yaml|lite3|lite3-raw to choose explicitly.\n"
    "  feed, fetch, follow, and duplex write complete messages. Pipes preserve data and tags.\n"
    "  YAML marks each document with --- and ...; Lite3 marks each binary message with its length.\n"
    "  Errors and notices go to stderr. Help and completion stay text.\n\n"
    "OPTIONS AND HELP\n"
    "  Global options work before or after commands, up to tap's -- separator.\n"
    "  One --dir selects pools and server-side keys, including mcp; conflicting repeats fail.\n"
    "  $ tarnwick follow chat --dir ./pools --tail 10\n"
    "  $ tarnwick <command> --help\n\n"
    "GUIDES\n"
    "  CLI model: https://tarnwick.dev/docs/cli-model\n"
    "  Recipes:   https://tarnwick.dev/docs/recipes";

kit::Command version_command() {
  return kit::Command("version")
      .with_about("Print version information")
      .with_long_about(
          "Print version information: readable output in a terminal, compact JSON in a pipe or file.\n\n"
          "Use --format json for JSON or --format yaml for the same report as YAML.")
      .with_after_help(
          "EXAMPLES\n  $ tarnwick version\n  $ tarnwick version --format json | jq -r '.version'\n"
          "  $ tarnwick version --format yaml")
      .with_display_order(11);
}

kit::Extracted<CliCommand> extract_version(kit::Matches&) { return CliCommand(cmd::Version{}); }

kit::Command completion_command() {
  return kit::Command("completion")
      .with_about("Generate shell completions")
      .with_long_about(
          "Generate shell completion scripts.\n\nPrints a completion script for the given shell to stdout.\n"
          "Install the generated file in your shell's completion directory (or source it)\n"
          "to enable tab completion.")
      .with_after_help(
          "EXAMPLES\n"
          "  $ tarnwick completion bash > ~/.local/share/bash-completion/completions/tarnwick\n"
          "  $ source ~/.bashrc\n"
          "  $ tarnwick completion zsh > ~/.zfunc/_tarnwick\n"
          "  $ autoload -U compinit && compinit\n"
          "  $ tarnwick completion fish > ~/.config/fish/completions/tarnwick.fish")
      .with_display_order(10)
      .shows_help_when_empty()
      .arg(kit::Arg::positional("shell")
               .with_help("Shell to generate completions for")
               .is_required()
               .with_values(kit::value_words(kit::completion_shell_values())));
}

kit::Extracted<CliCommand> extract_completion(kit::Matches& m) {
  auto text = m.one("shell");
  if (!text) return std::unexpected(kit::missing_argument("shell"));
  // The argument is declared with a fixed list of words; one that still doesn't parse is reported
  // as a missing argument, the same as an absent one.
  auto shell = kit::parse_completion_shell(*text);
  if (!shell) return std::unexpected(kit::missing_argument("shell"));
  return CliCommand(cmd::Completion{*shell});
}

// Adapts an extractor of one record type to the signature shared by the table. The extractor is a
// template argument rather than a captured value, so each instance is an ordinary function with
// the same type as extract_version. Record has to be convertible to CliCommand.
template <typename Record, std::expected<Record, kit::ExtractError> (*Extract)(kit::Matches&)>
kit::Extracted<CliCommand> extract_record(kit::Matches& m) {
  auto r = Extract(m);
  if (!r) return std::unexpected(std::move(r.error()));
  return CliCommand(std::move(*r));
}

}  // namespace

// To add a command, add a row here and a line to kRootTemplate, whose command list is not
// generated. The row's name has to equal the name its build function sets: extract_cli scans the
// words for the former, while extract_cli_among compares with the latter. The table is built on
// the first call and lives until the program ends, so references to it stay valid.
const std::vector<CommandEntry>& command_entries() {
  static const std::vector<CommandEntry> entries{
      {"pool", cli::pool_command_tree, extract_record<cli::PoolArgs, cli::extract_pool_args>},
      {"feed", cli::feed_command_tree, extract_record<cli::FeedArgs, cli::extract_feed_args>},
      {"serve", cli::serve_command_tree, extract_record<cli::ServeArgs, cli::extract_serve_args>},
      {"mcp", cli::mcp_command_tree, extract_record<cli::McpArgs, cli::extract_mcp_args>},
      {"access", cli::access_command_tree, extract_record<cli::AccessArgs, cli::extract_access_args>},
      {"fetch", cli::fetch_command_tree, extract_record<cli::FetchArgs, cli::extract_fetch_args>},
      {"follow", cli::follow_command_tree, extract_record<cli::FollowArgs, cli::extract_follow_args>},
      {"tap", cli::tap_command_tree, extract_record<cli::TapArgs, cli::extract_tap_args>},
      {"duplex", cli::duplex_command_tree, extract_record<cli::DuplexArgs, cli::extract_duplex_args>},
      {"doctor", cli::doctor_command_tree, extract_record<cli::DoctorArgs, cli::extract_doctor_args>},
      {"version", version_command, extract_version},
      {"completion", completion_command, extract_completion},
  };
  return entries;
}

namespace {

// The root with the commands of `entries` (indexes into command_entries()).
kit::Command root_command(const std::vector<std::size_t>& entries) {
  // The global options are declared here once and read in extract_cli_among. Color has a default;
  // format has none, so that an absent --format can be told from a chosen one; dir may be
  // repeated, and its values are passed on without being compared.
  kit::Command root = kit::Command(std::string(kProgramName))
                     .with_version(std::string(kProgramVersion))
                     .with_about(std::string(kAbout))
                     .with_template(std::string(kRootTemplate))
                     .with_before_help(std::string(kBeforeHelp))
                     .with_after_help(std::string(kAfterHelp))
                     .requires_subcommand()
                     .shows_help_when_empty()
                     .arg(kit::Arg::option("dir")
                              .with_help("Directory for local pools and server-side keys (default: ~/.tarnwick/pools)")
                              .is_global()
                              .is_multiple()
                              .no_empty()
                              .is_path()
                              .with_hint(kit::ValueHint::DirPath))
                     .arg(kit::Arg::option("color")
                              .with_help("Colorize stderr diagnostics and pretty JSON output: auto|always|never")
                              .is_global()
                              .with_default("auto")
                              .with_values(kit::value_words(kit::color_mode_values())))
                     .arg(kit::Arg::option("format")
                              .with_help(
                                  "Output: pretty|json|yaml|lite3|lite3-raw (default: pretty in a terminal, json in a "
                                  "pipe)")
                              .is_global()
                              .with_values(kit::value_words(kit::output_format_values())));
  // Keeps subcommands[i] in step with entries[i], on which the dispatch in extract_cli_among
  // depends. A command added to the root before this loop would shift the indexes.
  for (std::size_t i : entries) root.subcommands.push_back(command_entries()[i].build());
  return root;
}

std::vector<std::size_t> all_entries() {
  std::vector<std::size_t> all(command_entries().size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

std::expected<Cli, kit::ParseFailure> extract_cli_among(const std::vector<std::size_t>& entries,
                                                        const std::vector<std::string>& argv) {
  kit::Command root = root_command(entries);
  auto parsed = kit::parse_args(root, argv);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  kit::Matches& m = *parsed;
  // Shadows core::fail within this function. Only the root is named in the usage path, so a failed
  // extraction shows the program's usage line and not that of the subcommand.
  auto fail = [&](kit::ExtractError e) {
    // Completed against the root so it carries a usage line like any parse error.
    std::string program = kit::program_name(argv.empty() ? "" : argv[0]);
    return std::unexpected(kit::usage_failure(std::move(e.message), kit::usage_line({&root}, program)));
  };

  Cli cli;
  cli.dir = m.all("dir");
  auto color = m.one("color");
  if (!color) return fail(kit::missing_argument("color"));
  // A value that doesn't parse falls back to Auto, whereas an absent one is an error above, which
  // the declared default normally prevents.
  cli.color = kit::parse_color_mode(*color).value_or(ColorMode::Auto);
  if (auto format = m.one("format")) cli.format = kit::parse_output_format(*format);

  std::string name = m.subcommand_name();
  std::unique_ptr<kit::Matches> sub = m.take_subcommand();
  if (!sub) return fail(kit::ExtractError{"a subcommand is required but one was not provided"});
  for (std::size_t i = 0; i < root.subcommands.size(); ++i) {
    if (root.subcommands[i].name != name) continue;
    // The position in root.subcommands is the position in entries, and entries[i] gives the row of
    // the table. With entries {1, 4}, for feed and access, a match on access is i = 1, and
    // entries[1] = 4 picks the access row; i itself would pick feed.
    auto command = command_entries()[entries[i]].extract(*sub);
    if (!command) return fail(std::move(command.error()));
    cli.command = std::move(*command);
    return cli;
  }
  return fail(kit::ExtractError{"the subcommand '" + name + "' wasn't recognized"});
}

}  // namespace

kit::Command cli_command() { return root_command(all_entries()); }

std::expected<Cli, kit::ParseFailure> extract_cli(const std::vector<std::string>& argv) {
  // The parser enters a command only at a word that is its name, so the
  // commands whose names are among the words are all a run can reach: the
  // others' trees, most of a short command's own start-up work, are not
  // built. Help, version and errors may speak of every command: those runs
  // are parsed again on the whole tree, to say exactly what it says.
  std::vector<std::size_t> named;
  // Collected in table order, whatever the order of the words. `tarnwick feed chat` gives {1};
  // `tarnwick feed pool` gives {0, 1}, because a pool may bear the name of a command, and then one
  // tree is built that isn't needed.
  for (std::size_t i = 0; i < command_entries().size(); ++i) {
    // The first word is the program and is skipped, so a binary called feed doesn't count as the
    // command. The test for an empty argv keeps the start of the search from passing its end.
    if (std::find(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), command_entries()[i].name) != argv.end()) {
      named.push_back(i);
    }
  }
  // With no name found there is nothing to gain from a root without commands, and with all of them
  // found the small tree would be the whole one; both cases go straight to the full parse.
  if (!named.empty() && named.size() < command_entries().size()) {
    // Any failure is dropped, extraction failures included, and the words are parsed once more
    // below. Extractors may therefore run twice for one command line and must have no lasting
    // effect.
    if (auto cli = extract_cli_among(named, argv)) return cli;
  }
  return extract_cli_among(all_entries(), argv);
}

}  // namespace tarnwick::cli
