/*
 * Runs the built program's doctor command on temporary pools and pins its exit codes and the text
 * it prints. A test creates pools through the fixture, may append messages, then damages the files
 * and compares what doctor says. Damage has to come last, because appending opens the pool and
 * needs it sound. The same finding is checked in several forms: JSON on a pipe, one line per pool
 * with --format pretty, and a block or table on a terminal. Healthy runs end with 0, usage errors
 * with 2, a missing pool or directory with 3, a permission failure with 6 and corruption with 7.
 */
#include <gmock/gmock.h>

#include <sstream>

#include "cli_run.hpp"

namespace tarnwick::pool_test {
namespace {

using ::testing::HasSubstr;

TEST_F(PoolCommandTest, DoctorOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string hint;
  };
  // One case names no target and the other names two, so exactly one of a pool and --all is
  // required.
  const std::vector<Case> cases{
      {{"doctor", "--format", "json"}, "doctor requires a pool name or --all",
       "Use `tarnwick doctor <pool>` or `tarnwick doctor --all`."},
      {{"doctor", "p", "--all", "--format", "json"}, "--all cannot be combined with a pool name",
       "Use --all by itself, or provide a single pool."},
  };
  for (const auto& c : cases) {
    CliRun r = cli(c.args);
    EXPECT_EQ(r.code, 2);
    auto e = nlohmann::json::parse(r.err)["error"];
    EXPECT_EQ(e["message"], c.message);
    EXPECT_EQ(e["hint"], c.hint);
  }
  // Calls run_cli directly, so no --dir precedes the command, and expects the usage line on
  // standard error.
  CliRun bare = run_cli({"doctor"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_THAT(bare.err, HasSubstr("tarnwick doctor [OPTIONS] <POOL|--all>"));
}

TEST_F(PoolCommandTest, DoctorAllOnEmptyAndMissingDirectories) {
  // SetUp creates only the root and not the pools directory below it, so this first run meets a
  // missing directory. Creating it further down turns the same command into a success with no
  // reports.
  CliRun missing = cli({"doctor", "--all", "--format", "json"});
  EXPECT_EQ(missing.code, 3);
  auto e = nlohmann::json::parse(missing.err)["error"];
  EXPECT_EQ(e["kind"], "NotFound");
  EXPECT_EQ(e["message"], "failed to read pool directory");

  std::filesystem::create_directories(dir);
  CliRun json = cli({"doctor", "--all"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "{\"reports\":[]}\n");
  // With the format given outright, a terminal and a pipe must get the same text.
  for (bool terminal : {true, false}) {
    CliRun text = cli({"doctor", "--all", "--format", "pretty"}, terminal);
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.out, "No pools found.\n");
  }
}

TEST_F(PoolCommandTest, DoctorReportOfOneHealthyPool) {
  create({"fine"});
  CliRun json = cli({"doctor", "fine"});
  EXPECT_EQ(json.code, 0);
  auto reports = json.json().at("reports");
  ASSERT_EQ(reports.size(), 1u);
  // Compares the whole object, so an added or dropped member fails the test. Members without a
  // value are present as null or as an empty array.
  EXPECT_EQ(reports[0], (nlohmann::json{{"issue_count", 0},
                                        {"issues", nlohmann::json::array()},
                                        {"last_good_seq", nullptr},
                                        {"path", pool("fine").string()},
                                        {"pool_ref", "fine"},
                                        {"remediation_hints", nlohmann::json::array()},
                                        {"snapshot_path", nullptr},
                                        {"status", "ok"}}));

  // A pipe gets JSON by default, so the one-line form has to be asked for. The block after it is
  // the default on a terminal.
  CliRun line = cli({"doctor", "fine", "--format", "pretty"});
  EXPECT_EQ(line.out, "OK: fine\n");
  CliRun block = cli({"doctor", "fine"}, true);
  EXPECT_EQ(block.out, "fine: healthy\n  messages:  empty\n  checked:   header, index, ring \u2014 0 issues\n");
  CliRun yaml = cli({"doctor", "fine", "--format", "yaml"});
  EXPECT_TRUE(yaml.out.starts_with("---\n")) << yaml.out;
  EXPECT_THAT(yaml.out, HasSubstr("status: ok"));
}

TEST_F(PoolCommandTest, DoctorMissingPoolIsAnError) {
  CliRun r = cli({"doctor", "ghost", "--format", "json"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["kind"], "NotFound");
  // A udp reference ends with the usage code 2, not with the 3 of a pool that is not there.
  CliRun udp = cli({"doctor", "udp://127.0.0.1:9/p", "--format", "json"});
  EXPECT_EQ(udp.code, 2);
}

// The fixture damages a pool in a known way; the doctor reports it.
TEST_F(PoolCommandTest, DoctorReportsDamagedPools) {
  // The damage is a plain function pointer, which takes both the helpers and a lambda that
  // captures nothing.
  struct Case {
    std::string name;
    void (*damage)(const std::filesystem::path&);
    std::string code;
    std::string message;
    std::string hint;
  };
  // Both kinds of damage hit the start of the file: the first four bytes, or the version number
  // that follows them. An empty hint means that only the number of hints is checked.
  const std::vector<Case> cases{
      {"magic", break_magic, "corrupt", "bad magic",
       "Pool appears corrupt. Consider recreating it or running diagnostics."},
      {"version", [](const std::filesystem::path& p) { set_format_version(p, 2); }, "format",
       "unsupported pool format version 2 (supported: 3)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create({c.name});
    c.damage(pool(c.name));
    // Corruption is a finding and not a failed run, so the full report is still on standard output
    // although the code is 7.
    CliRun json = cli({"doctor", c.name});
    EXPECT_EQ(json.code, 7);
    auto report = json.json()["reports"][0];
    EXPECT_EQ(report["status"], "corrupt");
    EXPECT_EQ(report["issue_count"], 1);
    EXPECT_EQ(report["issues"][0]["code"], c.code);
    EXPECT_EQ(report["issues"][0]["message"], c.message);
    EXPECT_EQ(report["pool_ref"], c.name);
    // Stops the test unless there is exactly one hint, which also makes reading element 0 below
    // valid.
    ASSERT_EQ(report["remediation_hints"].size(), 1u);
    if (!c.hint.empty()) {
      EXPECT_EQ(report["remediation_hints"][0], c.hint);
    }

    CliRun line = cli({"doctor", c.name, "--format", "pretty"});
    EXPECT_EQ(line.code, 7);
    EXPECT_EQ(line.out, "CORRUPT: " + c.name + " issue=" + c.message + "\n");

    CliRun block = cli({"doctor", c.name}, true);
    EXPECT_EQ(block.code, 7);
    EXPECT_EQ(block.out, c.name + ": corrupt\n  messages:  empty\n  checked:   header, index, ring \u2014 1 issue\n"
                                  "  detail:    " + c.message + "\n");
  }
}

TEST_F(PoolCommandTest, DoctorFindsALostCommitMarker) {
  create({"ring"});
  append_messages(pool("ring"), 5);
  CliRun healthy = cli({"doctor", "ring"});
  EXPECT_EQ(healthy.code, 0);
  EXPECT_EQ(healthy.json()["reports"][0]["last_good_seq"], 5);
  EXPECT_EQ(cli({"doctor", "ring"}, true).out,
            "ring: healthy\n  messages:  5 (seq 1..5)\n  checked:   header, index, ring \u2014 0 issues\n");

  // Frames count from 0 and messages from 1, so frame 2 is message 3 of 5.
  lose_commit_marker(pool("ring"), 2);
  CliRun json = cli({"doctor", "ring"});
  EXPECT_EQ(json.code, 7);
  auto report = json.json()["reports"][0];
  EXPECT_EQ(report["status"], "corrupt");
  EXPECT_EQ(report["last_good_seq"], 2);
  EXPECT_EQ(report["issues"][0]["code"], "corrupt");
  EXPECT_EQ(report["issues"][0]["message"], "missing frame commit marker");
  // This issue carries 2, the last good message, although the marker was taken from message 3.
  // Undecodable payloads, tested below, carry their own number instead.
  EXPECT_EQ(report["issues"][0]["seq"], 2);
  EXPECT_TRUE(report["issues"][0]["offset"].is_number());

  EXPECT_EQ(cli({"doctor", "ring", "--format", "pretty"}).out,
            "CORRUPT: ring last_good_seq=2 issue=missing frame commit marker\n");
  // The message count still covers 1 to 5: the lost marker shows up as an issue and does not
  // shorten the range.
  EXPECT_EQ(cli({"doctor", "ring"}, true).out,
            "ring: corrupt\n  messages:  5 (seq 1..5)\n  checked:   header, index, ring \u2014 1 issue\n"
            "  detail:    missing frame commit marker\n");
}

// A payload that no reader can decode, in a ring that is otherwise sound:
// doctor names each such message, and the reader that fails on one says
// how to read on past it, which then works.
TEST_F(PoolCommandTest, DoctorNamesEveryMessageNoReaderCanDecode) {
  create({"ring"});
  append_messages(pool("ring"), 20);
  // Frames 6 and 14 hold messages 7 and 15. The helper insists that the payload has at least 40
  // bytes, so the overwrite cannot run on into the commit marker.
  overwrite_payload(pool("ring"), 6, 40);
  overwrite_payload(pool("ring"), 14, 40);

  CliRun json = cli({"doctor", "ring"});
  EXPECT_EQ(json.code, 7);
  auto report = json.json()["reports"][0];
  EXPECT_EQ(report["status"], "corrupt");
  // The last good number stops before the first bad message, although 8 to 14 and 16 to 20 can be
  // read.
  EXPECT_EQ(report["last_good_seq"], 6);
  EXPECT_EQ(report["issue_count"], 2);
  ASSERT_EQ(report["issues"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& issue = report["issues"][i];
    const std::uint64_t seq = i == 0 ? 7 : 15;
    EXPECT_EQ(issue["code"], "payload");
    EXPECT_EQ(issue["seq"], seq);
    EXPECT_TRUE(issue["offset"].is_number());
    EXPECT_THAT(issue["message"].get<std::string>(),
                HasSubstr("message " + std::to_string(seq) + " cannot be decoded: "));
  }
  // Two bad messages still give a single hint, which speaks for both.
  EXPECT_EQ(report["remediation_hints"],
            nlohmann::json::array({"The messages named here cannot be read; the others can: fetch them by seq, or "
                                   "follow with --since a time just after that of a message named here. Recreate the "
                                   "pool to be rid of them."}));
  // The one-line form quotes only the first issue.
  EXPECT_THAT(cli({"doctor", "ring", "--format", "pretty"}).out,
              ::testing::StartsWith("CORRUPT: ring last_good_seq=6 issue=message 7 cannot be decoded: "));

  // Expects one JSON object per line; any other output makes the parse throw and fails the test.
  auto seqs_of = [](const std::string& out) {
    std::vector<std::uint64_t> seqs;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) seqs.push_back(nlohmann::json::parse(line)["seq"]);
    return seqs;
  };
  // Both ends are included, so range(1, 6) gives six numbers.
  auto range = [](std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> seqs;
    for (std::uint64_t s = from; s <= to; ++s) seqs.push_back(s);
    return seqs;
  };
  // Each read stops at the next message it cannot decode; its hint reads on.
  std::vector<std::string> args{"follow", "ring", "--tail", "100", "--no-follow", "--format", "json"};
  // Each round starts where the previous hint pointed. The first reads 1 to 6 and fails at 7; the
  // second reads 8 to 14 and fails at 15.
  for (auto [first, bad] : {std::pair<std::uint64_t, std::uint64_t>{1, 7}, {8, 15}}) {
    SCOPED_TRACE(bad);
    CliRun read = cli(args);
    EXPECT_EQ(read.code, 7);
    // Messages ahead of the bad one must still be printed, even though the command ends with 7.
    EXPECT_EQ(seqs_of(read.out), range(first, bad - 1));
    auto error = nlohmann::json::parse(read.err)["error"];
    EXPECT_EQ(error["kind"], "Corrupt");
    EXPECT_EQ(error["seq"], bad);
    const std::string hint = error["hint"];
    const std::string command = "`tarnwick follow ring --since ";
    const std::size_t at = hint.find(command);
    ASSERT_NE(at, std::string::npos) << hint;
    EXPECT_THAT(hint, ::testing::StartsWith("Message " + std::to_string(bad) + " cannot be decoded."));
    EXPECT_THAT(hint, HasSubstr("`tarnwick doctor ring` names every message that cannot be decoded."));
    // Cuts out the text between the command and its closing backtick. With the command found at 40
    // and 30 characters long, the time starts at 70; a backtick at 100 leaves 100 - 40 - 30 = 30
    // characters.
    const std::string since = hint.substr(at + command.size(), hint.find('`', at + 1) - at - command.size());
    // Feeds the time from the hint into the next round, so the hint is tested by following it.
    args = {"follow", "ring", "--since", since, "--no-follow", "--format", "json"};
    // A filter reads past it the same way.
    CliRun filtered = cli({"follow", "ring", "--since", since, "--no-follow", "--format", "json", "--where",
                           ".data.n > 0"});
    // Must come before front() below, which is undefined on an empty list. The exit code is not
    // checked, because in the first round this read still has message 15 ahead of it.
    ASSERT_FALSE(filtered.out.empty()) << filtered.err;
    EXPECT_EQ(seqs_of(filtered.out).front(), bad + 1);
  }
  // The arguments now hold the second hint. Nothing bad is left after message 15, so this read
  // runs to the end and succeeds.
  CliRun rest = cli(args);
  EXPECT_EQ(rest.code, 0) << rest.err;
  EXPECT_EQ(seqs_of(rest.out), range(16, 20));

  // Fetching by number fails only for the bad message itself; its neighbour 8 is still served.
  CliRun fetch = cli({"fetch", "ring", "7"});
  EXPECT_EQ(fetch.code, 7);
  auto error = nlohmann::json::parse(fetch.err)["error"];
  EXPECT_EQ(error["seq"], 7);
  EXPECT_THAT(error["hint"].get<std::string>(), HasSubstr("`tarnwick doctor ring`"));
  EXPECT_EQ(cli({"fetch", "ring", "8"}).code, 0);
}

TEST_F(PoolCommandTest, DoctorAllWithACorruptPoolAmongHealthyOnes) {
  create({"alpha", "beta", "gamma"});
  break_magic(pool("beta"));
  // One corrupt pool out of three is enough for exit code 7, and the healthy ones are still
  // listed.
  CliRun t = cli({"doctor", "--all"}, true);
  EXPECT_EQ(t.code, 7);
  // Rows follow the directory listing, so look at each row on its own.
  EXPECT_TRUE(t.out.starts_with("1 of 3 pools unhealthy.\n\n")) << t.out;
  // The gaps are part of the check: cells are padded to the widest in their column, here "messages
  // unknown".
  EXPECT_THAT(t.out, HasSubstr("  \u2713 alpha   0 messages         0 issues\n"));
  EXPECT_THAT(t.out, HasSubstr("  \u2717 beta    messages unknown   1 issue (run `tarnwick doctor beta` for detail)\n"));
  EXPECT_THAT(t.out, HasSubstr("  \u2713 gamma   0 messages         0 issues\n"));

  CliRun json = cli({"doctor", "--all"});
  EXPECT_EQ(json.code, 7);
  auto reports = json.json()["reports"];
  ASSERT_EQ(reports.size(), 3u);
  int corrupt = 0;
  for (const auto& r : reports) {
    EXPECT_EQ(r["pool_ref"], r["path"]) << "--all names each pool by its path";
    // The comparison adds 1 for a corrupt pool and 0 otherwise.
    corrupt += r["status"] == "corrupt";
  }
  EXPECT_EQ(corrupt, 1);

  CliRun lines = cli({"doctor", "--all", "--format", "pretty"});
  EXPECT_THAT(lines.out, HasSubstr("CORRUPT: " + pool("beta").string() + " issue=bad magic\n"));
  EXPECT_THAT(lines.out, HasSubstr("OK: " + pool("alpha").string() + "\n"));

  // With the corrupt pool gone the table drops its tick marks, and the columns close up because
  // the widest cell is shorter.
  std::filesystem::remove(pool("beta"));
  CliRun healthy = cli({"doctor", "--all"}, true);
  EXPECT_EQ(healthy.code, 0);
  EXPECT_THAT(healthy.out, HasSubstr("All 2 pools healthy.\n\n"));
  EXPECT_THAT(healthy.out, HasSubstr("  alpha   0 messages   0 issues\n"));

  // A count of one takes the singular.
  std::filesystem::remove(pool("gamma"));
  // One pool and one message take the singular, while zero issues stay plural.
  append_messages(pool("alpha"), 1);
  CliRun one = cli({"doctor", "--all"}, true);
  EXPECT_EQ(one.code, 0);
  EXPECT_EQ(one.out, "1 pool healthy.\n\n  alpha   1 message   0 issues\n");
}

TEST_F(PoolCommandTest, DoctorAllStopsAtAPoolItCannotOpen) {
  create({"open", "shut"});
  std::filesystem::permissions(pool("shut"), std::filesystem::perms::none);
  // Root could open the file whatever its mode, so the program runs as another user, who is made
  // owner of the tree. The mode stays empty, so even the owner is shut out.
  CliRun r = cli_unprivileged({"doctor", "--all", "--format", "json"});
  // An unreadable pool ends the whole run with 6 instead of being counted as corrupt, and even the
  // pool that can be opened gets no report.
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(r.out, "") << "no report once a pool cannot be checked";
  EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["kind"], "Permission");
}

}  // namespace
}  // namespace tarnwick::pool_test
