// The option rules of the parser, on a small table built for these tests.
#include <gtest/gtest.h>

#include "cli/kit/help.hpp"
#include "cli/kit/parser.hpp"

namespace tarnwick::cli::kit {
namespace {

using Kind = ParseFailure::Kind;

// Feeds word lists to parse_args over a small command tree, then checks the matches or the kind
// and exact message of the failure; the last tests cover help rendering and number grammar. The
// tree has an argument or command for each rule under test, so a change here can alter many
// expected messages. In run, the id "data" belongs to a positional, while the flag typed as --data
// has the id "contents": relations and lookups go by id, messages show the typed form.
Command test_tree() {
  return Command("tw")
      .with_version("9.9.9")
      .with_about("Test tree")
      .requires_subcommand()
      .shows_help_when_empty()
      .arg(Arg::option("dir").is_global().is_multiple().no_empty().is_path())
      .arg(Arg::option("color").is_global().with_default("auto").with_values({"auto", "always", "never"}))
      .subcommand(Command("run")
                      .with_about("Run short")
                      .with_long_about("Run long text")
                      .shows_help_when_empty()
                      .arg(Arg::positional("pool").is_required())
                      .arg(Arg::positional("data"))
                      .arg(Arg::flag("contents").with_long("data"))
                      .arg(Arg::option("tag").is_multiple().requires_arg("contents"))
                      .arg(Arg::option("file").with_short('f').conflicts_with("data"))
                      .arg(Arg::option("tail").with_short('n').with_default("0").with_check(check_u64()))
                      .arg(Arg::option("since").conflicts_with("tail"))
                      .arg(Arg::flag("one").with_short('o'))
                      .arg(Arg::flag("quiet").with_short('q'))
                      .arg(Arg::option("replay").with_check(check_f64()))
                      .arg(Arg::option("udp").with_equals_only("127.0.0.1:9701"))
                      .arg(Arg::option("limit").with_check(check_u32())))
      .subcommand(Command("wrap")
                      .arg(Arg::positional("pool").is_required())
                      .arg(Arg::flag("quiet").with_short('q'))
                      .arg(Arg::positional("command").is_last().is_multiple()))
      .subcommand(Command("group")
                      .requires_subcommand()
                      .shows_help_when_empty()
                      .subcommand(Command("a").arg(Arg::option("size")))
                      .subcommand(Command("b")))
      .subcommand(Command("srv")
                      .args_exclude_subcommands()
                      .arg(Arg::positional("server"))
                      .arg(Arg::option("bind"))
                      .subcommand(Command("status")));
}

// The first word takes the place of the program's own path, as in a real argument list; the words
// under test start at the second.
std::vector<std::string> argv_of(std::initializer_list<const char*> words) {
  std::vector<std::string> v{"/usr/bin/tw"};
  for (const char* w : words) v.emplace_back(w);
  return v;
}

// The tree is static, so it is built once and outlives the returned result.
std::expected<Matches, ParseFailure> parse_test_tree(std::initializer_list<const char*> words) {
  static const Command tree = test_tree();
  return parse_args(tree, argv_of(words));
}

TEST(Parser, ValuesAttachInEveryForm) {
  // In "-qon5" the letters q and o are flags, and n takes a value, so the rest of the word, "5",
  // becomes that value. The other four forms must give the same number.
  for (auto words : {argv_of({"run", "p", "--tail", "5"}), argv_of({"run", "p", "--tail=5"}),
                     argv_of({"run", "p", "-n", "5"}), argv_of({"run", "p", "-n5"}), argv_of({"run", "p", "-qon5"})}) {
    static const Command tree = test_tree();
    auto m = parse_args(tree, words);
    ASSERT_TRUE(m) << words.back() << ": " << m.error().text;
    EXPECT_EQ(m->subcommand()->unsigned_value("tail"), 5u);
  }
  // Without an option that takes a value, a bundle simply sets each flag in it.
  auto bundled = parse_test_tree({"run", "p", "-qo"});
  ASSERT_TRUE(bundled);
  EXPECT_TRUE(bundled->subcommand()->flag("quiet"));
  EXPECT_TRUE(bundled->subcommand()->flag("one"));
}

TEST(Parser, DefaultsListsAndPositionals) {
  // Options may stand between positionals: p fills pool, --data sets the flag contents, which
  // --tag requires, and "{}" after the first tag's value fills data.
  auto m = parse_test_tree({"run", "p", "--data", "--tag", "a", "{}", "--tag", "b"});
  ASSERT_TRUE(m) << m.error().text;
  const Matches& run = *m->subcommand();
  EXPECT_EQ(run.one("pool"), "p");
  EXPECT_EQ(run.one("data"), "{}");
  EXPECT_TRUE(run.flag("contents"));
  EXPECT_EQ(run.all("tag"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(run.one("tail"), "0");
  // A default can be read like a typed value, and only given tells the two apart.
  EXPECT_FALSE(run.given("tail"));
  EXPECT_FALSE(run.one("since"));
  EXPECT_EQ(m->one("color"), "auto");
  EXPECT_TRUE(m->all("dir").empty());
}

TEST(Parser, GlobalOptionsAtEveryLevelInnermostWins) {
  // The option color is single, so the value at the inner level replaces the outer one. The option
  // dir is a list, so both levels are joined, outer first. Both are read from the root's matches,
  // although one of each was typed after run.
  auto m = parse_test_tree({"--color", "never", "--dir", "a", "run", "p", "--color", "always", "--dir", "b"});
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->one("color"), "always");
  EXPECT_EQ(m->all("dir"), (std::vector<std::string>{"a", "b"}));

  // Innermost wins only between levels; twice at one level is an error like any repeated single
  // option.
  auto same = parse_test_tree({"run", "p", "--color", "never", "--color", "always"});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message, "the argument '--color <COLOR>' cannot be used multiple times");
  // dir is declared with no_empty, so an empty word counts as a missing value.
  auto empty = parse_test_tree({"--dir", "", "run", "p"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "a value is required for '--dir <DIR>' but none was supplied");
}

TEST(Parser, DashWordIsNeverAValue) {
  // A word that starts with a dash is read as an option even where a number could stand. If it is
  // a known option, as in "--since --one", the message says the value is missing; if it is
  // unknown, as "-1" after --replay, the message names that word. A positional follows the same
  // rule.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {argv_of({"run", "p", "--replay", "-1"}), "unexpected argument '-1' found"},
      {argv_of({"run", "p", "--since", "--one"}), "a value is required for '--since <SINCE>' but none was supplied"},
      {argv_of({"run", "p", "-n", "-q"}), "a value is required for '--tail <TAIL>' but none was supplied"},
      {argv_of({"run", "p", "--since"}), "a value is required for '--since <SINCE>' but none was supplied"},
      {argv_of({"run", "-1"}), "unexpected argument '-1' found"},
  };
  static const Command tree = test_tree();
  for (const Case& c : cases) {
    auto m = parse_args(tree, c.args);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, Kind::Usage);
    EXPECT_EQ(m.error().message, c.message);
  }
  // The joined form carries any value; "-" alone is a value.
  auto joined = parse_test_tree({"run", "p", "--replay=-1", "-f", "-"});
  ASSERT_TRUE(joined) << joined.error().text;
  EXPECT_EQ(joined->subcommand()->float_value("replay"), -1.0);
  EXPECT_EQ(joined->subcommand()->one("file"), "-");
}

TEST(Parser, EqualsOnlyValue) {
  // A separate word is never the value: it becomes the next positional.
  auto bare = parse_test_tree({"run", "p", "--udp", "0.0.0.0:1"});
  ASSERT_TRUE(bare) << bare.error().text;
  // The bare option takes the address declared with with_equals_only, and the following word is
  // left for the positionals.
  EXPECT_EQ(bare->subcommand()->one("udp"), "127.0.0.1:9701");
  EXPECT_EQ(bare->subcommand()->one("data"), "0.0.0.0:1");
  // The same holds before a required positional: p is not swallowed by --udp, so pool is still
  // filled.
  auto m = parse_test_tree({"run", "--udp", "p"});
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->subcommand()->one("udp"), "127.0.0.1:9701");
  EXPECT_EQ(m->subcommand()->one("pool"), "p");
  auto joined = parse_test_tree({"run", "p", "--udp=[::1]:9800"});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->subcommand()->one("udp"), "[::1]:9800");
  // An equals sign with nothing after it gives an empty value, not the declared address, so the
  // caller can tell it from the bare option.
  auto empty = parse_test_tree({"run", "p", "--udp="});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->subcommand()->one("udp"), "");
}

