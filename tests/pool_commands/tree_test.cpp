/*
 * Runs the command line and checks its exit codes, the stream its text lands on, and the order of
 * subcommands in the pool help. One table holds commands given without their arguments, which must
 * print usage text; the other holds argument lists that must be refused. Both expect exit code 2
 * and an empty standard output.
 */
#include <gmock/gmock.h>

#include "cli_run.hpp"

namespace tarnwick::pool_test {

namespace {

using ::testing::HasSubstr;

TEST(PoolCommandTree, EmptyCommandsShowTheirHelpOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  const std::vector<Case> cases{
      {{"pool"}, "tarnwick pool [OPTIONS] <COMMAND>"},
      {{"pool", "create"}, "Create one or more pools"},
      {{"pool", "info"}, "Show pool metadata and bounds"},
      {{"pool", "delete"}, "Delete one or more pool files"},
      {{"doctor"}, "tarnwick doctor [OPTIONS] <POOL|--all>"},
  };
  for (const auto& c : cases) {
    CliRun r = run_cli(c.args);
    EXPECT_EQ(r.code, 2) << c.usage;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.usage));
  }
}

// Run on a pool directory of their own, in case a refusal ever slips through.
TEST_F(PoolCommandTest, TreeHelpOrderAndArgumentRules) {
  CliRun help = run_cli({"pool", "--help"});
  EXPECT_EQ(help.code, 0);
  auto create = help.out.find("  create"), list = help.out.find("  list"), info = help.out.find("  info"),
       del = help.out.find("  delete");
  // npos is the largest value of its type, so once `del` is known to be found, the strict chain
  // below also fails when another name is missing.
  ASSERT_NE(del, std::string::npos);
  EXPECT_LT(create, list);
  EXPECT_LT(list, info);
  EXPECT_LT(info, del);

  // 4294967296 is 2^32, one past the largest 32-bit unsigned value.
  const std::vector<std::vector<std::string>> refused{
      {"pool", "create", "x", "--index-capacity", "4294967296"},
      {"pool", "create", "x", "--index-capacity", "-1"},
      {"pool", "info", "a", "b"},
      {"pool", "list", "a", "b"},
      {"pool", "create", "x", "--size", "1M", "--size", "2M"},
      {"doctor", "--all", "--all"},
      {"doctor", "a", "b"},
      {"pool", "frobnicate"},
  };
  for (const auto& args : refused) {
    CliRun r = cli(args);
    EXPECT_EQ(r.code, 2) << args.back();
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace tarnwick::pool_test
