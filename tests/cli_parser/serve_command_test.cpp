// The serve command tree: how its twelve run options are parsed into the
// record, which refusals belong to the parser, and what the command does
// with options the serve configuration refuses.
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "support/engine_support.hpp"
#include "support/run_program.hpp"

namespace tarnwick::cli {
namespace {

using namespace kit;

using serve_config::ServeRunArgs;

// Parses words as the arguments of the serve command and checks the record they fill or the
// refusal they cause. parse_serve_words puts the program and command name in front; run_of is for
// words that must parse, refusal_of for words the parser must refuse. The last test runs the whole
// program instead, because a zero limit, half a certificate pair or a bad UDP address passes the
// parser and is refused only afterwards.
std::expected<Cli, ParseFailure> parse_serve_words(std::vector<std::string> words) {
  words.insert(words.begin(), {"tarnwick", "serve"});
  return extract_cli(words);
}

// When the parse fails, the failure is recorded and an empty record returned, so the command is
// never read from a result that has none. The caller's own comparisons then go on.
ServeRunArgs run_of(std::vector<std::string> words) {
  auto cli = parse_serve_words(words);
  EXPECT_TRUE(cli) << (cli ? "" : cli.error().text);
  if (!cli) return {};
  EXPECT_TRUE(std::holds_alternative<cmd::Serve>(cli->command));
  return std::get<cmd::Serve>(cli->command).run;
}

// Returns only the message, not the full text with its usage line. If the words parse after all,
// the result is empty, so a caller's search for a text in it fails as well.
std::string refusal_of(std::vector<std::string> words) {
  auto cli = parse_serve_words(words);
  EXPECT_FALSE(cli);
  if (cli) return {};
  EXPECT_EQ(cli.error().kind, ParseFailure::Kind::Usage);
  return cli.error().message;
}

TEST(ServeCommand, NothingGivenLeavesEveryFieldEmpty) {
  ServeRunArgs expected;
  // A flag that was not typed arrives as false rather than as an absent value, so it has to be set
  // here; the other fields keep the record's initial state.
  expected.udp_follow = false;
  EXPECT_EQ(run_of({}), expected);
}

TEST(ServeCommand, EveryOptionFillsItsField) {
  // The server comes first so that the options after it show that order does not matter. "+7" must
  // arrive as 7, and 18446744073709551615 is the largest 64-bit value.
  auto run = run_of({"https://h:1", "--bind", "127.0.0.1:1", "--remote-bind", "[::]:2", "--udp=0.0.0.0:3",
                     "--udp-follow", "--front-cert", "f.pem", "--tls-cert", "c.pem", "--tls-key", " k.pem",
                     "--max-body-bytes", "+7", "--max-tail-timeout-ms", "18446744073709551615",
                     "--max-tail-concurrency", "0"});
  EXPECT_EQ(run.server, "https://h:1");
  EXPECT_EQ(run.bind, "127.0.0.1:1");
  EXPECT_EQ(run.remote_bind, "[::]:2");
  EXPECT_EQ(run.udp, "0.0.0.0:3");
  EXPECT_EQ(run.udp_follow, true);
  EXPECT_FALSE(run.shared_address);
  EXPECT_EQ(run.front_cert, std::filesystem::path("f.pem"));
  EXPECT_EQ(run.tls_cert, std::filesystem::path("c.pem"));
  EXPECT_EQ(run.tls_key, std::filesystem::path(" k.pem"));  // as typed
  EXPECT_EQ(run.max_body_bytes, 7u);
  EXPECT_EQ(run.max_tail_timeout_ms, 18446744073709551615u);
  EXPECT_EQ(run.max_tail_concurrency, 0u);  // refused later, by the configuration
  // This needs a run of its own, since the parser refuses a shared address beside a server.
  EXPECT_EQ(run_of({"--shared-address", "https://s"}).shared_address, "https://s");
}

TEST(ServeCommand, UdpValueOnlyWithEquals) {
  // There are three outcomes to keep apart: the bare option gives the declared address, an equals
  // sign gives what follows it, even nothing, and a separate word becomes the server.
  EXPECT_EQ(run_of({"--udp"}).udp, "127.0.0.1:9701");
  EXPECT_EQ(run_of({"--udp=[::1]:9800"}).udp, "[::1]:9800");
  EXPECT_EQ(run_of({"--udp="}).udp, "");
  auto separate = run_of({"--udp", "0.0.0.0:9701"});
  EXPECT_EQ(separate.udp, "127.0.0.1:9701");
  EXPECT_EQ(separate.server, "0.0.0.0:9701");
  // Asking to follow does not switch UDP on: its address stays absent.
  auto follow = run_of({"--udp-follow"});
  EXPECT_FALSE(follow.udp);
  EXPECT_EQ(follow.udp_follow, true);
}

TEST(ServeCommand, WordsAfterAnArgumentAreArguments) {
  // Once an option has been given, a later word is the server even if it reads like a subcommand.
  // The second case shows that a global option such as --format counts too.
  EXPECT_EQ(run_of({"--bind", "127.0.0.1:1", "install"}).server, "install");
  EXPECT_EQ(run_of({"--format", "json", "status"}).server, "status");
}

TEST(ServeCommand, ParserRefusals) {
  // The conflict is refused in either order of the two.
  EXPECT_NE(refusal_of({"https://a", "--shared-address", "https://b"}).find("cannot be used with"), std::string::npos);
  EXPECT_NE(refusal_of({"--shared-address", "https://b", "https://a"}).find("cannot be used with"), std::string::npos);
  EXPECT_NE(refusal_of({"--bind", "a", "--bind", "b"}).find("cannot be used multiple times"), std::string::npos);
  EXPECT_NE(refusal_of({"--udp-follow", "--udp-follow"}).find("cannot be used multiple times"), std::string::npos);
  EXPECT_NE(refusal_of({"a", "b"}).find("unexpected argument 'b'"), std::string::npos);
  EXPECT_NE(refusal_of({"--no-udp"}).find("unexpected argument '--no-udp'"), std::string::npos);
  struct Case {
    std::vector<std::string> words;
    const char* reason;
  };
  // -1 is joined with an equals sign because a separate word with a dash would be taken as an
  // option and never reach the number check. 18446744073709551616 is 2^64, one above the largest
  // value.
  const Case limits[] = {
      {{"--max-body-bytes=-1"}, "invalid digit found in string"},
      {{"--max-body-bytes", "18446744073709551616"}, "number too large to fit in target type"},
      {{"--max-tail-timeout-ms="}, "cannot parse integer from empty string"},
      {{"--max-tail-concurrency", "8x"}, "invalid digit found in string"},
  };
  for (const Case& c : limits) {
    std::string message = refusal_of(c.words);
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.words[0] << ": " << message;
  }
}

TEST(ServeCommand, HelpListsTheOptionsUnderTheirHeadings) {
  auto help = parse_serve_words({"--help"});
  // A help page comes back as a failure of kind Help, so a successful parse would be wrong here.
  ASSERT_FALSE(help);
  ASSERT_EQ(help.error().kind, ParseFailure::Kind::Help);
  const std::string& page = help.error().text;
  EXPECT_NE(page.find("Serve pools locally and share them over HTTPS with named access keys."), std::string::npos);
  EXPECT_NE(page.find("Usage: tarnwick serve [OPTIONS] [SERVER]"), std::string::npos) << page;
  // The positions are compared to show that each option stands under its heading. A heading that
  // is not found gives npos, the largest size, and since nothing is greater than npos, one of the
  // comparisons then fails.
  auto connection = page.find("Connection:");
  auto tls = page.find("TLS:");
  auto safety = page.find("Safety:");
  ASSERT_NE(connection, std::string::npos);
  EXPECT_LT(connection, tls);
  EXPECT_LT(tls, safety);
  EXPECT_LT(page.find("--udp[=<ADDRESS>]"), tls);
  EXPECT_LT(page.find("--shared-address <URL>"), tls);
  EXPECT_LT(page.find("--tls-key <PATH>"), safety);
  EXPECT_GT(page.find("--max-tail-concurrency <N>"), safety);
  EXPECT_NE(page.find("  $ tarnwick serve install https://"), std::string::npos);
}

TEST(ServeCommand, ConfigurationRefusalsEndTheCommand) {
  // Zero is a valid number to the parser, so the refusal comes from the configuration, with the
  // same exit code 2 as a usage error.
  auto zero = testing::run_tarnwick({"serve", "--max-body-bytes", "0", "--format", "json"});
  EXPECT_EQ(zero.code, 2);
  EXPECT_NE(zero.err.find("--max-body-bytes must fit in memory and be greater than zero"), std::string::npos)
      << zero.err;
  auto pair = testing::run_tarnwick({"serve", "--tls-cert", "cert.pem", "--format", "json"});
  EXPECT_EQ(pair.code, 2);
  EXPECT_NE(pair.err.find("--tls-cert and --tls-key must be supplied together"), std::string::npos) << pair.err;
  // An unusable UDP address is refused before anything is created or bound.
  testing::TempDir dir;
  // The pool directory is a path that does not exist yet, so its absence after the run shows that
  // the address was checked before anything was created.
  auto udp = testing::run_tarnwick({"--dir", (dir / "pools").string(), "serve", "--udp=nowhere", "--format", "json"});
  EXPECT_EQ(udp.code, 2);
  EXPECT_NE(udp.err.find("invalid UDP bind address"), std::string::npos) << udp.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "pools"));
}

}  // namespace
}  // namespace tarnwick::cli
