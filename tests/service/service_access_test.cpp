// The service account's access to its pool, as root grants and takes it:
// the shared state tree, pool files, the directories above, TLS copies and
// a restored identity.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "platform/posix_acl.hpp"
#include "platform/private_files.hpp"
#include "private_state/fixture.hpp"
#include "service/service_access.hpp"
#include "service/service_identity.hpp"
#include "support/service_manager_fixture.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using platform::AclKind;

// Checks, as root and on real files, what a service account can reach before, during and after its
// access to a pool. A fixture builds a pool owned by one account, the tests grant access for a
// second one, and both sides are then examined: the owners, modes and access lists on disk, and
// what a process running as either account can actually open. Most cases go on to take the access
// back and compare with the state before. No service or manager is involved, since the functions
// work from an installation held in memory.
#define REQUIRE_ROOT_FOR_ACCESS() \
  if (::geteuid() != 0) GTEST_SKIP() << "service access is granted by root"

// Two different accounts, neither of them root. Owners and access list entries are stored as
// numbers, so these need no named accounts behind them.
constexpr uid_t kAccessOwner = 23401;
constexpr uid_t kAccessService = 23402;

// The named-user entries of one list of `path` (not following a link):
// uid and permission bits, or nothing when there is no list.
std::vector<std::pair<std::uint32_t, std::uint16_t>> access_users_of(const fs::path& path, AclKind kind) {
  // O_PATH with O_NOFOLLOW opens the entry itself, even when it is a link, so a planted link
  // cannot make the test look at its target's list.
  auto file = platform::open_file(path, O_PATH | O_NOFOLLOW);
  EXPECT_TRUE(file) << path;
  if (!file) return {};
  auto acl = platform::read_posix_acl(file->fd(), kind);
  EXPECT_TRUE(acl) << path;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> out;
  if (!acl) return out;
  for (const auto& entry : acl->entries) {
    // The entries for the owning user, the groups, the mask and others are left out, so an
    // expected value names just the accounts that were added.
    if (entry.tag == platform::acl_tag::kUser) out.emplace_back(entry.id, entry.perm);
  }
  return out;
}

// Tells a missing list from one without named users; access_users_of returns an empty result for
// both.
bool access_list_present(const fs::path& path, AclKind kind) {
  auto file = platform::open_file(path, O_PATH | O_NOFOLLOW);
  auto acl = file ? platform::read_posix_acl(file->fd(), kind) : platform::SysResult<platform::PosixAcl>();
  return acl && acl->present;
}

