// The owner-only file layer: what it creates, and what it refuses to use.
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "platform/posix_acl.hpp"
#include "private_state/fixture.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using platform::AclEntry;
using platform::AclKind;
using platform::PrivateOpen;
using platform::PrivateStatePolicy;
namespace tag = platform::acl_tag;

// The tests compare these with the whole displayed error, so a change of wording in the layer has
// to be made here too.
constexpr const char* kLinked = "private state must not be a symbolic link or hard link";
constexpr const char* kNotMine = "private state must belong to this user and have restricted access";
constexpr const char* kOtherUser = "private state grants access to another user";
constexpr const char* kInherited = "private state must disable default ACLs";

// An empty optional: the process's own account is then the one accepted owner, as the
// foreign-owner cases below show.
const std::optional<PrivateStatePolicy> kNoPolicy;

// The refusal text of a failed call, or "ok".
template <class R>
std::string private_outcome(const R& result) {
  // Success and refusal become one string, so a table can hold either in the same column and a
  // failed comparison prints the actual reason.
  return result ? std::string("ok") : result.error().display();
}

// The umask belongs to the whole process, so it has to be put back even when an ASSERT leaves the
// test early; the destructor does that.
class UmaskGuard {
 public:
  // umask() returns the mask it replaces, which is the value to restore.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PrivateFiles, NewObjectsAreOwnerOnlyWhateverTheUmask) {
  // A umask only takes bits away: under 0277 a requested 0700 would become 0500 and 0600 would
  // become 0400, and under 0777 nothing would be left. The exact modes below therefore need the
  // layer to set them itself, not just request them.
  for (mode_t mask : {mode_t{0}, mode_t{0777}, mode_t{0277}, mode_t{0022}}) {
    SCOPED_TRACE(mask);
    TempDir t;
    // Declared after the TempDir, so that directory is made under the normal umask, and the normal
    // umask is back before it is destroyed.
    UmaskGuard guard(mask);
    auto pins = platform::create_private_dir_all(t / "a/b/c", kNoPolicy);
    ASSERT_TRUE(pins) << pins.error().display();
    EXPECT_EQ(pins->dir(), t / "a/b/c");
    for (const char* dir : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(t / dir), 0700u) << dir;

    auto created = platform::open_private_path(t / "a/b/c/new", PrivateOpen::CreateNew, kNoPolicy);
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(mode_of(t / "a/b/c/new"), 0600u);
    // The mode says nothing about how the descriptor was opened, so a real write shows that it is
    // writable.
    EXPECT_EQ(::write(created->fd(), "x", 1), 1);

    auto lock = platform::open_private_path(t / "a/b/c/lock", PrivateOpen::OpenAlways, kNoPolicy);
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_EQ(mode_of(t / "a/b/c/lock"), 0600u);
  }
}

TEST(PrivateFiles, NewDirectoriesDropTheListsTheyInherit) {
  TempDir t;
  make_dir(t / "shared", 0755);
  // The kernel copies a directory's default list to what is created inside it: as the access list,
  // and for a subdirectory as its default list too. Without a step that removes them, kStranger
  // would get an entry on both new levels.
  if (!set_acl(t / "shared", AclKind::Default, acl_with({{tag::kUser, 7, kStranger}}))) {
    GTEST_SKIP() << "file system keeps no ACLs";
  }
  auto pins = platform::create_private_dir_all(t / "shared/state/inner", kNoPolicy);
  ASSERT_TRUE(pins) << pins.error().display();
  for (const char* dir : {"shared/state", "shared/state/inner"}) {
    EXPECT_FALSE(has_acl(t / dir, AclKind::Access)) << dir;
    EXPECT_FALSE(has_acl(t / dir, AclKind::Default)) << dir;
    EXPECT_EQ(mode_of(t / dir), 0700u) << dir;
  }
  // The shared directory itself is no place for a private file.
  auto file = platform::open_private_path(t / "shared/file", PrivateOpen::CreateNew, kNoPolicy);
  // The parent is also 0755, which alone would give kOtherUser, so this text shows that the
  // default list is reported ahead of the mode bits.
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().display(), kInherited);
}

