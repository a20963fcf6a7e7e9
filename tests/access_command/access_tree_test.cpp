// The access command tree: what each subcommand's arguments fill, the
// refusals that belong to the parser, and the help pages.
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "support/run_program.hpp"

namespace tarnwick::cli {
namespace {

using namespace kit;

using namespace cli::access_args;

// Supplies the program name and the access word, so tests list only what follows them. A refusal
// comes back as a value and can be inspected.
std::expected<Cli, ParseFailure> parse(std::vector<std::string> words) {
  words.insert(words.begin(), {"tarnwick", "access"});
  return extract_cli(words);
}

// Records a failure and returns a default command when parsing fails or gives another command. A
// caller's std::get for a different subcommand then throws, which also fails the test.
cli::AccessCommand command_of(std::vector<std::string> words) {
  auto cli = parse(words);
  EXPECT_TRUE(cli) << (cli ? "" : cli.error().text);
  if (!cli || !std::holds_alternative<cmd::Access>(cli->command)) return {};
  return std::get<cmd::Access>(cli->command).subcommand;
}

TEST(AccessTree, EachSubcommandFillsItsRecordAsTyped) {
  // The positional name and --name land in separate fields, so later code can still tell which
  // form was typed.
  auto positional = std::get<Invite>(command_of({"invite", "laptop"}));
  EXPECT_EQ(positional.name, "laptop");
  EXPECT_FALSE(positional.legacy_name);
  auto legacy = std::get<Invite>(command_of({"invite", "--name", "laptop"}));
  EXPECT_FALSE(legacy.name);
  EXPECT_EQ(legacy.legacy_name, "laptop");
  EXPECT_EQ(std::get<Connect>(command_of({"connect", " https://H:1 "})).url, " https://H:1 ");
  EXPECT_EQ(std::get<cli::access_args::Status>(command_of({"status", "https://h"})).url, "https://h");
  EXPECT_EQ(std::get<Disconnect>(command_of({"disconnect", "udp://x"})).url, "udp://x");
  // Forty characters pass although a SHA-256 in hex has 64, so the length is not a matter for the
  // parser either.
  EXPECT_EQ(std::get<Untrust>(command_of({"untrust", std::string(40, 'a')})).fingerprint, std::string(40, 'a'));
  EXPECT_EQ(std::get<Revoke>(command_of({"revoke", "abc"})).id, "abc");
  EXPECT_TRUE(std::holds_alternative<List>(command_of({"list"})));

  // Options typed after the subcommand still fill the top-level fields, not the Keys record.
  auto keys = parse({"keys", "--dir", "./pools", "--format", "json"});
  ASSERT_TRUE(keys);
  EXPECT_TRUE(std::holds_alternative<Keys>(std::get<cmd::Access>(keys->command).subcommand));
  EXPECT_EQ(keys->dir, std::vector<std::string>{"./pools"});
  EXPECT_EQ(keys->format, OutputFormat::Json);
}

TEST(AccessTree, ParserRefusals) {
  const std::vector<std::vector<std::string>> refused{
      {"invite"},                                  // neither name
      {"invite", "laptop", "--name", "laptop"},    // both, even equal
      {"invite", "--name", "a", "--name", "b"},    // repeated
      {"connect"}, {"status"}, {"disconnect"}, {"untrust"}, {"revoke"},
      {"keys", "extra"}, {"list", "extra"}, {"revoke", "a", "b"}, {"connect", "a", "b"},
      {"nosuch"}, {"--format", "json"},
  };
  for (const auto& words : refused) {
    auto cli = parse(words);
    // Must stop the test on success, since the next line reads the error that a successful parse
    // does not have.
    ASSERT_FALSE(cli) << words.front();
    EXPECT_EQ(cli.error().kind, ParseFailure::Kind::Usage) << words.front();
  }
}

TEST(AccessTree, HelpPages) {
  using testing::run_tarnwick;
  // Without a subcommand the help page counts as a usage error: it goes to stderr with code 2 and
  // stdout stays empty. Help that was asked for, as below, goes to stdout.
  auto bare = run_tarnwick({"access"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.out, "");
  const std::vector<std::string> order{"invite", "keys", "revoke", "connect", "list", "status", "disconnect", "untrust",
                                       "help"};
  std::size_t at = bare.err.find("Commands:");
  ASSERT_NE(at, std::string::npos) << bare.err;
  for (const auto& name : order) {
    // Each search starts at the previous match, so a command listed out of order is not found. The
    // newline and two spaces before the name, and the space after it, keep words inside
    // descriptions from matching.
    const std::size_t next = bare.err.find("\n  " + name + " ", at);
    ASSERT_NE(next, std::string::npos) << name;
    at = next;
  }
  EXPECT_NE(bare.err.find("Create a named access key on the server machine"), std::string::npos);

  // -h and --help open with different text for connect, yet both must say where the key is read
  // from.
  auto short_help = run_tarnwick({"access", "connect", "-h"});
  EXPECT_EQ(short_help.code, 0);
  EXPECT_TRUE(short_help.out.starts_with("Connect this machine to a shared pool server\n")) << short_help.out;
  EXPECT_NE(short_help.out.find("Reads a key from a hidden terminal prompt or stdin"), std::string::npos);
  EXPECT_NE(short_help.out.find("<SERVER>"), std::string::npos);
  auto long_help = run_tarnwick({"access", "connect", "--help"});
  EXPECT_TRUE(long_help.out.starts_with("Verify the server URL")) << long_help.out;
  EXPECT_NE(long_help.out.find("Reads a key from a hidden terminal prompt or stdin"), std::string::npos);

  auto keys_help = run_tarnwick({"access", "keys", "--help"});
  EXPECT_TRUE(keys_help.out.starts_with("List access keys on the server machine\n")) << keys_help.out;
  auto untrust_help = run_tarnwick({"access", "untrust", "--help"});
  EXPECT_NE(untrust_help.out.find("<SHA256>"), std::string::npos);
  auto access_long = run_tarnwick({"access", "--help"});
  EXPECT_NE(access_long.out.find("every pool in the server\u2019s pool directory"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cli
