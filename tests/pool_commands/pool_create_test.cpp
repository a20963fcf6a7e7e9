/*
 * Runs pool create through the fixture's cli() and checks exit status, output and the files left
 * behind. Output is tested both for a terminal, chosen by the true argument, and for redirected
 * runs in JSON, YAML and table form. The refusal tests rely on all references and sizes being
 * checked before any pool is written, while the last test covers a failure that only shows up
 * during writing. Errors are read from stderr as JSON, and stdout must then be empty.
 */
#include <gmock/gmock.h>

#include "cli_run.hpp"

namespace tarnwick::pool_test {
namespace {

using ::testing::HasSubstr;

// Without --size a pool gets 1M, which is 1048576 bytes. Several pools are listed in the order
// typed, c, a, b, not sorted.
TEST_F(PoolCommandTest, CreateOnATerminalShowsOnePoolOrAList) {
  CliRun one = cli({"pool", "create", "solo"}, true);
  EXPECT_EQ(one.code, 0);
  EXPECT_EQ(one.out, "Created solo (1M, 4096 index slots)\n  path: solo.tarnwick\n");
  EXPECT_EQ(std::filesystem::file_size(pool("solo")), 1048576u);

  CliRun three = cli({"pool", "create", "c", "a", "b", "--size", "64K"}, true);
  EXPECT_EQ(three.code, 0);
  EXPECT_EQ(three.out,
            "Created 3 pools (64K each)\n  - c (c.tarnwick)\n  - a (a.tarnwick)\n  - b (b.tarnwick)\n");
}

TEST_F(PoolCommandTest, CreateReportsAndRedirectedTable) {
  CliRun json = cli({"pool", "create", "orders", "--format", "json"});
  EXPECT_EQ(json.code, 0);
  ASSERT_EQ(json.out.back(), '\n');
  // The first newline is also the last character, so the report can be read as one JSON line.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << "one line";
  auto created = json.json().at("created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["name"], "orders");
  EXPECT_EQ(created[0]["file_size"], 1048576);
  EXPECT_EQ(created[0]["index_capacity"], 4096);
  EXPECT_EQ(created[0]["path"], pool("orders").string());

  CliRun yaml = cli({"pool", "create", "y1", "--format", "yaml"});
  EXPECT_EQ(yaml.code, 0);
  // The YAML report carries explicit start and end markers, so a reader of a stream can tell where
  // it stops.
  EXPECT_TRUE(yaml.out.starts_with("---\n")) << yaml.out;
  EXPECT_TRUE(yaml.out.ends_with("\n...\n")) << yaml.out;
  EXPECT_THAT(yaml.out, HasSubstr("name: y1"));

  // The redirected table prints exact bytes, 2M as 2097152, where the terminal text prints units.
  // Cells are padded to the widest value, the last column included, hence the spaces after PATH.
  CliRun table = cli({"pool", "create", "t1", "t2", "--size", "2M", "--index-capacity", "0", "--format", "pretty"});
  EXPECT_EQ(table.code, 0);
  EXPECT_EQ(table.out,
            "NAME  SIZE     INDEX  PATH       \n"
            "t1    2097152  0      t1.tarnwick\n"
            "t2    2097152  0      t2.tarnwick\n");
}

// Every refusal happens before the first file is written.
TEST_F(PoolCommandTest, CreateRefusalsLeaveTheDirectoryAlone) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
    std::string hint;
  };
  // Each case begins with the valid name ok, so a command that created pools while still checking
  // would leave a file. ok and ok.tarnwick name the same file and collide like a repeated name.
  // For the capacity case, 33 slots of 16 bytes are 528 bytes, more than half of 1024.
  const std::vector<Case> cases{
      {{"ok", "udp://127.0.0.1:9/p"}, 2, "this command does not support UDP pool refs",
       "Use udp://HOST:PORT/POOL with feed, follow, or duplex."},
      {{"ok", "https://example.net:9743/p"}, 2, "pool create accepts local pool names or paths only",
       "Create a pool on the server with its local CLI."},
      {{"ok", "ok"}, 4, "pool already exists", "Choose a different name or remove the existing pool file."},
      {{"ok", "ok.tarnwick"}, 4, "pool already exists", "Choose a different name or remove the existing pool file."},
      {{"ok", "--size", "1K", "--index-capacity", "33"}, 2, "index capacity is too large for pool size",
       "Reduce --index-capacity or increase --size (index region must be <= 50% of the pool file)."},
      {{"ok", "--size", "12Q"}, 2, "invalid size suffix", "Use K/M/G (e.g. 64M)."},
      {{"ok", "--size", "lots"}, 2, "invalid size", "Use bytes or K/M/G (e.g. 64M)."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"pool", "create", "--format", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun r = cli(args);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    auto e = nlohmann::json::parse(r.err).at("error");
    EXPECT_EQ(e["message"], c.message);
    EXPECT_EQ(e["hint"], c.hint);
    // The directory itself must not appear either. The cases share it, so anything left by one
    // case would also show in the next.
    EXPECT_FALSE(std::filesystem::exists(dir)) << "nothing may be created";
  }
}

TEST_F(PoolCommandTest, CreateOfAnExistingPoolNamesItsPath) {
  create({"taken"});
  // The new name comes first, so its absence afterwards shows that the existing pool was noticed
  // before writing began. The error's path tells which of the two names was the cause.
  CliRun r = cli({"pool", "create", "fresh", "taken", "--format", "json"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["path"], pool("taken").string());
  EXPECT_FALSE(exists("fresh"));
}

TEST_F(PoolCommandTest, IndexCapacityAtExactlyHalfThePoolPasses) {
  // 32 slots of 16 bytes are exactly half of 1K; the engine may still
  // refuse a pool that small, but not with the capacity check.
  CliRun r = cli({"pool", "create", "tiny", "--size", "1K", "--index-capacity", "32", "--format", "json"});
  // Both outcomes are accepted here; only the capacity message would mean that the limit excludes
  // exactly one half.
  if (r.code != 0) {
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("index capacity is too large")));
  }
  // Zero is a valid capacity and must be kept as 0, not replaced by the default 4096.
  CliRun zero = cli({"pool", "create", "nox", "--size", "64K", "--index-capacity", "0", "--format", "json"});
  EXPECT_EQ(zero.code, 0) << zero.err;
  EXPECT_EQ(zero.json()["created"][0]["index_capacity"], 0);
}

TEST_F(PoolCommandTest, CreateFailureMidwayKeepsEarlierPoolsAndPrintsNothing) {
  // No command has run yet, so the directory has to be made by hand before a file can be placed in
  // it.
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "plain-file") << "x"; }
  // The parent of this pool is a regular file, so creating it fails in the file system after first
  // has been written. Nothing is rolled back, third is not attempted, and the missing report means
  // a caller must look at the directory to learn what exists.
  const std::string blocked = (dir / "plain-file" / "inner").string();
  CliRun r = cli({"pool", "create", "first", blocked, "third", "--format", "json"});
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(exists("first"));
  EXPECT_FALSE(exists("third"));
}

}  // namespace
}  // namespace tarnwick::pool_test
