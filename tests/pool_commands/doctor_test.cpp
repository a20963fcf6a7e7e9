#include <gmock/gmock.h>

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
  CliRun bare = run_cli({"doctor"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_THAT(bare.err, HasSubstr("tarnwick doctor [OPTIONS] <POOL|--all>"));
}

TEST_F(PoolCommandTest, DoctorAllOnEmptyAndMissingDirectories) {
  CliRun missing = cli({"doctor", "--all", "--format", "json"});
  EXPECT_EQ(missing.code, 3);
  auto e = nlohmann::json::parse(missing.err)["error"];
  EXPECT_EQ(e["kind"], "NotFound");
  EXPECT_EQ(e["message"], "failed to read pool directory");

  std::filesystem::create_directories(dir);
  CliRun json = cli({"doctor", "--all"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "{\"reports\":[]}\n");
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
  EXPECT_EQ(reports[0], (nlohmann::json{{"issue_count", 0},
                                        {"issues", nlohmann::json::array()},
                                        {"last_good_seq", nullptr},
                                        {"path", pool("fine").string()},
                                        {"pool_ref", "fine"},
                                        {"remediation_hints", nlohmann::json::array()},
                                        {"snapshot_path", nullptr},
                                        {"status", "ok"}}));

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
  CliRun udp = cli({"doctor", "udp://127.0.0.1:9/p", "--format", "json"});
  EXPECT_EQ(udp.code, 2);
}

// The fixture damages a pool in a known way; the doctor reports it.
TEST_F(PoolCommandTest, DoctorReportsDamagedPools) {
  struct Case {
    std::string name;
    void (*damage)(const std::filesystem::path&);
    std::string code;
    std::string message;
    std::string hint;
  };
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
    CliRun json = cli({"doctor", c.name});
    EXPECT_EQ(json.code, 7);
    auto report = json.json()["reports"][0];
    EXPECT_EQ(report["status"], "corrupt");
    EXPECT_EQ(report["issue_count"], 1);
    EXPECT_EQ(report["issues"][0]["code"], c.code);
    EXPECT_EQ(report["issues"][0]["message"], c.message);
    EXPECT_EQ(report["pool_ref"], c.name);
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

  lose_commit_marker(pool("ring"), 2);
  CliRun json = cli({"doctor", "ring"});
  EXPECT_EQ(json.code, 7);
  auto report = json.json()["reports"][0];
  EXPECT_EQ(report["status"], "corrupt");
  EXPECT_EQ(report["last_good_seq"], 2);
  EXPECT_EQ(report["issues"][0]["code"], "corrupt");
  EXPECT_EQ(report["issues"][0]["message"], "missing frame commit marker");
  EXPECT_EQ(report["issues"][0]["seq"], 2);
  EXPECT_TRUE(report["issues"][0]["offset"].is_number());

  EXPECT_EQ(cli({"doctor", "ring", "--format", "pretty"}).out,
            "CORRUPT: ring last_good_seq=2 issue=missing frame commit marker\n");
  EXPECT_EQ(cli({"doctor", "ring"}, true).out,
            "ring: corrupt\n  messages:  5 (seq 1..5)\n  checked:   header, index, ring \u2014 1 issue\n"
            "  detail:    missing frame commit marker\n");
}

TEST_F(PoolCommandTest, DoctorAllWithACorruptPoolAmongHealthyOnes) {
  create({"alpha", "beta", "gamma"});
  break_magic(pool("beta"));
  CliRun t = cli({"doctor", "--all"}, true);
  EXPECT_EQ(t.code, 7);
  // Rows follow the directory listing, so look at each row on its own.
  EXPECT_TRUE(t.out.starts_with("1 of 3 pools unhealthy.\n\n")) << t.out;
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
    corrupt += r["status"] == "corrupt";
  }
  EXPECT_EQ(corrupt, 1);

  CliRun lines = cli({"doctor", "--all", "--format", "pretty"});
  EXPECT_THAT(lines.out, HasSubstr("CORRUPT: " + pool("beta").string() + " issue=bad magic\n"));
  EXPECT_THAT(lines.out, HasSubstr("OK: " + pool("alpha").string() + "\n"));

  std::filesystem::remove(pool("beta"));
  CliRun healthy = cli({"doctor", "--all"}, true);
  EXPECT_EQ(healthy.code, 0);
  EXPECT_THAT(healthy.out, HasSubstr("All 2 pools healthy.\n\n"));
  EXPECT_THAT(healthy.out, HasSubstr("  alpha   0 messages   0 issues\n"));

  // A count of one takes the singular.
  std::filesystem::remove(pool("gamma"));
  append_messages(pool("alpha"), 1);
  CliRun one = cli({"doctor", "--all"}, true);
  EXPECT_EQ(one.code, 0);
  EXPECT_EQ(one.out, "1 pool healthy.\n\n  alpha   1 message   0 issues\n");
}

TEST_F(PoolCommandTest, DoctorAllStopsAtAPoolItCannotOpen) {
  create({"open", "shut"});
  std::filesystem::permissions(pool("shut"), std::filesystem::perms::none);
  CliRun r = cli_unprivileged({"doctor", "--all", "--format", "json"});
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(r.out, "") << "no report once a pool cannot be checked";
  EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["kind"], "Permission");
}

}  // namespace
}  // namespace tarnwick::pool_test
