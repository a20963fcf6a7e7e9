/*
 * Checks what pool commands do to the file system around them: which files delete may remove and
 * which permissions new directories and files receive. The permission tests clear the umask, so
 * bits seen afterwards come from the mode the command asked for or from an inherited ACL. They
 * change process-wide state, the mask and HOME, and put it back after the runs. The ACL test needs
 * root, because it starts the CLI as another account to see whether access really works.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "cli_run.hpp"
#include "platform/posix_acl.hpp"

namespace tarnwick::pool_test {
namespace {

namespace fs = std::filesystem;

// A mistyped path must not cost an unrelated file.
TEST_F(PoolCommandTest, DeleteRemovesNothingButAPool) {
  fs::create_directories(root);
  const fs::path notes = root / "notes.txt";
  std::ofstream(notes) << "meeting notes\n";
  create({"kept"});
  // The text file is named first, so the removal of kept also shows that the refusal does not stop
  // the run. The partial failure ends with status 7, which goes with the Corrupt kind.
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
  // Each path has two missing levels, and both are checked, because a parent made with default
  // permissions would be open even if the last directory were not. The final case passes no --dir
  // and so depends on HOME.
  const std::vector<Case> cases{
      {"pool create", {"--dir", (root / "a/b").string(), "pool", "create", "p"}, {root / "a", root / "a/b"}},
      {"feed --create", {"--dir", (root / "c/d").string(), "feed", "p", "--create", "--data", "{}"},
       {root / "c", root / "c/d"}},
      {"tap --create", {"--dir", (root / "e/f").string(), "tap", "p", "--create", "--", "true"},
       {root / "e", root / "e/f"}},
      {"default directory", {"pool", "create", "p"}, {home / ".tarnwick", home / ".tarnwick/pools"}},
  };
  const char* old_home = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer from getenv. After that the
  // pointer only tells whether HOME was set at all.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  // A zero mask removes nothing, so a directory created with wider permissions than 0700 would
  // show them here.
  const mode_t old_mask = ::umask(0);
  for (const Case& c : cases) {
    CliRun r = run_cli(c.args);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    for (const fs::path& d : c.made) {
      struct stat st {};
      ASSERT_EQ(::stat(d.c_str(), &st), 0) << c.name << ": " << d;
      // The mask 07777 also covers the setuid, setgid and sticky bits, so none of these may be set
      // either.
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
  // The mode is 0750, which differs from the 0700 given to new directories; a command that
  // tightened existing ones would change it.
  fs::permissions(root / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(run_cli({"--dir", (root / "open").string(), "pool", "create", "p"}).code, 0);
  EXPECT_EQ(fs::status(root / "open").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A directory whose default ACL names another account hands that account a
// usable pool file; a directory without one gets an owner-only file.
TEST_F(PoolCommandTest, NewPoolFilesFollowTheDirectoryDefaultAcl) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  constexpr uid_t kOtherUser = 65534;
  namespace acl = platform::acl_tag;
  constexpr std::uint16_t kRw = 6;
  // The other account needs execute permission on each parent directory to reach a pool. Without
  // it the later runs would fail at the root, whatever the pool file allows.
  fs::permissions(root, fs::perms::owner_all | fs::perms::others_exec);
  const fs::path shared = root / "shared";
  const fs::path plain = root / "plain";
  fs::create_directories(shared);
  fs::create_directories(plain);
  fs::permissions(shared, fs::perms::owner_all);
  // Here anyone may pass through, so the refusal at the end has to come from the pool file's own
  // permissions.
  fs::permissions(plain, fs::perms::owner_all | fs::perms::others_exec);
  {
    auto d = platform::open_file(shared, O_PATH | O_DIRECTORY);
    ASSERT_TRUE(d);
    // The two lists do different work: the access ACL lets the account into the directory now, and
    // the default ACL is what new files inherit.
    for (auto kind : {platform::AclKind::Access, platform::AclKind::Default}) {
      ASSERT_EQ(platform::set_posix_acl_user(d->fd(), 0700, kind, kOtherUser, 7), 0);
    }
  }
  const mode_t old_mask = ::umask(0);
  const CliRun made_shared = run_cli({"--dir", shared.string(), "pool", "create", "p"});
  const CliRun made_plain = run_cli({"--dir", plain.string(), "pool", "create", "p"});
  ::umask(old_mask);
  ASSERT_EQ(made_shared.code, 0) << made_shared.err;
  ASSERT_EQ(made_plain.code, 0) << made_plain.err;

  auto file_acl = [](const fs::path& path) {
    auto f = platform::open_file(path, O_PATH);
    // The error is wrapped in the type that read_posix_acl returns, since a lambda without a
    // declared return type needs the same type in each return.
    if (!f) return platform::SysResult<platform::PosixAcl>(std::unexpected(f.error()));
    return platform::read_posix_acl(f->fd(), platform::AclKind::Access);
  };
  const auto read_granted = file_acl(shared / "p.tarnwick");
  ASSERT_TRUE(read_granted);
  const platform::PosixAcl& granted = *read_granted;
  ASSERT_TRUE(granted.present);
  // The id is compared only for named users, as the other tags checked here occur once. A missing
  // entry gives -1, so the checks for 0 on group and others need a real entry.
  auto perm_of = [&](std::uint16_t tag, std::uint32_t id = 0) -> int {
    for (const auto& e : granted.entries) {
      if (e.tag == tag && (tag != acl::kUser || e.id == id)) return e.perm;
    }
    return -1;
  };
  EXPECT_EQ(perm_of(acl::kUser, kOtherUser) & kRw, kRw);
  // The mask limits named users: the directory grants 7, and 7 & 6 leaves read and write on the
  // file.
  EXPECT_EQ(perm_of(acl::kMask), kRw);
  EXPECT_EQ(perm_of(acl::kUserObj), kRw);
  EXPECT_EQ(perm_of(acl::kGroupObj), 0);
  EXPECT_EQ(perm_of(acl::kOther), 0);
  // With an ACL present, the group bits of the mode show the mask and not the owning group's
  // entry. They read rw here although that group has no access.
  EXPECT_EQ(fs::status(shared / "p.tarnwick").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
  // The account the entry names opens the pool for what pool info needs.
  const CliRun info = run_cli({"--dir", shared.string(), "pool", "info", "p"}, false, kOtherUser);
  EXPECT_EQ(info.code, 0) << info.out << info.err;

  const auto read_plain = file_acl(plain / "p.tarnwick");
  ASSERT_TRUE(read_plain);
  // Without a default ACL nothing is inherited, and as the umask was 0, the owner-only mode was
  // chosen by the command.
  EXPECT_FALSE(read_plain->present);
  EXPECT_EQ(fs::status(plain / "p.tarnwick").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const CliRun refused = run_cli({"--dir", plain.string(), "pool", "info", "p"}, false, kOtherUser);
  EXPECT_NE(refused.code, 0);
}

}  // namespace
}  // namespace tarnwick::pool_test