// Changes a link itself and not its target, and sets the group to the same number. The assertion
// leaves only this helper.
void chown_to(const fs::path& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

// An installation of `pool_dir` for the two test accounts, as the records
// hold it.
service::Installed access_installation(const fs::path& pool_dir) {
  service::Installed installed;
  installed.setup.pool_dir = pool_dir;
  installed.owner = std::to_string(kAccessOwner);
  installed.service_sid = std::to_string(kAccessService);
  return installed;
}

// A pool directory owned by the test owner with a private state tree:
// `.tarnwick-serve` holding keys.json, sub/ with one file, and one file root
// made there.
struct AccessPool {
  TempDir temp;
  // The paths are built from the members above them, so the order of these declarations matters.
  fs::path pool = temp / "pools";
  fs::path state = pool / ".tarnwick-serve";
  platform::PrivateStatePolicy policy{kAccessOwner, kAccessService};

  // Root creates the entries and then hands them over one by one. `identity.json` is deliberately
  // left with root, so that sharing has a file whose owner it must change.
  AccessPool() {
    // The accounts reach the pool as they would under a home directory.
    ::chmod(temp.path().c_str(), 0755);
    make_dir(pool, 0755);
    chown_to(pool, kAccessOwner);
    make_dir(state);
    chown_to(state, kAccessOwner);
    write_text(state / "keys.json", "{}");
    chown_to(state / "keys.json", kAccessOwner);
    make_dir(state / "sub");
    chown_to(state / "sub", kAccessOwner);
    write_text(state / "sub/one.json", "1");
    chown_to(state / "sub/one.json", kAccessOwner);
    write_text(state / "identity.json", "{\"old\":true}");  // root's own
  }
};

// Whether the account can read the file as private state under `policy`.
int read_as(uid_t uid, const fs::path& path, const std::optional<platform::PrivateStatePolicy>& policy) {
  // Reads in the identity of the account, since root would pass permission checks that the account
  // fails. The result is 0 when the file could be read and 1 when it was refused.
  return run_as_account(uid, [&] { return platform::read_private_file(path, policy) ? 0 : 1; });
}

// Follows one tree through both directions: closed to the service, shared, used by both accounts,
// and taken back until it is private to the owner again.
TEST(ServiceAccess, ShareGivesTheTreeToBothAccountsAndReclaimTakesItBack) {
  REQUIRE_ROOT_FOR_ACCESS();
  AccessPool p;
  const std::vector<fs::path> tree = {p.state, p.state / "keys.json", p.state / "sub", p.state / "sub/one.json",
                                      p.state / "identity.json"};
  EXPECT_EQ(read_as(kAccessService, p.state / "keys.json", p.policy), 1);

  auto shared = service::share_state_tree(p.state, p.policy);
  ASSERT_TRUE(shared) << shared.error().display();
  for (const auto& path : tree) {
    EXPECT_EQ(owner_of(path), kAccessOwner) << path;  // root's file went to the owner
    // Directories need the execute bit to be passed through, hence 7; files get read and write
    // only, 6.
    const std::uint16_t perm = fs::is_directory(path) ? 7 : 6;
    // The owner has a named entry too, although the files belong to it. Files that the service
    // creates belong to the service, and there such an entry is what lets the owner in.
    EXPECT_EQ(access_users_of(path, AclKind::Access),
              (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{kAccessOwner, perm}, {kAccessService, perm}}))
        << path;
    EXPECT_EQ(mode_of(path) & 007, 0u) << path;
    // Only directories can carry a default list. It is what hands the two entries on to files
    // created later, such as `new.json` below.
    EXPECT_EQ(access_list_present(path, AclKind::Default), fs::is_directory(path)) << path;
  }
  EXPECT_EQ(read_as(kAccessService, p.state / "sub/one.json", p.policy), 0);
  EXPECT_EQ(read_as(kAccessOwner, p.state / "keys.json", p.policy), 0);
  // Shared state is no longer private to one account.
  EXPECT_EQ(read_as(kAccessOwner, p.state / "keys.json", std::nullopt), 1);
  // What either account creates there is shared too, and the other reads it.
  ASSERT_EQ(run_as_account(kAccessService,
                           [&] {
                             auto file = platform::open_private_path(p.state / "new.json",
                                                                     platform::PrivateOpen::CreateNew, p.policy);
                             return file && platform::write_all(file->fd(), "n") == 0 ? 0 : 1;
                           }),
            0);
  EXPECT_EQ(read_as(kAccessOwner, p.state / "new.json", p.policy), 0);
  // Sharing again changes nothing.
  ASSERT_TRUE(service::share_state_tree(p.state, p.policy));

  // Reclaiming removes the lists and sets plain modes, 0700 for directories and 0600 for files. It
  // does not bring back former owners: `identity.json` began as root's and stays with the pool's
  // owner.
  auto reclaimed = service::reclaim_state_tree(p.state, p.policy);
  ASSERT_TRUE(reclaimed) << reclaimed.error().display();
  for (const auto& path : tree) {
    EXPECT_EQ(owner_of(path), kAccessOwner) << path;
    EXPECT_EQ(mode_of(path), fs::is_directory(path) ? 0700u : 0600u) << path;
    EXPECT_FALSE(access_list_present(path, AclKind::Access)) << path;
    EXPECT_FALSE(access_list_present(path, AclKind::Default)) << path;
  }
  // The service account created this file, so the reclaim had to change its owner as well as its
  // permissions.
  EXPECT_EQ(owner_of(p.state / "new.json"), kAccessOwner);
  EXPECT_EQ(read_as(kAccessService, p.state / "keys.json", p.policy), 1);
  // The strict check that refused the shared file now passes, which shows the tree is private to
  // one account again.
  EXPECT_EQ(read_as(kAccessOwner, p.state / "keys.json", std::nullopt), 0);
}