TEST(PrivateFiles, SymbolicLinkAboveTheTargetIsRefusedWhilePinning) {
  TempDir t;
  make_dir(t / "real");
  // The link leads to a real 0700 directory of this user, so the link itself is the one thing that
  // can cause the refusal.
  fs::create_directory_symlink(t / "real", t / "link");
  auto created = platform::open_private_path(t / "link/file", PrivateOpen::CreateNew, kNoPolicy);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, EACCES);
  EXPECT_EQ(created.error().display(),
            "failed to pin directory " + (t / "link").string() + ": private state must use real directories");
  // Looks through the real path: a file here would mean that the link had been followed before the
  // refusal.
  EXPECT_FALSE(fs::exists(t / "real/file"));

  auto dirs = platform::create_private_dir_all(t / "link/sub", kNoPolicy);
  ASSERT_FALSE(dirs);
  EXPECT_EQ(dirs.error().display(),
            "failed to pin directory " + (t / "link").string() + ": private state must use real directories");
  EXPECT_FALSE(fs::exists(t / "real/sub"));
}

TEST(PrivateFiles, PinningAMissingDirectoryNamesIt) {
  TempDir t;
  // Two levels are missing, and the error has to name the first one, where the walk down from the
  // root stopped, rather than the full path that was asked for.
  auto pins = platform::open_ancestor_dirs(t / "missing/deeper");
  ASSERT_FALSE(pins);
  EXPECT_EQ(pins.error().code, ENOENT);
  EXPECT_EQ(pins.error().display(),
            "failed to pin directory " + (t / "missing").string() + ": No such file or directory (os error 2)");

  make_dir(t / "a");
  // The path is normalised before it is walked: `a/../a/./` comes out as plain `a`, with no
  // trailing slash.
  auto ok = platform::open_ancestor_dirs(t / "a/../a/./");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->dir(), t / "a");
  const fs::path a = t / "a";
  // One directory is pinned for each path component, the root included. A path such as /tmp/x/a
  // iterates as "/", "tmp", "x", "a" and so gives 4.
  EXPECT_EQ(ok->size(), static_cast<std::size_t>(std::distance(a.begin(), a.end())));  // "/" to "a"
}

TEST(PrivateFiles, BadPathsAreInvalidInput) {
  auto empty = platform::open_private_path("", PrivateOpen::Read, kNoPolicy);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, EINVAL);
  EXPECT_EQ(empty.error().display(), "cannot make an empty path absolute");

  // The explicit length of 8 keeps the null and the `b` in the string; built from the bare literal
  // it would end at "/tmp/a" and be a valid path.
  auto nul = platform::open_private_path(std::string("/tmp/a\0b", 8), PrivateOpen::Read, kNoPolicy);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().code, EINVAL);
  EXPECT_EQ(nul.error().display(), "path contains a null character");
}