TEST(Parser, WordsAfterDoubleDashGoToTheLastArgument) {
  // Only -q stands before "--" and is parsed. --quiet and --dir after it are known options too,
  // yet they are kept as plain words in their order.
  auto m = parse_test_tree({"wrap", "build", "-q", "--", "make", "-j4", "--quiet", "--dir", "x"});
  ASSERT_TRUE(m) << m.error().text;
  const Matches& wrap = *m->subcommand();
  EXPECT_EQ(wrap.all("command"), (std::vector<std::string>{"make", "-j4", "--quiet", "--dir", "x"}));
  EXPECT_TRUE(wrap.flag("quiet"));
  // The --dir behind "--" must not leak into the global option either.
  EXPECT_TRUE(m->all("dir").empty());

  // The last argument is not required, so "--" with nothing behind it gives an empty list and no
  // error.
  auto none = parse_test_tree({"wrap", "build", "--"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->subcommand()->all("command").empty());
  // An argument declared with is_last is reached only through "--"; without it the word is one too
  // many.
  auto bare = parse_test_tree({"wrap", "build", "make"});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message, "unexpected argument 'make' found");
}

TEST(Parser, RelationsAndValueChecks) {
  // Each case breaks one rule. "{}" fills the positional data and so does not satisfy --tag, which
  // needs the flag --data. 4294967296 is 2^32, one more than 32 bits hold, and gets another
  // message than a bad digit or an empty value. Value lists are compared with case. The byte 0xff
  // is not valid UTF-8, so the message shows the replacement character U+FFFD in its place.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {argv_of({"run", "p", "--tag", "a", "{}"}), "the following required argument was not provided: --data"},
      {argv_of({"run", "p", "{}", "-f", "x"}), "the argument '--file <FILE>' cannot be used with '[DATA]'"},
      {argv_of({"run", "p", "-n", "5", "--since", "5m"}),
       "the argument '--since <SINCE>' cannot be used with '--tail <TAIL>'"},
      {argv_of({"run", "--one"}), "the following required argument was not provided: <POOL>"},
      {argv_of({"run", "p", "--one", "--one"}), "the argument '--one' cannot be used multiple times"},
      {argv_of({"run", "p", "--limit", "4294967296"}),
       "invalid value '4294967296' for '--limit <LIMIT>': number too large to fit in target type"},
      {argv_of({"run", "p", "--limit", "x7"}), "invalid value 'x7' for '--limit <LIMIT>': invalid digit found in string"},
      {argv_of({"run", "p", "--limit="}), "invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string"},
      {argv_of({"run", "p", "--replay", "fast"}), "invalid value 'fast' for '--replay <REPLAY>': invalid float literal"},
      {argv_of({"--color", "ALWAYS", "run", "p"}),
       "invalid value 'ALWAYS' for '--color <COLOR>' [possible values: auto, always, never]"},
      {argv_of({"run", "p", "--one=yes"}), "unexpected value 'yes' for '--one' found; no more were expected"},
      {argv_of({"run", "p", "--nope"}), "unexpected argument '--nope' found"},
      {argv_of({"run", "p", "d", "extra"}), "unexpected argument 'extra' found"},
      {argv_of({"nope"}), "unrecognized subcommand 'nope'"},
      {argv_of({"--color", "never"}), "'tw' requires a subcommand but one was not provided"},
      {argv_of({"group", "--color", "never"}), "'tw group' requires a subcommand but one was not provided"},
      {argv_of({"run", "p", "--tag", "\xff"}), "invalid value '\xEF\xBF\xBD' for '--tag <TAG>': not valid UTF-8 text"},
  };
  static const Command tree = test_tree();
  for (const Case& c : cases) {
    auto m = parse_args(tree, c.args);
    ASSERT_FALSE(m) << c.message;
    EXPECT_EQ(m.error().kind, Kind::Usage);
    EXPECT_EQ(m.error().message, c.message);
    // The failure text keeps the contract the error renderer reads.
    EXPECT_TRUE(m.error().text.starts_with("error: " + c.message + "\n")) << m.error().text;
    // Besides the message, each failure text carries a usage line that starts with the program's
    // name.
    EXPECT_NE(m.error().text.find("\nUsage: tw "), std::string::npos) << m.error().text;
  }
  // A path option takes any bytes.
  auto raw = parse_test_tree({"--dir", "\xff", "run", "p"});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->all("dir"), (std::vector<std::string>{"\xff"}));
}

