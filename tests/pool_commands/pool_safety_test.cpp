#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "cli_run.hpp"

namespace tarnwick::pool_test {
namespace {

namespace fs = std::filesystem;

// A mistyped path must not cost an unrelated file.
TEST_F(PoolCommandTest, DeleteRemovesNothingButAPool) {
  fs::create_directories(root);
  const fs::path notes = root / "notes.txt";
  std::ofstream(notes) << "meeting notes\n";
  create({"kept"});
  CliRun r = cli({"pool", "delete", notes.string(), "kept"});
  EXPECT_EQ(r.code, 7) << r.out << r.err;
  EXPECT_TRUE(fs::exists(notes));
  EXPECT_FALSE(exists("kept"));
  auto report = r.json();
  ASSERT_EQ(report["failed"].size(), 1u);
  EXPECT_EQ(report["failed"][0]["error"]["kind"], "Corrupt");
  EXPECT_EQ(report["failed"][0]["error"]["message"], "not a pool file; nothing was deleted");
  EXPECT_EQ(report["deleted"].size(), 1u);
}

// Every directory a command makes for pools is owner-only, whatever the umask.
TEST_F(PoolCommandTest, PoolDirectoriesAreOwnerOnlyUnderAnyUmask) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<fs::path> made;
  };
  const fs::path home = root / "home";
  fs::create_directories(home);
  const std::vector<Case> cases{
      {"pool create", {"--dir", (root / "a/b").string(), "pool", "create", "p"}, {root / "a", root / "a/b"}},
      {"feed --create", {"--dir", (root / "c/d").string(), "feed", "p", "--create", "--data", "{}"},
       {root / "c", root / "c/d"}},
      {"tap --create", {"--dir", (root / "e/f").string(), "tap", "p", "--create", "--", "true"},
       {root / "e", root / "e/f"}},
      {"default directory", {"pool", "create", "p"}, {home / ".tarnwick", home / ".tarnwick/pools"}},
  };
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  const mode_t old_mask = ::umask(0);
  for (const Case& c : cases) {
    CliRun r = run_cli(c.args);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    for (const fs::path& d : c.made) {
      struct stat st {};
      ASSERT_EQ(::stat(d.c_str(), &st), 0) << c.name << ": " << d;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name << ": " << d;
    }
  }
  ::umask(old_mask);
  if (old_home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  // A directory that exists already is left as it is.
  fs::create_directories(root / "open");
  fs::permissions(root / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(run_cli({"--dir", (root / "open").string(), "pool", "create", "p"}).code, 0);
  EXPECT_EQ(fs::status(root / "open").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace
}  // namespace tarnwick::pool_test