TEST(ServiceAccess, TheWalksRefuseLinksAndForeignState) {
  REQUIRE_ROOT_FOR_ACCESS();
  // A reclaim leaves links alone, so that an uninstall can finish; what
  // they lead to is untouched either way. The links lead to a secret of
  // root's that the case makes itself: a system file such as /etc/shadow is
  // replaced whenever a test running beside this one adds an account, and a
  // hard link to the old one is then a file of root's with one link.
  struct Case {
    std::string name;
    std::function<void(const AccessPool&, const fs::path&)> plant;
    core::ErrorKind kind;
    std::string message;
    std::string at;
    // Whether a reclaim steps over the planted entry. It does for both kinds of link, but not for
    // a file that belongs to a third account.
    bool reclaim_passes;
  };
  const std::vector<Case> cases = {
      {"symlink",
       [](const AccessPool& p, const fs::path& secret) { fs::create_symlink(secret, p.state / "sub/evil"); },
       core::ErrorKind::Usage, "service paths cannot contain symbolic links", "sub/evil", true},
      {"hard link",
       [](const AccessPool& p, const fs::path& secret) { fs::create_hard_link(secret, p.state / "sub/evil"); },
       core::ErrorKind::Io, "failed to access service state", "sub/evil", true},
      {"stranger's file",
       [](const AccessPool& p, const fs::path&) {
         write_text(p.state / "sub/evil", "x");
         ::lchown((p.state / "sub/evil").c_str(), kStranger, kStranger);
       },
       core::ErrorKind::Io, "failed to access service state", "sub/evil", false},
  };
  for (const auto& c : cases) {
    // Each combination gets a fresh pool, because a walk may already have changed part of the tree
    // when it meets the planted entry.
    for (bool share : {true, false}) {
      AccessPool p;
      // The secret lies in the same temporary directory as the pool, since a hard link cannot
      // cross file systems.
      const fs::path secret = p.temp / "secret";
      write_text(secret, "root's own", 0600);
      struct stat secret_before {};
      ASSERT_EQ(::stat(secret.c_str(), &secret_before), 0);
      c.plant(p, secret);
      auto walked = share ? service::share_state_tree(p.state, p.policy) : service::reclaim_state_tree(p.state, p.policy);
      if (!share && c.reclaim_passes) {
        EXPECT_TRUE(walked) << c.name << ": " << walked.error().display();
      } else {
        ASSERT_FALSE(walked) << c.name;
        EXPECT_EQ(walked.error().kind(), c.kind) << c.name;
        EXPECT_EQ(walked.error().message(), c.message) << c.name;
        // The error names the planted entry itself, not the directory the walk began with.
        EXPECT_EQ(walked.error().path(), p.state / c.at) << c.name;
      }
      struct stat secret_after {};
      ASSERT_EQ(::stat(secret.c_str(), &secret_after), 0);
      // A hard link shares owner, mode and list with the secret, so had the walk changed the link,
      // it would show here.
      EXPECT_EQ(secret_after.st_uid, secret_before.st_uid) << c.name;
      EXPECT_EQ(secret_after.st_mode, secret_before.st_mode) << c.name;
      EXPECT_FALSE(access_list_present(secret, AclKind::Access)) << c.name;
    }
  }
}