TEST(Parser, UsageLineNamesTheCommandPath) {
  // The flag keeps the command line of run from being empty, so the missing pool is reported as an
  // error instead of a help page.
  auto m = parse_test_tree({"run", "--one"});
  ASSERT_FALSE(m);
  // Required positionals appear in angle brackets and optional ones in square brackets, while all
  // options fold into [OPTIONS].
  EXPECT_NE(m.error().text.find("\nUsage: tw run [OPTIONS] <POOL> [DATA]\n"), std::string::npos) << m.error().text;
  // The path in the usage line runs from the root down to the command where parsing failed.
  auto g = parse_test_tree({"group", "a", "--bogus"});
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().text.find("\nUsage: tw group a [OPTIONS]\n"), std::string::npos) << g.error().text;
}

TEST(Parser, HelpAndVersionOutcomes) {
  // Pages and versions come back through the error side, told apart by kind. MissingHelp is for a
  // command given no words at all, Help for a page that was asked for. -h gives the short
  // description, --help and the help command the long one. The version is declared on the root
  // only, but is answered at each level tried here.
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string contains;
  } cases[] = {
      {argv_of({}), Kind::MissingHelp, "Usage: tw [OPTIONS] <COMMAND>"},
      {argv_of({"run"}), Kind::MissingHelp, "Run short"},
      {argv_of({"group"}), Kind::MissingHelp, "Usage: tw group [OPTIONS] <COMMAND>"},
      {argv_of({"run", "-h"}), Kind::Help, "Run short"},
      {argv_of({"run", "--help"}), Kind::Help, "Run long text"},
      {argv_of({"help", "run"}), Kind::Help, "Run long text"},
      {argv_of({"help", "group", "a"}), Kind::Help, "Usage: tw group a [OPTIONS]"},
      {argv_of({"run", "p", "--version"}), Kind::Version, "tw 9.9.9\n"},
      {argv_of({"group", "a", "-V"}), Kind::Version, "tw 9.9.9\n"},
  };
  static const Command tree = test_tree();
  for (const Case& c : cases) {
    auto m = parse_args(tree, c.args);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, c.kind) << c.contains;
    EXPECT_NE(m.error().text.find(c.contains), std::string::npos) << m.error().text;
  }
  // Finding the short text is not enough: this shows that the long text is left out of the short
  // page.
  auto short_help = parse_test_tree({"run", "-h"});
  EXPECT_EQ(short_help.error().text.find("Run long text"), std::string::npos);
  // The parser answers an unknown path below help with an error, not a page.
  auto bad = parse_test_tree({"help", "nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::Usage);
}

TEST(Parser, SubcommandsAfterArgumentsAreWords) {
  // srv has args_exclude_subcommands. As its first word "status" is the subcommand; once --bind
  // has been given the same word is plain text and fills server.
  auto sub = parse_test_tree({"srv", "status"});
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->subcommand()->subcommand_name(), "status");
  auto word = parse_test_tree({"srv", "--bind", "x", "status"});
  ASSERT_TRUE(word) << word.error().text;
  EXPECT_TRUE(word->subcommand()->subcommand_name().empty());
  EXPECT_EQ(word->subcommand()->one("server"), "status");
}