// Existing objects that someone else could use, each read and inspected.
TEST(PrivateFiles, UnsafeExistingFilesAreRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    // The lambdas below capture nothing, so they convert to this plain function pointer; what they
    // need comes in through the two paths.
    void (*spoil)(const fs::path& file, const fs::path& dir);
    const char* refusal;
  };
  // Giving a file to another account takes the privilege to chown, so the foreign-owner row
  // depends on the tests running with it.
  const Case cases[] = {
      {"symbolic link", [](const fs::path& f, const fs::path& d) {
         // The original private file moves aside and becomes the link's target, so what lies
         // behind the link would pass and the link alone is refused.
         fs::rename(f, d / "real");
         fs::create_symlink(d / "real", f);
       }, kLinked},
      {"hard link", [](const fs::path& f, const fs::path& d) { fs::create_hard_link(f, d / "second"); }, kLinked},
      {"foreign owner", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::chown(f.c_str(), kStranger, kStranger), 0); },
       kNotMine},
      {"group readable", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::chmod(f.c_str(), 0640), 0); }, kOtherUser},
      {"world writable", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::chmod(f.c_str(), 0602), 0); }, kOtherUser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    write_text(t / "state.json", "{}");
    c.spoil(t / "state.json", t.path());
    // Taken after the spoiling, because the point is that a refusal repairs nothing. mode_of uses
    // lstat, so in the symbolic link row this is the mode of the link itself.
    const mode_t before = mode_of(t / "state.json");
    // Reading, inspecting and opening for use must give the same answer; a check made in just one
    // of them would leave the other two open to the spoiled file.
    EXPECT_EQ(private_outcome(platform::read_private_file(t / "state.json", kNoPolicy)), c.refusal);
    EXPECT_EQ(private_outcome(platform::open_private_path(t / "state.json", PrivateOpen::Inspect, kNoPolicy)), c.refusal);
    EXPECT_EQ(private_outcome(platform::open_private_path(t / "state.json", PrivateOpen::OpenAlways, kNoPolicy)), c.refusal);
    EXPECT_EQ(mode_of(t / "state.json"), before);
  }
}

