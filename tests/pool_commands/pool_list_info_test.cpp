/*
 * Checks how pool list and pool info present pools and which errors they give. Both read a pool's
 * size, bounds and message count and then choose a form: JSON when redirected, a compact text on a
 * terminal, and exact bytes with --format pretty. A damaged pool is kept by list as an entry with
 * its error, while info fails with that error. Tests that need special pools first create them
 * with the CLI and then alter the file or append messages directly.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "cli_run.hpp"

namespace tarnwick::pool_test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST_F(PoolCommandTest, ListOfAnEmptyOrMissingDirectory) {
  // No pool has been created, so the directory does not exist; that counts as an empty listing
  // with status 0, not as an error.
  CliRun missing = cli({"pool", "list"});
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.out, "{\"pools\":[]}\n");

  std::filesystem::create_directories(dir);
  CliRun terminal = cli({"pool", "list"}, true);
  EXPECT_EQ(terminal.code, 0);
  EXPECT_THAT(terminal.out, MatchesRegex("No pools found in .*pools/\n\n  Create one: tarnwick pool create <name>\n"));

  CliRun redirected = cli({"pool", "list", "--format", "pretty"});
  EXPECT_EQ(redirected.code, 0);
  // Without rows the columns are as wide as their headings, which fixes the spacing of this line.
  EXPECT_EQ(redirected.out, "NAME  STATUS  SIZE  OLDEST  NEWEST  MTIME  PATH  DETAIL\n");
}

TEST_F(PoolCommandTest, ListOfAFileInPlaceOfTheDirectoryIsAnIoError) {
  // Opening a FIFO for reading normally waits for a writer, so a listing that opened the path
  // without asking for a directory could hang here instead of failing.
  const std::filesystem::path fifo = root / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path file = root / "file";
  { std::ofstream(file) << "x"; }
  for (const auto& path : {file, fifo}) {
    SCOPED_TRACE(path);
    CliRun r = run_cli({"--dir", path.string(), "pool", "list", "--format", "json"});
    EXPECT_EQ(r.code, 8) << r.err;
    EXPECT_EQ(r.out, "");
    auto err = nlohmann::json::parse(r.err)["error"];
    EXPECT_EQ(err["kind"], "Io");
    EXPECT_EQ(err["message"], "failed to read pool directory");
    EXPECT_EQ(err["path"], path.string());
    // The first cause is the system's own text followed by the errno value, 20 being ENOTDIR on
    // Linux.
    EXPECT_EQ(err["causes"][0], std::strerror(ENOTDIR) + std::string(" (os error 20)")) << r.err;
  }
}

// pool list reports any directory it cannot open as Io; doctor --all keeps
// the kind of the system's error.
TEST_F(PoolCommandTest, AnUnreadableDirectoryFailsListAndDoctorWithTheirKinds) {
  create({"a"});
  // With no permission bits the directory cannot be opened even by its owner; root would still get
  // through, hence the unprivileged runs.
  std::filesystem::permissions(dir, std::filesystem::perms::none);
  CliRun list = cli_unprivileged({"pool", "list", "--format", "json"});
  CliRun doctor = cli_unprivileged({"doctor", "--all", "--format", "json"});
  // Access returns before the checks, once both runs are over, so a failed check does not leave
  // the directory closed.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  // The pairs point at the results instead of copying them. One loop can then check the shared
  // message, path and cause, while kind and status differ: 8 for Io, 6 for Permission.
  const std::pair<const CliRun*, std::string> runs[] = {{&list, "Io"}, {&doctor, "Permission"}};
  for (const auto& [r, kind] : runs) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(r->code, kind == "Io" ? 8 : 6) << r->err;
    EXPECT_EQ(r->out, "");
    auto err = nlohmann::json::parse(r->err)["error"];
    EXPECT_EQ(err["kind"], kind);
    EXPECT_EQ(err["message"], "failed to read pool directory");
    EXPECT_EQ(err["path"], dir.string());
    EXPECT_EQ(err["causes"][0], std::strerror(EACCES) + std::string(" (os error 13)"));
  }
}

TEST_F(PoolCommandTest, ListShowsOnlyPoolFilesSortedByName) {
  // The pools are made in reverse order so that the sorted result cannot be mere creation order.
  // The two extra files show that the extension is required and that its case matters.
  create({"b", "a"});
  { std::ofstream(dir / "notes.txt") << "x"; }
  { std::ofstream(dir / "c.TARNWICK") << "x"; }
  CliRun r = cli({"pool", "list", "--format", "json"});
  EXPECT_EQ(r.code, 0);
  auto pools = r.json().at("pools");
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0]["name"], "a");
  EXPECT_EQ(pools[1]["name"], "b");
  EXPECT_EQ(pools[0]["path"], pool("a").string());
  EXPECT_EQ(pools[0]["file_size"], 1048576);
  // A pool without messages has an empty bounds object, not null values, so readers must test for
  // the keys.
  EXPECT_EQ(pools[0]["bounds"], nlohmann::json::object());
  EXPECT_TRUE(pools[0]["mtime"].is_string());

  CliRun narrow = cli({"pool", "list"}, true);
  EXPECT_EQ(narrow.code, 0);
  // The compact table has a message count and a relative age. The age is matched in seconds, which
  // holds because the pools were made moments before.
  EXPECT_THAT(narrow.out, MatchesRegex("NAME  SIZE  MSGS  MODIFIED  PATH *\n"
                                       "a     1M    0     [0-9]+s ago +a.tarnwick\n"
                                       "b     1M    0     [0-9]+s ago +b.tarnwick\n"));

  CliRun wide = cli({"pool", "list", "--format", "pretty"});
  // The redirected table gives exact bytes and an absolute UTC time, and replaces the count by the
  // oldest and newest sequence numbers, "-" when there are none.
  EXPECT_THAT(wide.out, MatchesRegex("NAME  STATUS  SIZE     OLDEST  NEWEST  MTIME +PATH +DETAIL\n"
                                     "a     OK      1048576  -       -       20[0-9-]+T[0-9:.]+Z +a.tarnwick +\n"
                                     "b     OK      1048576  -       -       20[0-9-]+T[0-9:.]+Z +b.tarnwick +\n"));
}

TEST_F(PoolCommandTest, ListKeepsADamagedPoolAsAFailedEntry) {
  create({"good", "bad"});
  break_magic(pool("bad"));
  CliRun r = cli({"pool", "list", "--format", "json"});
  // One unreadable pool does not fail the listing; scripts have to look for an error key in each
  // entry.
  EXPECT_EQ(r.code, 0);
  auto pools = r.json().at("pools");
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0]["name"], "bad");
  // Facts that could not be read are left out, not set to zero.
  EXPECT_FALSE(pools[0].contains("file_size"));
  // The key is doubled because the entry's error field holds a whole error report, which has its
  // own top-level error object.
  EXPECT_EQ(pools[0]["error"]["error"]["kind"], "Corrupt");
  EXPECT_EQ(pools[0]["error"]["error"]["message"], "bad magic");
  EXPECT_EQ(pools[0]["error"]["error"]["hint"],
            "Pool appears corrupt. Recreate it or investigate with validation tooling.");
  EXPECT_FALSE(pools[1].contains("error"));

  // One failed entry turns the terminal table wide.
  CliRun t = cli({"pool", "list"}, true);
  EXPECT_EQ(t.code, 0);
  EXPECT_THAT(t.out, HasSubstr("NAME  STATUS  SIZE  OLDEST  NEWEST  MTIME"));
  // MatchesRegex has to match the entire output, so the groups at both ends take up the other
  // rows. The failed row shows "-" for each fact and the reason under DETAIL, while the good row
  // keeps the terminal's units and age.
  EXPECT_THAT(t.out, MatchesRegex("(.|\n)*bad   ERR     -     -       -       - +bad.tarnwick +bad magic\n(.|\n)*"));
  EXPECT_THAT(t.out, MatchesRegex("(.|\n)*good  OK      1M    -       -       [0-9]+s ago +good.tarnwick +\n"));
}

TEST_F(PoolCommandTest, ListAndInfoRefuseOtherReferences) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Unknown schemes and UDP are refused by kind of reference. Plain HTTP is a supported scheme,
  // but here the host is not the local machine. All of them end as usage errors with status 2.
  const std::vector<Case> cases{
      {{"pool", "list", "udp://127.0.0.1:9"}, "this command does not support UDP pool refs"},
      {{"pool", "info", "udp://127.0.0.1:9/p"}, "this command does not support UDP pool refs"},
      {{"pool", "info", "ftp://host/p"}, "pool ref must use http, https, or udp scheme"},
      {{"pool", "list", "http://192.0.2.1:9700"}, "remote HTTP is allowed only for the local machine"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--format", "json"});
    CliRun r = cli(args);
    SCOPED_TRACE(c.args[2]);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["message"], c.message);
  }
}

TEST_F(PoolCommandTest, ListAndInfoOfAnHttpsServerNeedASavedConnection) {
  // The loop takes each list by value because elements of a braced list are const and the format
  // option is appended to them.
  for (std::vector<std::string> args : {std::vector<std::string>{"pool", "list", "https://127.0.0.1:9743"},
                                        std::vector<std::string>{"pool", "info", "https://127.0.0.1:9743/p"}}) {
    args.insert(args.end(), {"--format", "json"});
    CliRun r = cli(args);
    SCOPED_TRACE(args[1]);
    EXPECT_EQ(r.code, 6);
    // A loopback address is no exception for HTTPS. The message names only the server, without the
    // pool from the info reference, so both commands give the same text and status 6.
    EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["message"], "no saved connection to https://127.0.0.1:9743/");
  }
}

TEST_F(PoolCommandTest, InfoOfAMissingPoolSaysHowToCreateIt) {
  struct Case {
    std::string ref;
    std::string hint;
  };
  const std::string path = (dir / "nope.tarnwick").string();
  // A bare name can be passed to pool create, so its hint spells out that command. For a path the
  // hint asks to check the path instead.
  const std::vector<Case> cases{
      {"ghost", "Create it first: tarnwick pool create ghost (or pass --dir for a different pool directory)."},
      {path, "Pool path not found. Check the path or pass --dir for a different pool directory."},
  };
  for (const auto& c : cases) {
    CliRun r = cli({"pool", "info", c.ref, "--format", "json"});
    EXPECT_EQ(r.code, 3);
    auto e = nlohmann::json::parse(r.err)["error"];
    EXPECT_EQ(e["kind"], "NotFound");
    EXPECT_EQ(e["message"], "not found");
    EXPECT_EQ(e["hint"], c.hint);
    // The error object stays without path and causes, so the hint is what tells the user where to
    // look.
    EXPECT_FALSE(e.contains("path"));
    EXPECT_FALSE(e.contains("causes"));
  }
}

TEST_F(PoolCommandTest, InfoInEveryFormat) {
  create({"facts"});
  // Without --format, redirected output is JSON.
  CliRun json = cli({"pool", "info", "facts"});
  EXPECT_EQ(json.code, 0);
  auto v = json.json();
  EXPECT_EQ(v["name"], "facts");
  EXPECT_EQ(v["path"], pool("facts").string());
  EXPECT_EQ(v["file_size"], 1048576);
  EXPECT_EQ(v["index_capacity"], 4096);

  // The name is the reference as typed, here a path.
  CliRun by_path = cli({"pool", "info", pool("facts").string()});
  EXPECT_EQ(by_path.json()["name"], pool("facts").string());

  CliRun yaml = cli({"pool", "info", "facts", "--format", "yaml"});
  EXPECT_TRUE(yaml.out.starts_with("---\n")) << yaml.out;
  EXPECT_THAT(yaml.out, HasSubstr("name: facts"));

  CliRun terminal = cli({"pool", "info", "facts"}, true);
  EXPECT_EQ(terminal.code, 0);
  // The unused pool still prints its age lines, with a long dash, because metrics exist. Index and
  // ring are in units: 65536 bytes are 64K and 978944 bytes are 956K.
  EXPECT_EQ(terminal.out,
            "facts\n"
            "  path:      facts.tarnwick\n"
            "  size:      1M (0 used, 0.00%)\n"
            "  messages:  empty\n"
            "  oldest:    \u2014\n"
            "  newest:    \u2014\n"
            "  index:     4096 slots (64K)\n"
            "  ring:      956K\n");

  CliRun redirected = cli({"pool", "info", "facts", "--format", "pretty"});
  // With nothing used, the free space equals the ring size, 978944; the index region is not part
  // of the utilization.
  EXPECT_EQ(redirected.out,
            "Pool: facts\n"
            "Path: " + pool("facts").string() + "\n"
            "Size: 1048576 bytes (index: offset=4096 slots=4096 bytes=65536, ring: offset=69632 size=978944)\n"
            "Bounds: oldest=- newest=- count=0\n"
            "Utilization: used=0B free=978944B (0.00%)\n"
            "Oldest: - (-)\n"
            "Newest: - (-)\n");
}

TEST_F(PoolCommandTest, ListAndInfoCountStoredMessages) {
  create({"busy"});
  // Sequence numbers start at 1, so five messages give the bounds 1 and 5, and each form below
  // must agree on a count of 5 - 1 + 1 = 5.
  append_messages(pool("busy"), 5);
  CliRun list = cli({"pool", "list"}, true);
  EXPECT_THAT(list.out, MatchesRegex("NAME  SIZE  MSGS  MODIFIED  PATH *\nbusy  1M    5     [0-9]+s ago +busy.tarnwick\n"));
  EXPECT_EQ(cli({"pool", "list"}).json()["pools"][0]["bounds"], (nlohmann::json{{"newest", 5}, {"oldest", 1}}));

  CliRun info = cli({"pool", "info", "busy"}, true);
  EXPECT_THAT(info.out, HasSubstr("  messages:  5 (seq 1..5)\n"));
  // Stored messages carry times, so the oldest line now shows an age and a UTC time without
  // fractions of a second.
  EXPECT_THAT(info.out, MatchesRegex("(.|\n)*  oldest:    [0-9]+s ago \\(20[0-9-]+T[0-9:]+Z\\)\n(.|\n)*"));
  CliRun redirected = cli({"pool", "info", "busy", "--format", "pretty"});
  EXPECT_THAT(redirected.out, HasSubstr("Bounds: oldest=1 newest=5 count=5\n"));
}

TEST_F(PoolCommandTest, InfoOfADamagedPoolIsTheEnginesError) {
  create({"old"});
  // Only the version is altered. The result is a usage error with status 2 that names the found
  // and the supported version, unlike a bad magic, which is reported as Corrupt.
  set_format_version(pool("old"), 2);
  CliRun r = cli({"pool", "info", "old", "--format", "json"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["message"], "unsupported pool format version 2 (supported: 3)");
}

}  // namespace
}  // namespace tarnwick::pool_test
