// The ways back from an install that went wrong, as the pool's owner meets
// them against a private service manager: what a failed first install
// tells and leaves to read, entries of a pool's name that are not pools,
// the least passage through the directories above the pool directory, an
// install cut short by the manager's end, and a second install that meets
// a first one half way.
#include <shadow.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/file.hpp"
#include "platform/posix_acl.hpp"
#include "platform/system_account.hpp"
#include "service/installed_lookup.hpp"
#include "service/service_access.hpp"
#include "service_install/service_install_support.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// The messages of the JSON lines `serve logs` printed.
std::vector<std::string> log_messages(const Outcome& outcome) {
  std::vector<std::string> out;
  std::istringstream lines(outcome.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line)["message"].get<std::string>());
  }
  return out;
}

// The rights of the access entry naming `uid` on what `path` names itself,
// if it has one.
std::optional<std::uint16_t> user_entry(const fs::path& path, uid_t uid) {
  auto fd = platform::open_file(path, O_PATH | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  auto acl = platform::read_posix_acl(fd->fd(), platform::AclKind::Access);
  if (!acl) return std::nullopt;
  for (const auto& entry : acl->entries) {
    if (entry.tag == platform::acl_tag::kUser && entry.id == uid) return entry.perm;
  }
  return std::nullopt;
}

bool any_acl(const fs::path& path) {
  auto fd = platform::open_file(path, O_PATH | O_NOFOLLOW);
  if (!fd) return false;
  for (auto kind : {platform::AclKind::Access, platform::AclKind::Default}) {
    auto acl = platform::read_posix_acl(fd->fd(), kind);
    if (acl && acl->present && !platform::posix_acl_is_minimal(acl->entries)) return true;
  }
  return false;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The pool directory, made by the owner with one real pool in it.
void make_pool(const InstallBench& bench, const std::string& name) {
  auto created = bench.tarnwick({"pool", "create", name});
  ASSERT_EQ(created.code, 0) << created.err;
}

// The status rows of `serve status --all` for the bench's pool directory.
std::vector<nlohmann::json> listed_rows(const InstallBench& bench) {
  auto listed = bench.tarnwick({"serve", "status", "--all"});
  std::vector<nlohmann::json> rows;
  if (listed.code != 0) {
    ADD_FAILURE() << listed.err;
    return rows;
  }
  for (const auto& row : nlohmann::json::parse(listed.out)) {
    if (row["pool_dir"] == bench.pools().string()) rows.push_back(row);
  }
  return rows;
}

TEST(ServiceRecovery, AFailedFirstInstallNamesTheServersErrorAndServeLogsStillShowsItsLog) {
  REQUIRE_ROOT_FOR_INSTALLS();
  for (bool as_user : {false, true}) {
    InstallBench bench(as_user);
    make_pool(bench, "a");
    // Nothing was ever installed or logged: there is no server to show.
    auto none = bench.tarnwick({"serve", "logs"});
    EXPECT_EQ(none.code, 2) << none.err;
    EXPECT_EQ(error_of(none)["message"], "this pool directory has no installed server");

    TakenPort taken;
    const auto addresses = free_loopback_addresses(2);
    auto failed = bench.install(taken.address(), addresses[1]);
    EXPECT_EQ(failed.code, 2) << failed.err;
    auto error = error_of(failed);
    EXPECT_EQ(error["message"], "installed server did not become ready");
    EXPECT_EQ(error["hint"], "Run `tarnwick --dir DIR serve logs` to inspect startup errors.");
    ASSERT_TRUE(error["causes"].is_array() && error["causes"].size() == 1) << failed.err;
    const std::string cause = error["causes"][0].get<std::string>();
    EXPECT_TRUE(cause.starts_with("Io: failed to bind local administration listener: ")) << cause;
    EXPECT_NE(cause.find("Address already in use"), std::string::npos) << cause;
    expect_no_service_left(bench, "after the failed first install");

    // What the hint sends the owner to: the log the rollback gave back.
    auto logs = bench.tarnwick({"serve", "logs"});
    ASSERT_EQ(logs.code, 0) << logs.err;
    const auto messages = log_messages(logs);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), cause);
    const fs::path log = bench.pools() / ".tarnwick-serve/service/server.log";
    struct stat info {};
    ASSERT_EQ(::lstat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, bench.owner());
    EXPECT_FALSE(any_acl(log));

    // An update that fails names its own run's error, not the one before.
    ASSERT_EQ(bench.install(addresses[0], addresses[1]).code, 0);
    TakenPort remote_taken;
    auto update = bench.install(addresses[0], remote_taken.address());
    EXPECT_EQ(update.code, 2) << update.err;
    auto update_error = error_of(update);
    ASSERT_TRUE(update_error["causes"].is_array() && update_error["causes"].size() == 1) << update.err;
    EXPECT_TRUE(update_error["causes"][0].get<std::string>().starts_with("Io: failed to bind remote HTTPS listener: "))
        << update.err;
    EXPECT_EQ(bench.tarnwick({"serve", "uninstall"}).code, 0);
  }
}

