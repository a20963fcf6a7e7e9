// The top-level command table, and the parse that builds only the commands
// its words name: it must answer exactly as the whole tree does.
#include <gtest/gtest.h>

#include "cli/cli.hpp"

namespace tarnwick::cli {
namespace {

using namespace kit;

TEST(CommandTable, EachEntryIsNamedAfterTheCommandItBuilds) {
  const Command root = cli_command();
  ASSERT_EQ(root.subcommands.size(), command_entries().size());
  for (std::size_t i = 0; i < command_entries().size(); ++i) {
    EXPECT_EQ(command_entries()[i].build().name, command_entries()[i].name);
    EXPECT_EQ(root.subcommands[i].name, command_entries()[i].name);
  }
}

// Runs that name a command and still end in a page or an error, which may
// list or name any command: the texts of the whole tree, to the byte.
TEST(CommandTable, HelpVersionAndErrorsAreThoseOfTheWholeTree) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help", "fetch"},
      {"-h", "feed", "pool"},
      {"help", "fetch"},
      {"help", "pool", "create"},
      {"--version", "fetch"},
      {"fetch"},
      {"fetch", "--help"},
      {"pool"},
      {"nosuch", "fetch"},
      {"--dir", "fetch"},
      {"--color", "sometimes", "fetch", "p", "1"},
      {"--bogus", "fetch", "p", "1"},
      {"fetch", "p", "1", "--bogus"},
      {"fetch", "p", "1", "feed"},
      {"feed", "p", "--create-size"},
  };
  const Command whole = cli_command();
  for (std::vector<std::string> words : cases) {
    words.insert(words.begin(), "tarnwick");
    auto narrowed = extract_cli(words);
    auto expected = parse_args(whole, words);
    std::string shown = words[1] + (words.size() > 2 ? " " + words[2] : "");
    ASSERT_FALSE(narrowed) << shown;
    ASSERT_FALSE(expected) << shown;
    EXPECT_EQ(narrowed.error().kind, expected.error().kind) << shown;
    EXPECT_EQ(narrowed.error().text, expected.error().text) << shown;
    EXPECT_EQ(narrowed.error().styled_text, expected.error().styled_text) << shown;
    EXPECT_EQ(narrowed.error().message, expected.error().message) << shown;
  }
}

// Runs that reach their command, also where a command's name stands as a
// value or a pool's name.
TEST(CommandTable, ACommandIsReachedWhereverOtherNamesStand) {
  struct Case {
    std::vector<std::string> words;
    std::size_t command;  // index in CliCommand
  };
  auto index_of = [](std::string_view name) {
    for (std::size_t i = 0; i < command_entries().size(); ++i) {
      if (command_entries()[i].name == name) return i;
    }
    return command_entries().size();
  };
  const std::vector<Case> cases = {
      {{"fetch", "p", "1"}, index_of("fetch")},
      {{"--dir", "feed", "fetch", "p", "1"}, index_of("fetch")},
      {{"fetch", "pool", "1"}, index_of("fetch")},
      {{"--format", "json", "feed", "serve", "{}"}, index_of("feed")},
      {{"pool", "create", "fetch"}, index_of("pool")},
      {{"version"}, index_of("version")},
  };
  for (Case c : cases) {
    c.words.insert(c.words.begin(), "tarnwick");
    auto cli = extract_cli(c.words);
    ASSERT_TRUE(cli) << c.words[1] << ": " << cli.error().text;
    EXPECT_EQ(cli->command.index(), c.command) << c.words[1];
  }
  auto dir = extract_cli({"tarnwick", "--dir", "feed", "fetch", "p", "1"});
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->dir, std::vector<std::string>{"feed"});
}

}  // namespace
}  // namespace tarnwick::cli