TEST(Help, StyledOnlyOnRequestAndNeverWrapped) {
  static const Command tree = test_tree();
  // The path lists the commands from the root down to the one described; the first subcommand of
  // the tree is run. The pointers stay valid because the tree is static.
  std::vector<const Command*> path{&tree, &tree.subcommands[0]};
  std::string plain = render_help(path, false, false, "tw");
  std::string styled = render_help(path, false, true, "tw");
  // 0x1b is the escape character that starts each terminal style, so plain output must not hold a
  // single one.
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(styled.find("\x1b[1m"), std::string::npos);
  EXPECT_TRUE(plain.ends_with("\n"));
  EXPECT_NE(plain.find("  -n, --tail <TAIL>"), std::string::npos) << plain;
  EXPECT_NE(plain.find("[default: 0]"), std::string::npos);
}

TEST(Values, UnsignedAndFloatGrammar) {
  // A leading plus sign is accepted, but a minus sign never is, not even as a way to wrap around.
  EXPECT_EQ(parse_unsigned("+7", UINT64_MAX), 7u);
  EXPECT_EQ(parse_unsigned("18446744073709551615", UINT64_MAX), UINT64_MAX);
  // This is 2^64, one above the largest value: it must be refused, not wrapped to 0.
  EXPECT_FALSE(parse_unsigned("18446744073709551616", UINT64_MAX));
  for (const char* bad : {"", "+", "-1", "0x10", "7.0", " 7"}) EXPECT_FALSE(parse_unsigned(bad, UINT64_MAX)) << bad;
  EXPECT_EQ(parse_float("1e1"), 10.0);
  // Digits on one side of the point are enough, but a lone "." has none and is refused below.
  EXPECT_EQ(parse_float(".5"), 0.5);
  EXPECT_EQ(parse_float("5."), 5.0);
  EXPECT_TRUE(parse_float("INF"));
  EXPECT_TRUE(parse_float("nan"));
  // An exponent needs digits on both sides. Hexadecimal floats and leading spaces are refused too,
  // although the C library's strtod would take them.
  for (const char* bad : {"", ".", "e5", "1e", "0x1p3", " 1", "fast"}) EXPECT_FALSE(parse_float(bad)) << bad;
}

}  // namespace
}  // namespace tarnwick::cli::kit