// Entries of a pool's name, owned by the owner, that are not pools: a named
// pipe, a socket, a directory, and a link to a file of root's.
std::vector<fs::path> make_odd_entries(const InstallBench& bench, const fs::path& target) {
  const fs::path pools = bench.pools();
  std::vector<fs::path> odd{pools / "dir.tarnwick", pools / "link.tarnwick", pools / "pipe.tarnwick",
                            pools / "socket.tarnwick"};
  EXPECT_EQ(::mkdir(odd[0].c_str(), 0700), 0);
  fs::create_symlink(target, odd[1]);
  EXPECT_EQ(::mkfifo(odd[2].c_str(), 0600), 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", odd[3].c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << odd[3];
  ::close(fd);
  for (const auto& path : odd) ::lchown(path.c_str(), bench.owner(), static_cast<gid_t>(bench.owner()));
  return odd;
}

void expect_passed_by_notice(const Outcome& outcome, const std::vector<fs::path>& odd, const std::string& what) {
  auto notice = nlohmann::json::parse(outcome.err)["notice"];
  EXPECT_EQ(notice["kind"], "service-pool-entries") << what;
  std::vector<std::string> named;
  for (const auto& entry : notice["details"]["entries"]) named.push_back(entry.get<std::string>());
  std::sort(named.begin(), named.end());
  std::vector<std::string> expected;
  for (const auto& path : odd) expected.push_back(path.string());
  EXPECT_EQ(named, expected) << what;
  EXPECT_NE(notice["message"].get<std::string>().find(
                "dir.tarnwick, link.tarnwick, pipe.tarnwick, socket.tarnwick"),
            std::string::npos)
      << notice;
}

TEST(ServiceRecovery, EntriesOfAPoolsNameThatAreNotFilesArePassedByInstallRollbackAndUninstall) {
  REQUIRE_ROOT_FOR_INSTALLS();
  InstallBench bench(true);
  make_pool(bench, "a");
  const fs::path target = bench.home() / "roots-own";
  std::ofstream(target) << "root's\n";
  ::chmod(target.c_str(), 0644);
  auto odd = make_odd_entries(bench, target);
  std::sort(odd.begin(), odd.end());

  // A first install that fails is rolled back whole past them.
  {
    TakenPort taken;
    const auto addresses = free_loopback_addresses(1);
    auto failed = bench.install(taken.address(), addresses[0]);
    EXPECT_EQ(failed.code, 2) << failed.err;
    EXPECT_EQ(error_of(failed)["message"], "installed server did not become ready") << failed.err;
    expect_no_service_left(bench, "after the rolled-back install");
    EXPECT_EQ(bench.tarnwick({"serve", "status", "--all"}).out, "[]\n");
  }

  const auto addresses = free_loopback_addresses(2);
  auto installed = bench.install(addresses[0], addresses[1]);
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(nlohmann::json::parse(installed.out)["state"], "running");
  expect_passed_by_notice(installed, odd, "install");
  const auto service = platform::account_uid(bench.account());
  ASSERT_TRUE(service);
  EXPECT_EQ(user_entry(bench.pools() / "a.tarnwick", *service), std::uint16_t{6});
  for (const auto& path : odd) EXPECT_FALSE(any_acl(path)) << path;
  EXPECT_FALSE(any_acl(target));
  const auto rows = listed_rows(bench);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["state"], "running");

  auto removed = bench.tarnwick({"serve", "uninstall"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  expect_passed_by_notice(removed, odd, "uninstall");
  expect_no_service_left(bench, "after the uninstall");
  EXPECT_FALSE(any_acl(bench.pools() / "a.tarnwick"));
}

TEST(ServiceRecovery, TheServicePassesThroughTheDirectoriesAboveWithTheLeastRight) {
  REQUIRE_ROOT_FOR_INSTALLS();
  InstallBench bench(true);
  // Above the pools: the owner's own home, closed to others, and root's
  // directory that others may enter but not list.
  const fs::path base = bench.home().parent_path();
  ASSERT_EQ(::chmod(bench.home().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(base.c_str(), 0733), 0);
  make_pool(bench, "a");
  const auto addresses = free_loopback_addresses(2);
  auto installed = bench.install(addresses[0], addresses[1]);
  ASSERT_EQ(installed.code, 0) << installed.err;
  // The server reached its pools: it runs and has recorded itself there.
  EXPECT_EQ(nlohmann::json::parse(installed.out)["state"], "running");
  const auto service = platform::account_uid(bench.account());
  ASSERT_TRUE(service);
  EXPECT_EQ(user_entry(bench.home(), *service), std::uint16_t{platform::kAclExecute});
  EXPECT_EQ(user_entry(base, *service), std::nullopt);
  EXPECT_FALSE(any_acl(base));

  ASSERT_EQ(bench.tarnwick({"serve", "uninstall"}).code, 0);
  EXPECT_EQ(user_entry(bench.home(), *service), std::nullopt);
  EXPECT_FALSE(any_acl(bench.home()));
  EXPECT_EQ(mode_of(bench.home()), 0700u);
  EXPECT_EQ(mode_of(base), 0733u);
  ::chmod(base.c_str(), 0755);
}

// Whether a process named `name` runs as a child of `parent`.
bool child_named(pid_t parent, const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) return true;
  }
  return false;
}

// The account files' lock, held by the test: account tools wait for it.
class AccountFilesLock {
 public:
  AccountFilesLock() : held_(::lckpwdf() == 0) {}
  ~AccountFilesLock() { release(); }
  AccountFilesLock(const AccountFilesLock&) = delete;
  AccountFilesLock& operator=(const AccountFilesLock&) = delete;
  bool held() const { return held_; }
  void release() {
    if (held_) ::ulckpwdf();
    held_ = false;
  }

 private:
  bool held_ = false;
};

TEST(ServiceRecovery, AnInstallCutShortByTheManagersEndLeavesNoAccountThatNothingFinds) {
  REQUIRE_ROOT_FOR_INSTALLS();
  InstallBench bench(false);
  make_pool(bench, "a");
  const auto addresses = free_loopback_addresses(2);
  AccountFilesLock accounts;
  ASSERT_TRUE(accounts.held());
  Proc install({"--dir", bench.pools().string(), "--format", "json", "serve", "install", "--bind", addresses[0],
                "--remote-bind", addresses[1]},
               Io{});
  // The install waits to make the service's account, past every question
  // to the manager before it; then the manager ends.
  const bool held = service_eventually([&] { return child_named(install.pid(), "useradd"); });
  bench.manager().stop();
  accounts.release();
  ASSERT_TRUE(held);
  auto failed = install.wait();
  EXPECT_NE(failed.code, 0) << failed.err;
  bench.manager().start();

  // The account exists only with the service that names it, and both are
  // listed, then removed by `serve uninstall`.
  ASSERT_TRUE(bench.account_exists());
  EXPECT_TRUE(bench.service_registered());
  const auto rows = listed_rows(bench);
  ASSERT_EQ(rows.size(), 1u) << failed.err;
  EXPECT_EQ(rows[0]["state"], "failed");
  EXPECT_EQ(rows[0]["problem"], service::kNeedsRecoveryProblem);
  expect_uninstalled_whole_and_installable(bench, addresses);
}

TEST(ServiceRecovery, AnInstallThatMeetsAFirstOneWithItsStateSharedIsToldItIsInProgress) {
  REQUIRE_ROOT_FOR_INSTALLS();
  InstallBench bench(true);
  make_pool(bench, "a");
  // A first install half way: its account made, the state directory shared
  // with it, no record written yet, and its lock held.
  const fs::path state = bench.pools() / ".tarnwick-serve";
  ::mkdir(state.c_str(), 0700);
  ::chown(state.c_str(), bench.owner(), static_cast<gid_t>(bench.owner()));
  auto lock = platform::open_file(state / "service.lock", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(lock);
  ASSERT_EQ(::fchown(lock->fd(), bench.owner(), static_cast<gid_t>(bench.owner())), 0);
  auto account = platform::ensure_system_account(bench.account());
  ASSERT_TRUE(account);
  auto shared = service::share_state_tree(state, platform::PrivateStatePolicy{bench.owner(), *account});
  ASSERT_TRUE(shared) << shared.error().display();
  ASSERT_EQ(::flock(lock->fd(), LOCK_EX), 0);

  const auto addresses = free_loopback_addresses(2);
  auto busy = bench.install(addresses[0], addresses[1]);
  EXPECT_EQ(busy.code, 8) << busy.err;
  auto error = error_of(busy);
  EXPECT_EQ(error["message"], "another service operation is in progress") << busy.err;
  EXPECT_EQ(error["path"], (state / "service.lock").string());
  EXPECT_FALSE(fs::exists(bench.service_dir()));
  EXPECT_FALSE(bench.service_registered());
}

}  // namespace
}  // namespace tarnwick::testing