// With the mask at nothing the mode reads 0600, so only the entries
// themselves can tell; an entry naming someone else is refused whatever it
// grants.
TEST(PrivateFiles, AclEntriesForOthersAreRefused) {
  struct Case {
    const char* name;
    AclEntry extra;
    const char* outcome;
  };
  // The last row names the account that already owns the file. Such an entry gives access to
  // nobody new, so it is accepted.
  const Case cases[] = {
      {"named stranger", {tag::kUser, 6, kStranger}, kOtherUser},
      {"named group", {tag::kGroup, 4, 4242}, kOtherUser},
      {"the user by name", {tag::kUser, 6, ::geteuid()}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    write_text(t / "f", "x");
    if (!set_acl(t / "f", AclKind::Access, acl_with({c.extra}, 0))) GTEST_SKIP() << "file system keeps no ACLs";
    // Confirms the premise of the test: with a mask in the list, the group bits of the mode show
    // the mask, so owner 6, mask 0 and other 0 read as 0600.
    ASSERT_EQ(mode_of(t / "f"), 0600u);
    EXPECT_EQ(private_outcome(platform::read_private_file(t / "f", kNoPolicy)), c.outcome);
    EXPECT_EQ(private_outcome(platform::open_private_path(t / "f", PrivateOpen::Inspect, kNoPolicy)), c.outcome);
  }
  // A policy's second account may be named.
  TempDir t;
  write_text(t / "f", "x");
  if (!set_acl(t / "f", AclKind::Access, acl_with({{tag::kUser, 6, kStranger}}, 0))) GTEST_SKIP();
  // The same entry that was refused above passes here, because kStranger is the policy's second
  // account.
  EXPECT_EQ(private_outcome(platform::read_private_file(t / "f", PrivateStatePolicy{::geteuid(), kStranger})), "ok");
}

TEST(PrivateFiles, DirectoriesAreCheckedLikeFiles) {
  TempDir t;
  make_dir(t / "state");
  EXPECT_EQ(private_outcome(platform::verify_private_dir(t / "state", kNoPolicy)), "ok");

  ASSERT_EQ(::chmod((t / "state").c_str(), 0750), 0);
  EXPECT_EQ(private_outcome(platform::verify_private_dir(t / "state", kNoPolicy)), kOtherUser);
  // Each fault is undone before the next is set, so that each refusal has a single possible cause.
  ASSERT_EQ(::chmod((t / "state").c_str(), 0700), 0);

  ASSERT_EQ(::chown((t / "state").c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(private_outcome(platform::verify_private_dir(t / "state", kNoPolicy)), kNotMine);
  ASSERT_EQ(::chown((t / "state").c_str(), ::geteuid(), ::getegid()), 0);

  // This list has just the three base entries and names nobody, yet it is refused: for a directory
  // the presence of a default list is enough, whatever it grants.
  if (set_acl(t / "state", AclKind::Default, acl_with({}))) {
    EXPECT_EQ(private_outcome(platform::verify_private_dir(t / "state", kNoPolicy)), kInherited);
    EXPECT_EQ(private_outcome(platform::create_private_dir(t / "state", kNoPolicy)), kInherited);
    // A new directory loses the list it inherits, but one that was already there is refused and
    // keeps its list.
    EXPECT_TRUE(has_acl(t / "state", AclKind::Default));
  }
}

TEST(PrivateFiles, ADirectoryCanBeInspectedButNotOpenedForData) {
  TempDir t;
  make_dir(t / "d");
  // Inspect asks about ownership and access and accepts either kind of object; the modes that hand
  // out file data insist on a regular file.
  EXPECT_EQ(private_outcome(platform::open_private_path(t / "d", PrivateOpen::Inspect, kNoPolicy)), "ok");
  EXPECT_EQ(private_outcome(platform::open_private_path(t / "d", PrivateOpen::Read, kNoPolicy)),
            "private state file must be a regular file");
  EXPECT_EQ(private_outcome(platform::open_private_path(t / "d", PrivateOpen::OpenAlways, kNoPolicy)),
            "private state file must be a regular file");
}

TEST(PrivateFiles, CreatingADirectoryAcceptsOnlyAPrivateOneThatIsThere) {
  TempDir t;
  make_dir(t / "state");
  write_text(t / "state/keep", "kept");
  // An existing directory counts as success if it passes the checks, so callers can repeat the
  // call at each start without losing what is inside.
  EXPECT_EQ(private_outcome(platform::create_private_dir(t / "state", kNoPolicy)), "ok");
  EXPECT_EQ(read_text(t / "state/keep"), "kept");
  EXPECT_EQ(mode_of(t / "state"), 0700u);

  // The alias leads to the directory that was just accepted, so this shows that the last component
  // is not followed.
  fs::create_directory_symlink(t / "state", t / "alias");
  EXPECT_EQ(private_outcome(platform::create_private_dir(t / "alias", kNoPolicy)), "private state path must be a directory");
  write_text(t / "plain", "");
  EXPECT_EQ(private_outcome(platform::create_private_dir(t / "plain", kNoPolicy)), "private state path must be a directory");

  make_dir(t / "open", 0755);
  // The last directory existed already, so it is checked but not tightened; the 0755 below has to
  // survive the refusal.
  EXPECT_EQ(private_outcome(platform::create_private_dir_all(t / "open", kNoPolicy)), kOtherUser);
  EXPECT_EQ(mode_of(t / "open"), 0755u);
}

TEST(PrivateFiles, OnlyNewObjectsNeedAPrivateParent) {
  TempDir t;
  make_dir(t / "open", 0755);
  write_text(t / "open/state.json", "[]");
  // The file itself is 0600, and for reading that is enough even though others can list its
  // directory.
  EXPECT_EQ(private_outcome(platform::read_private_file(t / "open/state.json", kNoPolicy)), "ok");
  EXPECT_EQ(private_outcome(platform::open_private_path(t / "open/new", PrivateOpen::CreateNew, kNoPolicy)), kOtherUser);
  // OpenAlways on a missing name is a creation, so it falls under the parent rule just as
  // CreateNew does.
  EXPECT_EQ(private_outcome(platform::open_private_path(t / "open/lock", PrivateOpen::OpenAlways, kNoPolicy)), kOtherUser);
  EXPECT_FALSE(fs::exists(t / "open/new"));
  EXPECT_FALSE(fs::exists(t / "open/lock"));
}

TEST(PrivateFiles, CreateNewNeverOpensWhatIsThere) {
  TempDir t;
  write_text(t / "taken", "old");
  auto again = platform::open_private_path(t / "taken", PrivateOpen::CreateNew, kNoPolicy);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  // The target does not exist, so a create that followed the link would make `elsewhere`. EEXIST
  // shows that the link itself counts as something already there.
  fs::create_symlink(t / "elsewhere", t / "dangling");
  auto through = platform::open_private_path(t / "dangling", PrivateOpen::CreateNew, kNoPolicy);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().code, EEXIST);
  EXPECT_FALSE(fs::exists(t / "elsewhere"));
  EXPECT_EQ(read_text(t / "taken"), "old");
}

TEST(PrivateFiles, OpenAlwaysCreatesOnceAndThenOpensTheSameFile) {
  TempDir t;
  {
    // The inner scope ends the first handle's life, so the second open works from the file on disk
    // and not from a shared descriptor.
    auto first = platform::open_private_path(t / "lock", PrivateOpen::OpenAlways, kNoPolicy);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(::write(first->fd(), "ab", 2), 2);
  }
  auto second = platform::open_private_path(t / "lock", PrivateOpen::OpenAlways, kNoPolicy);
  ASSERT_TRUE(second) << second.error().display();
  char buf[4] = {};
  // Two bytes come back from offset 0, so the second open neither truncated the file nor started
  // at its end.
  EXPECT_EQ(::read(second->fd(), buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  // The read left the offset at 2, so this byte lands third and the file becomes "abc".
  EXPECT_EQ(::write(second->fd(), "c", 1), 1);
  EXPECT_EQ(read_text(t / "lock"), "abc");
}

TEST(PrivateFiles, APolicyAllowsItsTwoAccountsOnly) {
  TempDir t;
  write_text(t / "mine", "a");
  write_text(t / "service", "b");
  // The file stays 0600 under its new owner. Handing it over, and then reading it as someone else,
  // both take privileges that an ordinary account lacks.
  ASSERT_EQ(::chown((t / "service").c_str(), kStranger, kStranger), 0);

  // The policy names this process's account and one other. An owner matching either is accepted,
  // while without the policy the same service file is refused.
  const PrivateStatePolicy with_me{::geteuid(), kStranger};
  EXPECT_EQ(private_outcome(platform::read_private_file(t / "mine", with_me)), "ok");
  EXPECT_EQ(private_outcome(platform::read_private_file(t / "service", with_me)), "ok");
  EXPECT_EQ(private_outcome(platform::read_private_file(t / "service", kNoPolicy)), kNotMine);

  // A process outside the policy may use nothing, not even what it made.
  const PrivateStatePolicy without_me{kStranger, kOtherStranger};
  // The process owns this file, but its account is not in the policy, so owning it is not enough.
  EXPECT_EQ(private_outcome(platform::read_private_file(t / "mine", without_me)), kNotMine);
  EXPECT_EQ(private_outcome(platform::verify_private_dir(t.path(), without_me)), kNotMine);
}

TEST(PrivateFiles, ReplacementStaysInOneVerifiedDirectory) {
  TempDir t;
  make_dir(t / "a");
  make_dir(t / "b");
  write_text(t / "a/new", "new");
  write_text(t / "b/target", "old");
  // Both directories and both files are private, so the differing parents are the one reason to
  // refuse. The target has to keep its old text, which rules out a copy made before the check.
  auto across = platform::replace_private_file(t / "a/new", t / "b/target", kNoPolicy);
  ASSERT_FALSE(across);
  EXPECT_EQ(across.error().code, EINVAL);
  EXPECT_EQ(across.error().display(), "private state replacement must stay in one directory");
  EXPECT_EQ(read_text(t / "b/target"), "old");

  // The first write of a file has nothing to replace.
  EXPECT_EQ(private_outcome(platform::replace_private_file(t / "a/new", t / "a/first", kNoPolicy)), "ok");
  // The target did not exist, so the existing-target check must let a missing one pass; the source
  // name is gone because the file was moved, not copied.
  EXPECT_EQ(read_text(t / "a/first"), "new");
  EXPECT_FALSE(fs::exists(t / "a/new"));

  write_text(t / "b/new", "newer");
  EXPECT_EQ(private_outcome(platform::replace_private_file(t / "b/new", t / "b/target", kNoPolicy)), "ok");
  // The full listing shows that neither the source nor a helper file stays behind.
  EXPECT_EQ(names_in(t / "b"), std::vector<std::string>{"target"});
  EXPECT_EQ(read_text(t / "b/target"), "newer");
  EXPECT_EQ(mode_of(t / "b/target"), 0600u);
}

// Target, source and directory are spoiled one at a time and restored in between. The same source
// serves throughout, which works because a refused call leaves it in place.
TEST(PrivateFiles, ReplacementChecksSourceTargetAndDirectory) {
  TempDir t;
  write_text(t / "src", "new");
  write_text(t / "target", "old", 0644);
  EXPECT_EQ(private_outcome(platform::replace_private_file(t / "src", t / "target", kNoPolicy)), kOtherUser);
  EXPECT_EQ(read_text(t / "target"), "old");

  ASSERT_EQ(::chmod((t / "target").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((t / "src").c_str(), 0640), 0);
  EXPECT_EQ(private_outcome(platform::replace_private_file(t / "src", t / "target", kNoPolicy)), kOtherUser);
  ASSERT_EQ(::chmod((t / "src").c_str(), 0600), 0);

  // 0711 lets others pass through the directory without listing it, and even that is too much for
  // a replacement.
  ASSERT_EQ(::chmod(t.path().c_str(), 0711), 0);
  EXPECT_EQ(private_outcome(platform::replace_private_file(t / "src", t / "target", kNoPolicy)), kOtherUser);
  EXPECT_EQ(read_text(t / "target"), "old");
  ASSERT_EQ(::chmod(t.path().c_str(), 0700), 0);

  make_dir(t / "dir");
  // The directory is private, so it is refused for its kind and not for its access, hence EISDIR
  // in place of an access text.
  auto over_dir = platform::replace_private_file(t / "src", t / "dir", kNoPolicy);
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error().code, EISDIR);
  EXPECT_TRUE(fs::is_directory(t / "dir"));
}

// The function takes the type number that statfs reports, so the table can cover these file
// systems without mounting them.
TEST(PrivateFiles, FileSystemsWithoutModesAreRefused) {
  struct Case {
    // The two SMB numbers are above 0x7fffffff, so the table needs a 64-bit long to hold them
    // without narrowing.
    long type;
    bool keeps;
  };
  const Case cases[] = {
      {0x4d44, false},      // vfat
      {0x2011bab0, false},  // exFAT
      {0x7366746e, false},  // ntfs3
      {0xff534d42, false},  // CIFS
      {0xfe534d42, false},  // SMB2
      {0x65735546, false},  // FUSE
      {0xef53, true},       // ext4
      {0x01021994, true},   // tmpfs
      {0x58465342, true},   // XFS
      {0x9123683e, true},   // btrfs
  };
  for (const auto& c : cases) EXPECT_EQ(platform::filesystem_keeps_modes(c.type), c.keeps) << std::hex << c.type;
}

TEST(PosixAcl, TheKernelFormRoundTripsAndOtherShapesDoNot) {
  const std::vector<AclEntry> entries{{tag::kUserObj, 6, 0xffffffffu}, {tag::kUser, 4, kStranger}};
  auto bytes = platform::encode_posix_acl(entries);
  // A 4-byte version header, then 8 bytes per entry: tag, permissions and id. Two entries make 20
  // bytes.
  ASSERT_EQ(bytes.size(), 4u + 2 * 8);
  EXPECT_EQ(platform::parse_posix_acl(bytes), entries);

  auto truncated = bytes;
  // 19 bytes are no longer a header plus a whole number of entries.
  truncated.pop_back();
  EXPECT_FALSE(platform::parse_posix_acl(truncated));
  auto other_version = bytes;
  // The first byte is the low end of the little-endian version number, so the entries stay intact
  // and the version alone is wrong.
  other_version[0] = 1;
  EXPECT_FALSE(platform::parse_posix_acl(other_version));
  EXPECT_FALSE(platform::parse_posix_acl(std::vector<std::uint8_t>{}));
  // A header with no entries is a valid empty list, while no bytes at all, as in the line above,
  // is not a list.
  EXPECT_EQ(platform::parse_posix_acl(platform::encode_posix_acl({})), std::vector<AclEntry>{});
}

// Two installs that pass through one parent directory each add and later
// remove their own entry there, maybe at the same moment: no change may undo
// another's, neither a lost grant nor a revoked entry written back.
TEST(PosixAcl, ChangesMadeAtOnceToOneDirectoryAreAllKept) {
  TempDir dir;
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0755);
  // Setting this list also sets the mode, to 0600 from owner 6, group 0 and other 0, which is why
  // the chmod to 0755 is repeated after it.
  if (!set_acl(shared, AclKind::Access, acl_with({}))) GTEST_SKIP() << "no ACLs on this file system";
  ::chmod(shared.c_str(), 0755);
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  // Counts the named-user entries now on the directory. On failure it gives -1, which matches
  // neither expected count (8 or 0), so an unreadable list cannot pass for a good round.
  auto named_users = [&] {
    int n = 0;
    auto dir_fd = platform::open_file(shared, O_RDONLY | O_DIRECTORY);
    if (!dir_fd) return -1;
    auto acl = platform::read_posix_acl(dir_fd->fd(), AclKind::Access);
    if (!acl) return -1;
    for (const auto& e : acl->entries) n += e.tag == tag::kUser;
    return n;
  };
  std::atomic<int> failures{0};
  // Sized up front, one slot per round, so the barrier's callback just stores an int and has
  // nothing to allocate here.
  std::vector<int> granted(kRounds, 0), revoked(kRounds, 0);
  int round = 0;
  bool granting = true;
  // The callback runs once per phase, after the last thread arrives and before any is released. It
  // therefore sees a directory nobody is changing, and it can use `round`, `granting` and the
  // vectors without a lock. std::barrier requires it to be noexcept.
  std::barrier sync(kThreads, [&]() noexcept {
    (granting ? granted : revoked)[round] = named_users();
    // A round has two phases, grant then revoke, so the index moves on after the revoke: phases 1
    // and 2 fill slot 0, phases 3 and 4 fill slot 1, up to 80 phases for 40 rounds.
    if (!granting) ++round;
    granting = !granting;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto fd = platform::open_file(shared, O_PATH | O_DIRECTORY);
      if (!fd) ++failures;
      for (int r = 0; r < kRounds; ++r) {
        // This order has to match `granting`, which starts as true; swapped, the counts would land
        // in the wrong vector.
        for (const bool grant : {true, false}) {
          // Thread `t` works on its own account, 12445 to 12452, so the threads compete for the
          // list as a whole and never for one entry. Grant sets r-x (5); an empty value removes
          // the entry.
          struct stat st {};
          if (!fd || ::fstat(fd->fd(), &st) != 0 ||
              platform::set_posix_acl_user(fd->fd(), st.st_mode, AclKind::Access, kStranger + 100 + t,
                                           grant ? std::optional<std::uint16_t>(5) : std::nullopt) != 0) {
            ++failures;
          }
          // Reached after a failure as well: a thread that left the loop early would keep the
          // others waiting at the barrier for good.
          sync.arrive_and_wait();
        }
      }
    });
  }
  // The plain vectors are read below, so the threads have to be finished first.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // A grant lost to a concurrent write would leave fewer than 8 in some round, and a revoked entry
  // written back would leave more than 0 in the vector below.
  EXPECT_EQ(granted, std::vector<int>(kRounds, kThreads)) << "entries present after every account's grant";
  EXPECT_EQ(revoked, std::vector<int>(kRounds, 0)) << "entries present after every account's revoke";
}

}  // namespace
}  // namespace tarnwick::testing
