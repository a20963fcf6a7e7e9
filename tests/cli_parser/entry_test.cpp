// The program's outcomes as a process: streams, exit codes, pre-scans, hints.
#include "support/program_path.hpp"
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/entry.hpp"
#include "support/run_program.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;

namespace {

using namespace kit;

using testing::run_tarnwick;

// Runs the built program to compare its exit code, stdout and stderr, and calls the pre-scans and
// hint functions directly where no process is needed. error_doc reads a whole stderr text as one
// JSON document and returns its "error" object, so it suits only runs whose errors come out as
// JSON; any other text makes parse throw and the test fail.
nlohmann::json error_doc(const std::string& text) { return nlohmann::json::parse(text)["error"]; }

TEST(Entry, RootHelpPage) {
  auto r = run_tarnwick({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.err.empty());
  EXPECT_TRUE(r.out.starts_with(
      "Persistent JSON message pools for local and host-adjacent IPC\n\nA pool is a persistent, bounded stream"))
      << r.out;
  // The text is matched across several lines at once, which pins the blank lines, the order of the
  // sections and the column where the descriptions start.
  EXPECT_NE(r.out.find("Terminal 2\n\n\n\nUSAGE\n  tarnwick [OPTIONS] <COMMAND>\n\nCOMMANDS\n  Send and read\n"
                       "    feed POOL [MESSAGE | --file PATH]    Append complete messages (stdin when omitted)\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("    duplex POOL [--me NAME]              Send and receive in one session\n"), std::string::npos);
  EXPECT_NE(r.out.find("OPTIONS\n      --dir <DIR>        Directory for local pools and server-side keys (default: "
                       "~/.tarnwick/pools)\n      --color <COLOR>    Colorize stderr diagnostics and pretty JSON "
                       "output: auto|always|never [default: auto] [possible values: auto, always, never]\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  -h, --help             Print help\n  -V, --version          Print version\n\n\n\nOUTPUT\n"),
            std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n  CLI model: https://tarnwick.dev/docs/cli-model\n"
                              "  Recipes:   https://tarnwick.dev/docs/recipes\n"));
  // -h and help answer with the same page.
  EXPECT_EQ(run_tarnwick({"-h"}).out, r.out);
  EXPECT_EQ(run_tarnwick({"help"}).out, r.out);
  // The spelling with three dashes is accepted as well and reaches the same page.
  EXPECT_EQ(run_tarnwick({"---help"}).out, r.out);
}

TEST(Entry, HelpInPlaceOfMissingArgumentsGoesToStderr) {
  // The two runs lack a command and a required argument. Both get the help page, but with code 2
  // and on stderr, so a reader of stdout is not handed a page in place of output.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"completion"}}) {
    auto r = run_tarnwick(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.out.empty());
    // The root page has a layout of its own with a USAGE heading, while a command's page has a
    // "Usage:" line.
    EXPECT_NE(r.err.find(args.empty() ? "USAGE\n  tarnwick [OPTIONS] <COMMAND>" : "Usage: tarnwick completion"),
              std::string::npos);
  }
  auto c = run_tarnwick({"completion"});
  EXPECT_TRUE(c.err.starts_with("Generate shell completions\n\nUsage: tarnwick completion [OPTIONS] <SHELL>\n"))
      << c.err;
}

TEST(Entry, ShortAndLongHelpDiffer) {
  // -h opens with the one-line description and --help with the long text, yet both pages carry the
  // examples.
  auto s = run_tarnwick({"completion", "-h"});
  auto l = run_tarnwick({"completion", "--help"});
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(l.code, 0);
  EXPECT_TRUE(s.out.starts_with("Generate shell completions\n"));
  EXPECT_TRUE(l.out.starts_with("Generate shell completion scripts.\n\nPrints a completion script"));
  EXPECT_NE(s.out.find("EXAMPLES\n  $ tarnwick completion bash"), std::string::npos);
  EXPECT_NE(l.out.find("EXAMPLES\n  $ tarnwick completion bash"), std::string::npos);
  // The help command answers with the long page, not the short one.
  EXPECT_EQ(l.out, run_tarnwick({"help", "completion"}).out);
}

TEST(Entry, VersionOutcomes) {
  // The one version of the build, as the build defines it.
  const std::string version = TARNWICK_VERSION;
  const std::string line = "tarnwick " + version + "\n";
  const std::string json = "{\"name\":\"tarnwick\",\"version\":\"" + version + "\"}\n";
  ASSERT_FALSE(version.empty());
  // The version flag prints the plain line even beside --format json, and after completion without
  // its required shell. The version command follows the format instead: with none given and stdout
  // captured it prints JSON, and pretty gives the plain line.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--version"}, line},
      {{"-V"}, line},
      {{"--format", "json", "---version"}, line},
      {{"completion", "--version"}, line},
      {{"version"}, json},
      {{"version", "--format", "json"}, json},
      {{"version", "--format", "pretty"}, line},
  };
  for (const Case& c : cases) {
    auto r = run_tarnwick(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_TRUE(r.err.empty()) << r.err;
  }
  auto yaml = run_tarnwick({"version", "--format", "yaml"});
  EXPECT_EQ(yaml.code, 0);
  EXPECT_TRUE(yaml.out.starts_with("---\n"));
}

TEST(Entry, ParserFailuresAreUsageErrorsInThePrescannedFormat) {
  // The parse fails on 'nope', so there is no parsed result to take the format from. It has to
  // come from a scan of the raw words.
  auto yaml = run_tarnwick({"--format", "yaml", "nope"});
  EXPECT_EQ(yaml.code, 2);
  EXPECT_TRUE(yaml.out.empty());
  EXPECT_TRUE(yaml.err.starts_with("---\n")) << yaml.err;

  // A binary format is not used for the error itself, which comes out as readable text.
  auto pretty = run_tarnwick({"--format=lite3", "nope"});
  EXPECT_EQ(pretty.code, 2);
  EXPECT_TRUE(pretty.err.starts_with("error: unrecognized subcommand 'nope'\nhint: Try `tarnwick --help`.\n"))
      << pretty.err;

  // The first value that names a format wins; others are skipped.
  auto skipped = run_tarnwick({"--format", "bogus", "--format", "yaml", "version", "extra"});
  EXPECT_EQ(skipped.code, 2);
  EXPECT_TRUE(skipped.err.starts_with("---\n")) << skipped.err;
  // The two readers of the words differ: the parser stops at 'bogus' and reports it, while the
  // scan passes over it and takes yaml for the error's format.
  EXPECT_NE(skipped.err.find("invalid value 'bogus' for '--format <FORMAT>'"), std::string::npos);

  auto json = run_tarnwick({"version", "extra"});
  EXPECT_EQ(json.code, 2);
  auto e = error_doc(json.err);
  EXPECT_EQ(e["kind"], "Usage");
  EXPECT_EQ(e["message"], "unexpected argument 'extra' found");
  // The hint names the command whose words failed; a failure at the root points to the root help
  // instead.
  EXPECT_EQ(e["hint"], "Try `tarnwick version --help`.");

  // Without --format and with stdout in a pipe, errors are JSON.
  auto piped = run_tarnwick({"completion", "tcsh"});
  EXPECT_EQ(piped.code, 2);
  auto p = error_doc(piped.err);
  EXPECT_EQ(p["message"], "invalid value 'tcsh' for '<SHELL>' [possible values: bash, elvish, fish, powershell, zsh]");
  EXPECT_EQ(p["hint"], "Try `tarnwick completion --help`.");

  // An option was given, so this is not the empty command line that gets the help page. It is an
  // ordinary usage error.
  auto no_command = run_tarnwick({"--format", "json"});
  EXPECT_EQ(no_command.code, 2);
  EXPECT_EQ(error_doc(no_command.err)["hint"], "Try `tarnwick --help`.");
}

TEST(Entry, BinaryFormatsAndDirectoryConflicts) {
  // The two --dir values conflict as well, but the refusal of binary output is the one reported,
  // so it comes first.
  auto lite = run_tarnwick({"--format", "lite3", "version", "--dir", "a", "--dir", "b"});
  EXPECT_EQ(lite.code, 2);
  EXPECT_EQ(lite.err, "error: binary output requires a message command\nhint: Use --format json or yaml for reports.\n");

  // Values given before and after the command are compared together, and as text: "pools" and
  // "./pools" conflict although they lead to the same directory.
  auto conflict = run_tarnwick({"--dir", "pools", "version", "--dir=./pools"});
  EXPECT_EQ(conflict.code, 2);
  EXPECT_EQ(error_doc(conflict.err)["message"], "conflicting --dir values select different pool directories");
  EXPECT_EQ(error_doc(conflict.err)["hint"], "Use one --dir value for the whole invocation.");

  // Repeating the same text is no conflict.
  EXPECT_EQ(run_tarnwick({"--dir", "pools", "version", "--dir", "pools"}).code, 0);
  // A parser failure wins over the conflict.
  auto both = run_tarnwick({"--dir", "a", "--dir", "b", "version", "extra"});
  EXPECT_EQ(error_doc(both.err)["message"], "unexpected argument 'extra' found");
}

TEST(Entry, ClosedStdoutIsQuiet) {
  // A reader that has gone away, as at the end of a pipe, is not a failure: the code stays 0 and
  // nothing is written to stderr.
  auto r = run_tarnwick({"completion", "bash"}, testing::Io::closed_stdout());
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(Entry, ScriptsAndHintsNameTarnwickWhateverTheFileName) {
  auto dir = std::filesystem::temp_directory_path() / ("tw-name-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto link = dir / "tw";
  // Started through this link, the program sees "tw" as its own file name. The completion script
  // and its command name must stay the same, while the usage line of a help page follows the file
  // name.
  std::filesystem::create_symlink(tarnwick::testing::program_path(), link);
  auto script = testing::run_program(link.string(), {"completion", "powershell"});
  EXPECT_EQ(script.code, 0);
  EXPECT_NE(script.out.find("-CommandName 'tarnwick'"), std::string::npos);
  EXPECT_EQ(script.out, run_tarnwick({"completion", "powershell"}).out);
  auto help = testing::run_program(link.string(), {"completion", "-h"});
  EXPECT_NE(help.out.find("Usage: tw completion"), std::string::npos) << help.out;
  std::filesystem::remove_all(dir);
}

TEST(Entry, NormalizeStopsAtDoubleDash) {
  // The flag carries over from call to call. It is false for the first word, which loses a dash;
  // "--" sets it; "---help" after that is returned unchanged, because words behind "--" belong to
  // someone else.
  bool seen = false;
  EXPECT_EQ(normalize_arg("---version", seen), "--version");
  EXPECT_EQ(normalize_arg("--", seen), "--");
  EXPECT_EQ(normalize_arg("---help", seen), "---help");
  EXPECT_TRUE(seen);
}

TEST(Entry, Prescans) {
  using V = std::vector<std::string>;
  // The bool picks the answer when no usable format is found: true gives Pretty and false gives
  // Json.
  EXPECT_EQ(error_format_prescan(V{"tw", "--format", "yaml"}, true), OutputFormat::Yaml);
  // A binary format turns into Pretty even where the fallback would be Json.
  EXPECT_EQ(error_format_prescan(V{"tw", "--format=lite3-raw"}, false), OutputFormat::Pretty);
  EXPECT_EQ(error_format_prescan(V{"tw", "--", "--format", "yaml"}, true), OutputFormat::Pretty);
  // "--" ends the scan even right after --format, so yaml is not taken as its value and the
  // fallback applies.
  EXPECT_EQ(error_format_prescan(V{"tw", "--format", "--", "yaml"}, false), OutputFormat::Json);
  EXPECT_EQ(error_format_prescan(V{"tw", "--format", "xml", "--format=yaml"}, false), OutputFormat::Yaml);
  EXPECT_FALSE(dir_values_conflict(V{"tw", "--dir", "a", "--dir=a"}));
  // Joined and separate forms are compared by their values alone, as text and without resolving
  // paths.
  EXPECT_TRUE(dir_values_conflict(V{"tw", "--dir", "a", "--dir=./a"}));
  // An empty value still counts as a value, so it conflicts with "a".
  EXPECT_TRUE(dir_values_conflict(V{"tw", "--dir=", "--dir", "a"}));
  EXPECT_FALSE(dir_values_conflict(V{"tw", "--dir", "a", "--", "--dir", "b"}));
}

TEST(Entry, DefaultHintsOnlyWhereNone) {
  // Sends one error through the three hint functions in a row. Each may add a hint only where none
  // is set, so a hint given at the start, such as "mine", must come out unchanged.
  auto hinted = [](ErrorKind kind, std::optional<std::string> hint = {}) {
    Error e(kind);
    if (hint) e.set_hint(*hint);
    return hint_internal(hint_by_kind(hint_corrupt(std::move(e)))).hint();
  };
  EXPECT_EQ(hinted(ErrorKind::Busy), "Pool is busy (another writer holds the lock). Retry with backoff.");
  EXPECT_EQ(hinted(ErrorKind::Busy, "mine"), "mine");
  EXPECT_EQ(hinted(ErrorKind::Corrupt), "Pool appears corrupt. Recreate it or investigate with validation tooling.");
  EXPECT_EQ(hinted(ErrorKind::Permission),
            "Permission denied. Check directory permissions or use --dir to a writable location.");
  EXPECT_EQ(hinted(ErrorKind::Io), "I/O error. Check the path, filesystem, and disk space.");
  EXPECT_EQ(hinted(ErrorKind::Internal),
            "Unexpected internal failure. Retry with TARNWICK_BACKTRACE=1 and share command/context if it persists.");
  // These kinds have no default hint: the result stays empty rather than becoming a general text.
  for (ErrorKind k : {ErrorKind::Usage, ErrorKind::NotFound, ErrorKind::AlreadyExists, ErrorKind::RetentionGap}) {
    EXPECT_FALSE(hinted(k));
  }
}

}  // namespace
}  // namespace tarnwick::cli