// Of the entries in the pool directory, only regular files with the pool suffix are given access.
// `b.txt` and `inner.tarnwick.d` stay as they are, and so does the state directory, which is
// shared by a separate call.
TEST(ServiceAccess, PoolFilesAndTheDirectoryGetEntriesThatRevokeRemoves) {
  REQUIRE_ROOT_FOR_ACCESS();
  AccessPool p;
  write_text(p.pool / "a.tarnwick", "", 0644);
  chown_to(p.pool / "a.tarnwick", kAccessOwner);
  write_text(p.pool / "b.txt", "", 0644);
  chown_to(p.pool / "b.txt", kAccessOwner);
  make_dir(p.pool / "inner.tarnwick.d", 0755);
  const auto installed = access_installation(p.pool);

  auto granted = service::set_pool_file_access(installed, true);
  ASSERT_TRUE(granted) << granted.error().display();
  using Users = std::vector<std::pair<std::uint32_t, std::uint16_t>>;
  // The owner needs no entry on the directory itself, whose mode already gives it full rights. The
  // default list names both accounts, because it applies to files either of them may create.
  EXPECT_EQ(access_users_of(p.pool, AclKind::Access), (Users{{kAccessService, 7}}));
  // Pool files the service creates are the owner's to use as well.
  EXPECT_EQ(access_users_of(p.pool, AclKind::Default), (Users{{kAccessOwner, 7}, {kAccessService, 7}}));
  EXPECT_EQ(access_users_of(p.pool / "a.tarnwick", AclKind::Access), (Users{{kAccessService, 6}}));
  EXPECT_FALSE(access_list_present(p.pool / "b.txt", AclKind::Access));
  EXPECT_FALSE(access_list_present(p.pool / "inner.tarnwick.d", AclKind::Access));
  EXPECT_FALSE(access_list_present(p.state, AclKind::Access));
  // The mode still says what the owner and others had.
  EXPECT_EQ(mode_of(p.pool / "a.tarnwick") & 0707, 0604u);
  EXPECT_EQ(run_as_account(kAccessService,
                           [&] { return platform::open_file(p.pool / "a.tarnwick", O_RDWR) ? 0 : 1; }),
            0);

  write_text(p.pool / "made.tarnwick", "", 0600);
  // Stands for a pool file that the service created while it had access.
  chown_to(p.pool / "made.tarnwick", kAccessService);
  auto revoked = service::set_pool_file_access(installed, false);
  ASSERT_TRUE(revoked) << revoked.error().display();
  // What the service made is the owner's before its account goes.
  struct stat made {};
  ASSERT_EQ(::stat((p.pool / "made.tarnwick").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, kAccessOwner);
  fs::remove(p.pool / "made.tarnwick");
  for (const auto& path : {p.pool, p.pool / "a.tarnwick"}) {
    EXPECT_FALSE(access_list_present(path, AclKind::Access)) << path;
    EXPECT_FALSE(access_list_present(path, AclKind::Default)) << path;
  }
  EXPECT_EQ(mode_of(p.pool), 0755u);
  // With the list gone, the middle digit is the group's own again, so the whole mode can be
  // compared: the grant and revoke left it as it was.
  EXPECT_EQ(mode_of(p.pool / "a.tarnwick"), 0644u);

  // Entries of a pool's name that are not regular files are passed by, a
  // grant and a revoke alike, and nothing is done to what a link leads to.
  fs::create_symlink("/etc/passwd", p.pool / "evil.tarnwick");
  ASSERT_EQ(::mkfifo((p.pool / "pipe.tarnwick").c_str(), 0600), 0);
  make_dir(p.pool / "dir.tarnwick", 0700);
  // All three are given to the pool's owner, so it is their type and not a foreign owner that
  // makes them passed by.
  for (const char* name : {"evil.tarnwick", "pipe.tarnwick", "dir.tarnwick"}) {
    ::lchown((p.pool / name).c_str(), kAccessOwner, kAccessOwner);
  }
  // The result is sorted by path, not in the order in which the entries were made above.
  EXPECT_EQ(service::pool_entries_passed_by(p.pool), (std::vector<fs::path>{p.pool / "dir.tarnwick", p.pool / "evil.tarnwick", p.pool / "pipe.tarnwick"}));
  for (bool grant : {true, false}) {
    auto done = service::set_pool_file_access(installed, grant);
    ASSERT_TRUE(done) << grant << ": " << done.error().display();
    EXPECT_FALSE(access_list_present("/etc/passwd", AclKind::Access)) << grant;
    EXPECT_FALSE(access_list_present(p.pool / "pipe.tarnwick", AclKind::Access)) << grant;
    EXPECT_FALSE(access_list_present(p.pool / "dir.tarnwick", AclKind::Access)) << grant;
    EXPECT_FALSE(access_list_present(p.pool / "dir.tarnwick", AclKind::Default)) << grant;
  }
  EXPECT_FALSE(access_list_present(p.pool, AclKind::Access));
}

// To open the pool, the service must be able to pass each directory above it. The test notes which
// of them had a list beforehand, so that the revoke can be held to restoring exactly that.
TEST(ServiceAccess, AncestorsArePassableUntilRevokedRootLast) {
  REQUIRE_ROOT_FOR_ACCESS();
  AccessPool p;
  // Root's directory with mode 0700 is the one obstacle here, as the fixture has opened the
  // temporary directory above it with 0755.
  make_dir(p.temp / "deep", 0700);
  const fs::path pool = p.temp / "deep/pools";
  make_dir(pool, 0755);
  const auto installed = access_installation(pool);
  std::vector<fs::path> above;
  // Collects the parents from the nearest up to and including the root, whose parent path is
  // itself; without the break the loop would not end.
  for (fs::path at = pool.parent_path();; at = at.parent_path()) {
    above.push_back(at);
    if (at == at.root_path()) break;
  }
  std::vector<bool> had_list;
  for (const auto& dir : above) had_list.push_back(access_list_present(dir, AclKind::Access));

  std::vector<fs::path> granted;
  auto ok = service::grant_ancestor_traversal(installed, granted);
  ASSERT_TRUE(ok) << ok.error().display();
  // Only the directory the service could not pass gets an entry, and only
  // the right to pass; those that others may pass are left as they were.
  EXPECT_EQ(granted, std::vector<fs::path>{p.temp / "deep"});
  for (const auto& dir : above) {
    auto users = access_users_of(dir, AclKind::Access);
    const auto entry = std::find_if(users.begin(), users.end(), [](const auto& u) { return u.first == kAccessService; });
    if (dir == p.temp / "deep") {
      ASSERT_NE(entry, users.end());
      // 1 is the execute bit alone: the service can pass through the directory but not list or
      // change it.
      EXPECT_EQ(entry->second, 1) << dir;
    } else {
      EXPECT_EQ(entry, users.end()) << dir;
    }
  }
  // Without a default list, new entries beside the pool do not inherit the right.
  EXPECT_FALSE(access_list_present(p.temp / "deep", AclKind::Default));
  EXPECT_EQ(run_as_account(kAccessService, [&] { return ::access(pool.c_str(), X_OK) == 0 ? 0 : 1; }), 0);

  auto revoked = service::revoke_ancestor_traversal(installed);
  ASSERT_TRUE(revoked) << revoked.error().display();
  for (std::size_t i = 0; i < above.size(); ++i) {
    auto users = access_users_of(above[i], AclKind::Access);
    for (const auto& user : users) EXPECT_NE(user.first, kAccessService) << above[i];
    // A directory without a list before has none now, and one that had a list keeps it, so a
    // revoke may not simply drop every list it meets.
    EXPECT_EQ(access_list_present(above[i], AclKind::Access), had_list[i]) << above[i];
  }
  EXPECT_EQ(mode_of(p.temp / "deep"), 0700u);
  // The pool itself is still 0755; the service fails because it can no longer pass `deep`.
  EXPECT_EQ(run_as_account(kAccessService, [&] { return ::access(pool.c_str(), X_OK) == 0 ? 0 : 1; }), 1);
}

// One call creates the `service` directory with its registry and log, owned by the pool's owner
// and with entries for both accounts. The pool directory itself gets one named entry.
TEST(ServiceAccess, TheStateGrantCreatesTheServiceFilesShared) {
  REQUIRE_ROOT_FOR_ACCESS();
  AccessPool p;
  const auto installed = access_installation(p.pool);
  auto granted = service::grant_service_state_access(installed);
  ASSERT_TRUE(granted) << granted.error().display();
  const fs::path service_dir = p.state / "service";
  for (const auto& path : {service_dir, service_dir / "registry", service_dir / "server.log"}) {
    EXPECT_EQ(owner_of(path), kAccessOwner) << path;
    EXPECT_EQ(access_users_of(path, AclKind::Access).size(), 2u) << path;
  }
  EXPECT_EQ(access_users_of(p.pool, AclKind::Access).size(), 1u);
  EXPECT_EQ(run_as_account(kAccessService,
                           [&] {
                             // Writes as the service would, under the shared policy. OpenAlways
                             // takes the log that the grant has already created.
                             auto log = platform::open_private_path(service_dir / "server.log",
                                                                    platform::PrivateOpen::OpenAlways, p.policy);
                             return log && platform::write_all(log->fd(), "line\n") == 0 ? 0 : 1;
                           }),
            0);
  EXPECT_EQ(read_text(service_dir / "server.log"), "line\n");
}

TEST(ServiceAccess, SuppliedTlsFilesAreCopiedOncePerChange) {
  REQUIRE_ROOT_FOR_ACCESS();
  AccessPool p;
  auto installed = access_installation(p.pool);
  // The copies are placed in the `service` directory, so this grant has to come first.
  ASSERT_TRUE(service::grant_service_state_access(installed));
  const fs::path mine = p.temp / "mine";
  make_dir(mine, 0755);
  for (const char* name : {"cert.pem", "key.pem", "front.pem"}) {
    write_text(mine / name, std::string("bytes of ") + name);
    chown_to(mine / name, kAccessOwner);
  }
  installed.setup.run.tls_cert = mine / "cert.pem";
  installed.setup.run.tls_key = mine / "key.pem";
  installed.setup.run.front_cert = mine / "front.pem";
  const std::string run = "0123456789abcdef0123456789abcdef";
  std::vector<fs::path> created;
  // Copies each supplied file under a name holding the run name, lists the copies in `created`,
  // and points the setup at them, so the installation no longer depends on the original files.
  auto kept = service::retain_supplied_tls_material(installed, std::nullopt, run, created);
  ASSERT_TRUE(kept) << kept.error().display();
  const fs::path service_dir = p.state / "service";
  const std::vector<fs::path> copies = {service_dir / ("tls-" + run + "-cert.pem"),
                                        service_dir / ("tls-" + run + "-key.pem"),
                                        service_dir / ("tls-" + run + "-front.pem")};
  EXPECT_EQ(created, copies);
  EXPECT_EQ(installed.setup.run.tls_cert, copies[0]);
  EXPECT_EQ(installed.setup.run.tls_key, copies[1]);
  EXPECT_EQ(installed.setup.run.front_cert, copies[2]);
  EXPECT_EQ(read_text(copies[1]), "bytes of key.pem");
  EXPECT_EQ(read_as(kAccessService, copies[1], p.policy), 0);

  // An update that keeps the certificate copies only the new key.
  service::Setup previous = installed.setup;
  auto update = installed;
  update.setup.run.tls_key = mine / "key.pem";
  std::vector<fs::path> again;
  const std::string next = "fedcba9876543210fedcba9876543210";
  ASSERT_TRUE(service::retain_supplied_tls_material(update, previous, next, again));
  EXPECT_EQ(again, std::vector<fs::path>{service_dir / ("tls-" + next + "-key.pem")});
  EXPECT_EQ(update.setup.run.tls_cert, copies[0]);

  // The same run name twice would overwrite a copy: refused.
  auto twice = installed;
  twice.setup.run.tls_cert = mine / "cert.pem";
  std::vector<fs::path> none;
  auto clash = service::retain_supplied_tls_material(twice, std::nullopt, run, none);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "failed to access service state");
  // The clash is reported for the existing copy, the first path of the earlier run, and not for
  // the supplied file.
  EXPECT_EQ(clash.error().path(), copies[0]);

  // Root copies nothing the owner could not read, and follows no link.
  struct Refused {
    fs::path supplied;
    std::string cause;
  };
  fs::create_symlink("/etc/shadow", mine / "link.pem");
  // The cases fail for different reasons: the first is a regular file of root's, the second a
  // link, the third does not exist. The link leads to the same file as the first case but is
  // refused as a link, so its target is not what was judged.
  for (const auto& r : std::vector<Refused>{{"/etc/shadow", "supplied TLS files must belong to the pool's owner"},
                                            {mine / "link.pem", "supplied TLS files must be regular files, not links"},
                                            {mine / "gone.pem", "No such file or directory (os error 2)"}}) {
    auto attempt = access_installation(p.pool);
    attempt.setup.run.tls_key = r.supplied;
    std::vector<fs::path> made;
    auto refused = service::retain_supplied_tls_material(attempt, std::nullopt, "ffffffffffffffffffffffffffffffff", made);
    ASSERT_FALSE(refused) << r.supplied;
    EXPECT_EQ(refused.error().message(), "failed to read supplied TLS material");
    EXPECT_EQ(refused.error().path(), r.supplied);
    EXPECT_EQ(refused.error().cause_texts(), std::vector<std::string>{r.cause});
    // A refused file leaves no copy on the list.
    EXPECT_TRUE(made.empty());
  }
}

