/*
 * Runs pool delete and checks both its report and which files remain. Pools are handled one by
 * one: a failure is recorded in the report on stdout, later pools are still deleted, and the exit
 * status comes from the failure. A UDP reference is different, as it stops the whole command
 * before any deletion and is reported on stderr. Since runs remove what they name, the tests
 * create pools again before reusing a name.
 */
#include <gmock/gmock.h>

#include "cli_run.hpp"

namespace tarnwick::pool_test {
namespace {

using ::testing::MatchesRegex;

TEST_F(PoolCommandTest, DeleteOnATerminal) {
  create({"one", "two", "three"});
  CliRun single = cli({"pool", "delete", "one"}, true);
  EXPECT_EQ(single.code, 0);
  EXPECT_EQ(single.out, "Deleted pool \"one\".\n");
  EXPECT_FALSE(exists("one"));

  // The directory is matched by pattern because only its ending, pools/, is fixed.
  CliRun all = cli({"pool", "delete", "two", "three"}, true);
  EXPECT_EQ(all.code, 0);
  EXPECT_THAT(all.out, MatchesRegex("Deleted 2 pools\\.\n\n  \u2713 two\n  \u2713 three\n\n  Pool directory: .*pools/\n"));

  CliRun missing = cli({"pool", "delete", "gone"}, true);
  // Status 3 means not found; the explanation goes to stdout as part of the normal report.
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.err, "") << "per-pool failures are not errors of the command";
  EXPECT_THAT(missing.out, MatchesRegex("Pool \"gone\" not found\\. Nothing to delete\\.\n\n"
                                        "  Pool directory: .*pools/\n"
                                        "  List pools:     tarnwick pool list\n"));
}

TEST_F(PoolCommandTest, DeleteIsBestEffortAndExitsWithTheFirstFailure) {
  create({"kept", "a", "b"});
  // The same pool twice: deleted once, then not found.
  CliRun twice = cli({"pool", "delete", "kept", "kept"}, true);
  // The second mention fails because the first already removed the file, so a repeated name is not
  // merged and turns the run into a partial failure.
  EXPECT_EQ(twice.code, 3);
  EXPECT_THAT(twice.out, MatchesRegex("Deleted 1 of 2 pools\\.\n\n  \u2713 kept\n  \u2717 kept \u2014 pool not found\n\n"
                                      "  Pool directory: .*pools/\n"));

  // The remote reference stands between two local pools: b can only vanish if the command goes on
  // after the failure. Status 2 is that of the usage error, although two deletions succeeded.
  CliRun mixed = cli({"pool", "delete", "a", "https://127.0.0.1:9743/x", "b", "--format", "json"});
  EXPECT_EQ(mixed.code, 2);
  EXPECT_FALSE(exists("a"));
  EXPECT_FALSE(exists("b"));
  auto v = mixed.json();
  ASSERT_EQ(v["deleted"].size(), 2u);
  ASSERT_EQ(v["failed"].size(), 1u);
  EXPECT_EQ(v["failed"][0]["pool"], "https://127.0.0.1:9743/x");
  EXPECT_EQ(v["failed"][0]["error"]["kind"], "Usage");
  EXPECT_EQ(v["failed"][0]["error"]["message"], "pool delete accepts local pool names or paths only");
  EXPECT_EQ(v["failed"][0]["error"]["hint"], "Use pool names/paths for local delete, or call remote APIs directly.");
}

TEST_F(PoolCommandTest, DeleteReportAndTable) {
  create({"here"});
  CliRun r = cli({"pool", "delete", "here", "absent", "--format", "json"});
  EXPECT_EQ(r.code, 3);
  // The exact text is compared, so key order counts too: the keys are in alphabetical order, which
  // is how nlohmann::json stores objects by default.
  const std::string expected = "{\"deleted\":[{\"path\":\"" + pool("here").string() +
                               "\",\"pool\":\"here\"}],\"failed\":[{\"error\":{\"hint\":\"Create the pool first or "
                               "check --dir.\",\"kind\":\"NotFound\",\"message\":\"pool not found\",\"path\":\"" +
                               pool("absent").string() + "\"},\"pool\":\"absent\"}]}\n";
  EXPECT_EQ(r.out, expected);

  // The JSON run deleted this pool, so it is made again to give the table one OK row and one ERR
  // row.
  create({"here"});
  CliRun table = cli({"pool", "delete", "here", "absent", "--format", "pretty"});
  EXPECT_EQ(table.code, 3);
  EXPECT_EQ(table.out,
            "NAME    STATUS  PATH             DETAIL        \n"
            "here    OK      here.tarnwick                  \n"
            "absent  ERR     absent.tarnwick  pool not found\n");
}

TEST_F(PoolCommandTest, DeleteWithAUdpReferenceDeletesNothing) {
  create({"safe"});
  // The local pool comes first, so it survives only if all references are checked for UDP before
  // the first deletion. An HTTPS reference, by contrast, fails on its own.
  CliRun r = cli({"pool", "delete", "safe", "udp://127.0.0.1:9/p", "--format", "json"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["message"], "this command does not support UDP pool refs");
  EXPECT_TRUE(exists("safe"));
}

TEST_F(PoolCommandTest, DeleteRefusedByTheSystemIsAnIoFailure) {
  create({"locked"});
  // Removing a file needs write permission on its directory, not on the file. Read and execute
  // still let the command find the pool, so it fails at the removal itself and not as a missing
  // pool.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Root ignores permission bits, so the run has to drop its privileges for the removal to be
  // refused.
  CliRun r = cli_unprivileged({"pool", "delete", "locked"}, true);
  // Write access comes back before the checks, so the directory can be changed again even when one
  // of them fails.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  EXPECT_EQ(r.code, 8);
  EXPECT_THAT(r.out, MatchesRegex("Failed to delete pool \"locked\"\\.\n\n  Reason:         failed to delete pool\n"
                                  "  Pool directory: .*pools/\n"));
  EXPECT_TRUE(exists("locked"));
}

}  // namespace
}  // namespace tarnwick::pool_test
