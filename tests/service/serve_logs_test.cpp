// `serve logs` of an installed server: the tail of its server.log in each
// format, following what is appended, a replaced log, and its errors.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "private_state/fixture.hpp"
#include "support/hosted_installation.hpp"
#include "support/run_program.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Runs `serve logs` as a separate process against a hosted installation whose log the tests write
// themselves, and compares its output and exit code. One case prints a finished log in each
// format, one asks where nothing is installed, and one keeps a follower running while its log
// grows and is replaced. The follower is fed step by step, each step waiting for the output of the
// one before.
#define REQUIRE_ROOT_FOR_LOGS() \
  if (::geteuid() != 0) GTEST_SKIP() << "installed servers belong to root"

// The stream is a temporary, closed at the end of the statement, so the text has reached the file
// when this returns. Binary mode keeps the carriage returns and the invalid byte as they are.
void append_to_log(const fs::path& log, const std::string& text) {
  std::ofstream(log, std::ios::app | std::ios::binary) << text;
}

TEST(ServeLogs, PrintsTheLastLinesInEachFormat) {
  REQUIRE_ROOT_FOR_LOGS();
  PrivateServiceManager manager;
  manager.start();
  HostedInstallation install(manager);
  std::string text;
  for (int i = 1; i <= 8; ++i) text += "line " + std::to_string(i) + "\n";
  text += "crlf\r\n";
  text += "bad \xff byte";  // the last line, without its end
  append_to_log(install.log_path(), text);
  const std::string dir = install.pools().string();

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--format", "pretty"}, "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\ncrlf\nbad \uFFFD byte\n"},
      {{"--format", "pretty", "--tail", "3"}, "line 8\ncrlf\nbad \uFFFD byte\n"},
      {{"--format", "pretty", "--tail", "0"}, ""},
      {{"--format", "json", "--tail", "2"}, "{\"message\":\"crlf\"}\n{\"message\":\"bad \uFFFD byte\"}\n"},
      {{"--format", "yaml", "--tail", "1"}, "---\nmessage: \"bad \uFFFD byte\"\n...\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--dir", dir, "serve", "logs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome run = run_tarnwick(args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, c.out) << c.args.back();
  }

  // The installation is still there and only its log is gone, which gives code 8 with the system's
  // reason, apart from the usage code 2 for a directory without an installation.
  fs::remove(install.log_path());
  Outcome missing = run_tarnwick({"--dir", dir, "--format", "pretty", "serve", "logs"});
  EXPECT_EQ(missing.code, 8) << missing.err;
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("failed to access service state"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
}

TEST(ServeLogs, WithoutAnInstallationSaysHowToInstall) {
  TempDir home;
  EnvGuard env;
  env.set("HOME", home.path().string());
  env.set("TARNWICK_PROGRAM_FILES", (home / "opt").string());
  fs::create_directories(home / "pools");
  Outcome run = run_tarnwick({"--dir", (home / "pools").string(), "--format", "pretty", "serve", "logs"});
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.err.find("this pool directory has no installed server"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Run `tarnwick --dir DIR serve install SERVER` first."), std::string::npos) << run.err;
  // A pool directory that does not exist fails earlier, when its path is resolved.
  Outcome gone = run_tarnwick({"--dir", (home / "none").string(), "--format", "pretty", "serve", "logs"});
  EXPECT_NE(gone.code, 0);
  EXPECT_NE(gone.err.find("failed to resolve pool directory"), std::string::npos) << gone.err;
}

TEST(ServeLogs, FollowsAppendedLinesAndAReplacedLogUntilBadText) {
  REQUIRE_ROOT_FOR_LOGS();
  PrivateServiceManager manager;
  manager.start();
  HostedInstallation install(manager);
  append_to_log(install.log_path(), "old one\nold two\nold three\n");
  Proc follow({"--dir", install.pools().string(), "--format", "pretty", "serve", "logs", "--tail", "1", "--follow"}, Io{});
  // The first output has to be seen before more is appended; otherwise the new lines could fall
  // into the initial tail and `old three` would not be printed.
  ASSERT_TRUE(follow.read_stdout_until([](const std::string& out) { return out == "old three\n"; }))
      << follow.stdout_so_far();

  append_to_log(install.log_path(), "new one\r\nnew two\n");
  ASSERT_TRUE(follow.read_stdout_until([](const std::string& out) { return out.ends_with("new two\n"); }))
      << follow.stdout_so_far();
  EXPECT_EQ(follow.stdout_so_far(), "old three\nnew one\nnew two\n");

  // A shorter log in its place is printed from its start.
  const fs::path replacement = install.log_path().parent_path() / "replacement.log";
  write_text(replacement, "fresh\n");
  // The follower has read 43 bytes by now and the replacement holds 6, so reading on from the old
  // position would find nothing. The rename puts the finished file in place in one step.
  fs::rename(replacement, install.log_path());
  ASSERT_TRUE(follow.read_stdout_until([](const std::string& out) { return out.ends_with("new two\nfresh\n"); }))
      << follow.stdout_so_far();

  // While following, the byte that a plain tail prints as U+FFFD is an error instead. It ends the
  // process by itself, which the wait below depends on.
  append_to_log(install.log_path(), "bad \xff\n");
  Outcome ended = follow.wait();
  EXPECT_EQ(ended.code, 8) << ended.err;
  EXPECT_TRUE(ended.out.ends_with("fresh\n")) << ended.out;
  EXPECT_NE(ended.err.find("failed to read service log"), std::string::npos) << ended.err;
}

}  // namespace
}  // namespace tarnwick::testing