// The new identity goes through a temporary file beside the old one, under the lock that a running
// server holds. The three parts are a free lock, a held one and a leftover temporary file.
TEST(ServiceAccess, AnIdentityIsRestoredOnlyUnderAFreeServerLock) {
  REQUIRE_ROOT_FOR_ACCESS();
  AccessPool p;
  const auto installed = access_installation(p.pool);
  ASSERT_TRUE(service::share_state_tree(p.state, p.policy));
  auto restored = service::restore_server_identity(installed, "{\"saved\":1}");
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(read_text(p.state / "identity.json"), "{\"saved\":1}");
  EXPECT_EQ(owner_of(p.state / "identity.json"), kAccessOwner);
  // After a success the temporary name is free again; a later restore depends on that, as the last
  // part shows.
  EXPECT_FALSE(fs::exists(p.state / "identity.restore.json"));
  EXPECT_EQ(read_as(kAccessService, p.state / "identity.json", p.policy), 0);

  // A running server holds the lock.
  {
    // Opened without O_CREAT, so the lock file must exist by now; the fixture does not make it.
    auto held = platform::open_file(p.state / "lock", O_RDWR);
    ASSERT_TRUE(held);
    // A flock belongs to the open file, not to the process, so this second descriptor conflicts
    // with the restore even within one process. The restore reports the lock as busy and does not
    // wait, or the test would hang. The lock goes with the descriptor at the end of the block,
    // before the next part.
    ASSERT_EQ(::flock(held->fd(), LOCK_EX), 0);
    auto busy = service::restore_server_identity(installed, "{}");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "another server owns this pool directory");
    EXPECT_EQ(busy.error().path(), p.state / "lock");
  }
  // A leftover temporary file is not overwritten.
  write_text(p.state / "identity.restore.json", "left");
  // Given to the owner so that the file looks like ordinary state and it is its presence that
  // stops the restore.
  chown_to(p.state / "identity.restore.json", kAccessOwner);
  auto leftover = service::restore_server_identity(installed, "{}");
  ASSERT_FALSE(leftover);
  EXPECT_EQ(leftover.error().message(), "failed to access service state");
  EXPECT_EQ(leftover.error().path(), p.state / "identity.restore.json");
  // Both files are as they were: the leftover keeps its content and the identity is still the one
  // restored first.
  EXPECT_EQ(read_text(p.state / "identity.restore.json"), "left");
  EXPECT_EQ(read_text(p.state / "identity.json"), "{\"saved\":1}");
}

}  // namespace
}  // namespace tarnwick::testing
