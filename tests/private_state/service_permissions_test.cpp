// The policy of a state path, and the permission steps of the service.
#include "private_state/service_permissions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "api/state_policy.hpp"
#include "private_state/fixture.hpp"
#include "private_state/private_state.hpp"

namespace tarnwick::testing {
using core::ErrorKind;

namespace {

namespace fs = std::filesystem;
namespace ps = private_state;
using platform::AclKind;
using platform::PrivateStatePolicy;
namespace tag = platform::acl_tag;

// Turns any result that tests true on success and carries an error into one string, so a single
// EXPECT_EQ covers both outcomes and a failed one prints the real error text. The value of a
// successful result is dropped; tests that need it read it themselves.
template <class R>
std::string permission_outcome(const R& result) {
  return result ? std::string("ok") : result.error().display();
}

// Two layers are told apart here: the outer result says whether the lookup worked, the inner
// optional whether it found a policy. Every path in the list must succeed and find none.
TEST(PrivateStatePolicy, OnlyStateDirectoriesOfResolvablePoolsAreLookedAt) {
  TempDir t;
  make_dir(t / "pool");
  // The list covers a file beside the state directory, one inside it, the directory with and
  // without a trailing slash, a name that merely starts the same, and a relative path with no pool
  // in front.
  for (const fs::path& path : {t / "pool/keys.json", t / "pool/.tarnwick-serve/keys.json", t / "pool/.tarnwick-serve",
                               t / "pool/.tarnwick-serve/", t / "pool/.tarnwick-serve-not/keys.json",
                               fs::path(".tarnwick-serve/keys.json")}) {
    auto policy = api::resolve_private_state_policy(path);
    ASSERT_TRUE(policy) << path << ": " << policy.error().display();
    EXPECT_FALSE(policy->has_value()) << path;
  }
  // Outside a state directory nothing is resolved at all.
  EXPECT_TRUE(api::resolve_private_state_policy(t / "gone/keys.json"));

  // The same missing pool that went unnoticed above is an error once the path runs through a state
  // directory. The error names the pool directory, not the key file that was asked for.
  auto missing = api::resolve_private_state_policy(t / "gone/.tarnwick-serve/keys.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().message(), "failed to resolve server state");
  EXPECT_EQ(missing.error().path(), t / "gone");
  EXPECT_EQ(missing.error().cause_texts(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST(PrivateStatePolicy, AnUnresolvablePolicyFailsThePathOperations) {
  TempDir t;
  const auto dir = t / "gone/.tarnwick-serve";
  // The resolver's own error serves as the expected text, so the check below holds that creating
  // the directory passes that error on unchanged.
  auto expected = api::resolve_private_state_policy(dir);
  ASSERT_FALSE(expected);
  auto made = ps::create_private_state_dir(dir);
  ASSERT_FALSE(made);
  // The code is EACCES although the cause is a missing directory: a policy that cannot be
  // determined counts as access denied.
  EXPECT_EQ(made.error().code, EACCES);
  EXPECT_EQ(made.error().display(), expected.error().display());
  // The refusal must come before any directory is made, parents included.
  EXPECT_FALSE(fs::exists(t / "gone"));
  auto read = api::read_private_state_file(dir / "keys.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, EACCES);
}

// The pool itself is 0755, so the 0700 and 0600 below show that state does not take its mode from
// the directory around it.
TEST(PrivateStatePolicy, WithoutAPolicyStateIsOwnerOnly) {
  TempDir t;
  make_dir(t / "pool", 0755);
  const auto state = t / "pool/.tarnwick-serve";
  ASSERT_EQ(permission_outcome(ps::create_private_state_dir(state)), "ok");
  EXPECT_EQ(mode_of(state), 0700u);
  auto file = ps::create_private_state_file(state / "keys.json");
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_EQ(mode_of(state / "keys.json"), 0600u);
  EXPECT_EQ(owner_of(state / "keys.json"), ::geteuid());
  // Nothing in this test made the lock file before, so opening must also create it.
  EXPECT_EQ(permission_outcome(ps::open_private_state_file(state / "lock")), "ok");
  EXPECT_EQ(permission_outcome(api::inspect_private_state_path(state / "keys.json")), "ok");
  EXPECT_EQ(permission_outcome(api::verify_private_state_dir(state)), "ok");
}

TEST(CanonicalPoolDir, ResolvesLinksAndRelativeParts) {
  TempDir t;
  make_dir(t / "pool");
  fs::create_directory_symlink(t / "pool", t / "alias");
  // The expected path is canonical too, because the temporary directory may itself lie behind a
  // link.
  const auto real = fs::canonical(t / "pool").string();
  // Following alias leads to pool, its parent is the temporary directory, and the last part leads
  // back to pool.
  EXPECT_EQ(api::canonical_pool_dir(t / "alias/../pool"), real);
  EXPECT_EQ(api::canonical_pool_dir(t / "alias"), real);
  auto missing = api::canonical_pool_dir(t / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().message(), "failed to access server registry");
  EXPECT_EQ(missing.error().path(), t / "gone");
}

TEST(ServicePermissions, PolicyAccountsAndRoot) {
  const PrivateStatePolicy policy{kStranger, kOtherStranger};
  EXPECT_TRUE(ps::policy_allows_account(policy, kStranger));
  EXPECT_TRUE(ps::policy_allows_account(policy, kOtherStranger));
  // The running user gets no place in a policy just by running the process; only the two accounts
  // named in it count.
  EXPECT_FALSE(ps::policy_allows_account(policy, ::geteuid()));
  // Uid 0 is expected to count as root only when the tests themselves run as root.
  EXPECT_EQ(ps::is_root_owner(0), ::geteuid() == 0);
  EXPECT_FALSE(ps::is_root_owner(kStranger));
}

TEST(ServicePermissions, APoolDirectoryMustBeARealOneOfThisUser) {
  TempDir t;
  make_dir(t / "pool", 0755);
  EXPECT_EQ(permission_outcome(ps::verify_pool_dir_owner(t / "pool")), "ok");
  write_text(t / "file", "");
  EXPECT_EQ(permission_outcome(ps::verify_pool_dir_owner(t / "file")), "pool directory must be a real directory");
  fs::create_directory_symlink(t / "pool", t / "alias");
  // The link's target passed just above, so it is the link itself that is refused.
  EXPECT_EQ(permission_outcome(ps::verify_pool_dir_owner(t / "alias")), "pool directory must be a real directory");
  // Giving a directory away needs privilege. Without it the assertion ends the test, as the next
  // check would be made on a pool still owned by this user.
  ASSERT_EQ(::chown((t / "pool").c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(permission_outcome(ps::verify_pool_dir_owner(t / "pool")), "selected pool belongs to another user");
}

TEST(ServicePermissions, AGrantAndItsRevokeCheckThePoolAndLeaveItAsItWas) {
  TempDir t;
  make_dir(t / "pool", 0750);
  const PrivateStatePolicy policy{kStranger, kOtherStranger};
  ASSERT_EQ(::chown((t / "pool").c_str(), kStranger, kStranger), 0);
  // Both grants run before both revokes, so the mode and owner checked afterwards are those left
  // once everything granted was taken away again.
  for (bool grant : {true, false}) {
    for (bool traverse : {true, false}) {
      EXPECT_EQ(permission_outcome(ps::set_service_pool_access(policy, t / "pool", grant, traverse)), "ok");
    }
  }
  // With a POSIX access ACL the group bits of the mode show the mask, so a mask left changed by a
  // grant would show up here.
  EXPECT_EQ(mode_of(t / "pool"), 0750u);
  EXPECT_EQ(owner_of(t / "pool"), kStranger);

  // A directory above the pool may belong to anyone; the pool may not.
  ASSERT_EQ(::chown((t / "pool").c_str(), 4242, 4242), 0);
  EXPECT_EQ(permission_outcome(ps::set_service_pool_access(policy, t / "pool", true, true)), "ok");
  // The same directory passed one line earlier with traverse set; only that flag decides whether
  // the owner is checked against the policy.
  EXPECT_EQ(permission_outcome(ps::set_service_pool_access(policy, t / "pool", true, false)),
            "selected pool must belong to its owner or service");

  write_text(t / "f", "");
  fs::create_hard_link(t / "f", t / "g");
  // Nothing is granted through a hard link; a revoke, which only takes the
  // service's entries away, passes it.
  EXPECT_EQ(permission_outcome(ps::set_service_pool_access(policy, t / "f", true, false)), "pool permissions require real files");
  EXPECT_EQ(permission_outcome(ps::set_service_pool_access(policy, t / "f", false, false)), "ok");
  fs::create_directory_symlink(t / "pool", t / "alias");
  EXPECT_EQ(permission_outcome(ps::set_service_pool_access(policy, t / "alias", true, true)), "pool permissions require real files");
}

// The last argument decides whether the owner changes: the file goes to 4242, while the directory
// is given the same account but stays with the current user.
TEST(ServicePermissions, ApplyingOwnerOnlyAccessLeavesOnlyItsOwner) {
  TempDir t;
  write_text(t / "f", "data", 0644);
  make_dir(t / "d", 0755);
  // The file system may not support ACLs. Then the ACL checks below are skipped, while those on
  // mode, owner and content still run.
  const bool acls = set_acl(t / "f", AclKind::Access, acl_with({{tag::kUser, 6, kStranger}})) &&
                    set_acl(t / "d", AclKind::Default, acl_with({{tag::kUser, 7, kStranger}}));

  EXPECT_EQ(permission_outcome(ps::apply_owner_only_access(t / "f", {4242}, true)), "ok");
  EXPECT_EQ(mode_of(t / "f"), 0600u);
  EXPECT_EQ(owner_of(t / "f"), 4242u);
  EXPECT_EQ(read_text(t / "f"), "data");
  EXPECT_EQ(permission_outcome(ps::apply_owner_only_access(t / "d", {4242}, false)), "ok");
  EXPECT_EQ(mode_of(t / "d"), 0700u);
  EXPECT_EQ(owner_of(t / "d"), ::geteuid());
  if (acls) {
    EXPECT_FALSE(has_acl(t / "f", AclKind::Access));
    EXPECT_FALSE(has_acl(t / "d", AclKind::Default));
  }

  fs::create_symlink(t / "f", t / "link");
  EXPECT_EQ(permission_outcome(ps::apply_owner_only_access(t / "link", {0}, true)), "permissions require a real file or directory");
  write_text(t / "h", "", 0644);
  fs::create_hard_link(t / "h", t / "h2");
  EXPECT_EQ(permission_outcome(ps::apply_owner_only_access(t / "h", {0}, true)), "permissions cannot change a hard link");
  // A refused call must leave the mode alone, since a change through one name would also reach h2.
  EXPECT_EQ(mode_of(t / "h"), 0644u);
}

TEST(ServicePermissions, RestoringTheOwnerTakesPolicyOrOwnerOnlyState) {
  TempDir t;
  write_text(t / "shared", "a");
  write_text(t / "mine", "b");
  write_text(t / "open", "c", 0644);
  // Two ways to be accepted are tried: here the current user is one of the policy's accounts,
  // while further down it is not and the file passes because it is private to its owner.
  const PrivateStatePolicy with_me{4242, ::geteuid()};
  EXPECT_EQ(permission_outcome(ps::restore_state_owner(with_me, t / "shared")), "ok");
  EXPECT_EQ(owner_of(t / "shared"), 4242u);
  EXPECT_EQ(mode_of(t / "shared"), 0600u);

  const PrivateStatePolicy without_me{4242, kStranger};
  EXPECT_EQ(permission_outcome(ps::restore_state_owner(without_me, t / "mine")), "ok");
  EXPECT_EQ(owner_of(t / "mine"), 4242u);

  // Being in the policy does not excuse 0644: others can read the file, so it is refused with
  // owner and mode untouched.
  EXPECT_EQ(permission_outcome(ps::restore_state_owner(with_me, t / "open")), "private state grants access to another user");
  EXPECT_EQ(owner_of(t / "open"), ::geteuid());
  EXPECT_EQ(mode_of(t / "open"), 0644u);
}

TEST(ServicePermissions, InstalledStateMayBeChangedByRootOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own installed state";
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    const char* outcome;
  };
  // The two 0664 rows differ only in their group: write access for root's group passes, for group
  // 4242 it does not. Reading is open to anyone.
  const Case cases[] = {
      {"readable by all", 0644, 0, 0, "ok"},
      {"root group writes", 0664, 0, 0, "ok"},
      {"another group writes", 0664, 0, 4242, "installed state grants non-root write access"},
      {"everyone writes", 0646, 0, 0, "installed state grants non-root write access"},
      {"owned by a user", 0600, kStranger, 0, "installed state must belong to root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    write_text(t / "setup.json", "{\"v\":1}", c.mode);
    ASSERT_EQ(::chown((t / "setup.json").c_str(), c.owner, c.group), 0);
    // A mode given at creation is cut by the umask, chmod's is not. Under umask 022 a 0664 file
    // would start as 0644, and the row for another group would test nothing.
    ASSERT_EQ(::chmod((t / "setup.json").c_str(), c.mode), 0);
    auto read = ps::verify_installed_state(t / "setup.json");
    EXPECT_EQ(permission_outcome(read), c.outcome);
    // Success also hands back the content, so callers need not open the file a second time after
    // the check.
    if (read) {
      EXPECT_EQ(*read, "{\"v\":1}");
    }
  }
}

TEST(ServicePermissions, InstalledStateAclsDirectoriesAndLength) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own installed state";
  TempDir t;
  write_text(t / "reads", "r", 0644);
  write_text(t / "writes", "w", 0644);
  // Both files start at 0644, so the named user's entry makes the difference: 4 is read only and
  // passes, 6 adds write (4 + 2) and is refused.
  if (set_acl(t / "reads", AclKind::Access, acl_with({{tag::kUser, 4, kStranger}}, 4)) &&
      set_acl(t / "writes", AclKind::Access, acl_with({{tag::kUser, 6, kStranger}}, 6))) {
    EXPECT_EQ(permission_outcome(ps::verify_installed_state(t / "reads")), "ok");
    EXPECT_EQ(permission_outcome(ps::verify_installed_state(t / "writes")),
              "installed state grants non-root write access");
  }

  make_dir(t / "service", 0755);
  // A directory has no content to return, so success gives an empty string.
  EXPECT_EQ(ps::verify_installed_state(t / "service"), std::string());
  // The default ACL names no extra user, yet its mere presence on the directory is refused.
  if (set_acl(t / "service", AclKind::Default, acl_with({}))) {
    EXPECT_EQ(permission_outcome(ps::verify_installed_state(t / "service")), "installed state must disable inherited permissions");
  }

  // Content beyond 65536 bytes is cut without an error: of 70000 bytes the last 4464 are missing,
  // and the result still counts as success.
  write_text(t / "long", std::string(70000, 'x'), 0644);
  auto long_read = ps::verify_installed_state(t / "long");
  ASSERT_TRUE(long_read) << long_read.error().display();
  EXPECT_EQ(long_read->size(), 65536u);

  // The symbolic link is tried before the hard link is made. Afterwards the target has two names
  // and would be refused on its own account, as the last check shows.
  fs::create_symlink(t / "long", t / "link");
  EXPECT_EQ(permission_outcome(ps::verify_installed_state(t / "link")), "installed state must use real files");
  fs::create_hard_link(t / "long", t / "second");
  EXPECT_EQ(permission_outcome(ps::verify_installed_state(t / "long")), "installed state must use real files");
}

}  // namespace
}  // namespace tarnwick::testing
