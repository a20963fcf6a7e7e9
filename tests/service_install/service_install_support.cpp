/*
 * Builds the surroundings for an install test and reads back what the install left. The bench's
 * constructor makes a home under a temporary directory, may hand it to a fresh account with its
 * own sudo rule, points HOME there and only then starts the private manager. Its methods run the
 * built program as that owner and look at the manager, the account database and the access lists,
 * under names derived from the canonical pool path. The destructor takes things down in order: the
 * rule, the manager, the access entries, the service's account.
 */
#include "service_install/service_install_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

#include "api/state_policy.hpp"
#include "platform/file.hpp"
#include "platform/posix_acl.hpp"
#include "platform/service_control.hpp"
#include "platform/system_account.hpp"
#include "service/service_identity.hpp"

namespace tarnwick::testing {

namespace fs = std::filesystem;

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
// sockets stay open until the loop ends: were each closed at once, the kernel could hand out the
// same port twice. After the return nothing holds the ports.
std::vector<std::string> free_loopback_addresses(std::size_t count) {
  std::vector<int> held;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no free loopback port");
    }
    held.push_back(fd);
    out.push_back("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  }
  for (int fd : held) ::close(fd);
  return out;
}

// Unlike the free addresses above, this socket listens and stays open as long as the object, so a
// server told to bind the same address fails.
TakenPort::TakenPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

TakenPort::~TakenPort() { ::close(fd_); }

namespace {

// sudo reads every file of /etc/sudoers.d and warns of one that went
// between its listing and its open: another bench of a test running beside
// this one, removing its rule. That line is no output of the program's.
std::string without_vanished_rule_warnings(const std::string& err) {
  static const std::string prefix = "sudo: unable to open /etc/sudoers.d/tarnwick-test-";
  static const std::string suffix = ": No such file or directory";
  std::string kept;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    // The end is one past the newline, so a kept line keeps its line break, and a last line
    // without one is still looked at.
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string_view line(err.data() + at, end - at);
    const std::string_view text = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
    // A warning about tarnwick-test-4711 goes, one about tarnwick-test-47a stays. The size must
    // exceed both ends together, so at least one digit lies between them and the range given to
    // all_of can't run backwards.
    const bool vanished = text.size() > prefix.size() + suffix.size() && text.starts_with(prefix) &&
                          text.ends_with(suffix) &&
                          std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                                      text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                                      [](char c) { return c >= '0' && c <= '9'; });
    if (!vanished) kept.append(line);
    at = end;
  }
  return kept;
}

// The search goes on behind the inserted text, so a `to` that itself holds `from`, such as a
// program path ending in /usr/local/bin/tarnwick, isn't replaced without end. `from` must not be
// empty.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Without `above` only `at` is read; with it, the parent and each directory up to the root, which
// is its own parent and ends the walk. A directory or list that can't be read is passed over. A
// uid is listed once per entry, so twice when a directory has both an access and a default entry
// for it.
std::vector<uid_t> acl_users_of_dirs(fs::path at, bool above) {
  std::vector<uid_t> out;
  if (above) at = at.parent_path();
  for (;; at = at.parent_path()) {
    if (auto fd = platform::open_file(at, O_RDONLY | O_DIRECTORY)) {
      for (auto kind : {platform::AclKind::Access, platform::AclKind::Default}) {
        auto acl = platform::read_posix_acl(fd->fd(), kind);
        if (!acl) continue;
        for (const auto& entry : acl->entries) {
          if (entry.tag == platform::acl_tag::kUser) out.push_back(entry.id);
        }
      }
    }
    if (!above || at == at.parent_path()) break;
  }
  return out;
}

// The walk starts at the parent, so `at` itself keeps its entries. It steps up before anything can
// fail, so a directory that won't open is passed over and the loop still ends at the root.
void revoke_acl_user_above(fs::path at, uid_t uid) {
  while (at != at.parent_path()) {
    at = at.parent_path();
    auto fd = platform::open_file(at, O_RDONLY | O_DIRECTORY);
    struct stat info {};
    if (!fd || ::fstat(fd->fd(), &info) != 0) continue;
    for (auto kind : {platform::AclKind::Access, platform::AclKind::Default}) {
      (void)platform::set_posix_acl_user(fd->fd(), info.st_mode, kind, uid, std::nullopt);
    }
  }
}

}  // namespace

InstallBench::InstallBench(bool as_user, const std::string& rule) {
  ::chmod(base_.path().c_str(), 0755);
  home_ = base_.path() / "home";
  fs::create_directories(home_);
  if (as_user) {
    user_ = std::make_unique<TestAccount>("inst");
    owner_ = user_->uid();
    // The account's home as the account database has it: the elevated
    // helper trusts that, never the caller's variables.
    auto moved = platform::run_captured({"/usr/sbin/usermod", "--home", home_.string(), user_->name()});
    if (!moved || moved->exit.code != 0) throw std::runtime_error("cannot set the test account's home");
    ::chown(home_.c_str(), owner_, static_cast<gid_t>(owner_));
    // The pid keeps benches of other test processes apart, and its digits are what the warning
    // filter matches. One process can have only one bench with an account at a time, as a second
    // would write the same file.
    sudoers_ = "/etc/sudoers.d/tarnwick-test-" + std::to_string(::getpid());
    const std::string program = fs::canonical(program_path()).string();
    // The rule the README gives, plus the private manager's places, which
    // the helper honours because only root can change them.
    const std::string line = rule.empty() ? "OWNER ALL=(root) NOPASSWD: /usr/local/bin/tarnwick __tarnwick_admin *" : rule;
    // OWNER is replaced before the program's path goes in, so a path that happens to hold that
    // word stays whole. The Defaults line is bound to the program, so sudo keeps the two variables
    // for it alone.
    std::ofstream(sudoers_) << "Defaults!" << program
                            << " env_keep += \"TARNWICK_PROGRAM_FILES TARNWICK_SERVICE_MANAGER_SOCKET\"\n"
                            << replaced(replaced(line, "OWNER", user_->name()), "/usr/local/bin/tarnwick", program)
                            << "\n";
    ::chmod(sudoers_.c_str(), 0440);
  }
  // The pool directory is only named here: a test makes it, or leaves that to the program.
  pools_ = home_ / "pools";
  env_.set("HOME", home_.string());
  manager_.start();
}

InstallBench::~InstallBench() {
  if (!sudoers_.empty()) ::unlink(sudoers_.c_str());
  // Whatever a failed test left installed goes with the manager's state,
  // and the account's entries above the pool directory before the account:
  // a later account may get its uid, and later benches look for orphans.
  manager_.stop();
  // The account's name is derived from the pool path, so this has to run while the pool directory
  // still exists; base_ is destroyed only after this body.
  if (auto uid = platform::account_uid(account())) revoke_acl_user_above(pools_, *uid);
  (void)platform::remove_system_account(account());
}

// A pool directory that doesn't exist yet has no canonical path, so its plain path is used; the
// directory and the account below are named in the same way.
std::string InstallBench::service_name() const {
  return service::service_name(api::canonical_pool_dir(pools_).value_or(pools_.string()));
}

fs::path InstallBench::service_dir() const {
  return *service::service_dir(api::canonical_pool_dir(pools_).value_or(pools_.string()));
}

std::string InstallBench::account() const {
  return service::service_account_name(api::canonical_pool_dir(pools_).value_or(pools_.string()));
}

// The whole of stderr must be one JSON object: empty output, or a plain line before the JSON,
// fails to parse and gives null.
nlohmann::json error_of(const Outcome& outcome) {
  auto parsed = nlohmann::json::parse(outcome.err, nullptr, false);
  return parsed.is_object() ? parsed["error"] : nlohmann::json();
}

Outcome InstallBench::tarnwick(std::vector<std::string> args, bool pretty) const {
  args.insert(args.begin(), {"--dir", pools_.string(), "--format", pretty ? "pretty" : "json"});
  Io io;
  io.uid = owner_;
  Outcome outcome = run_tarnwick(args, io);
  if (user_) outcome.err = without_vanished_rule_warnings(outcome.err);
  return outcome;
}

Outcome InstallBench::install(const std::string& bind, const std::string& remote_bind, bool pretty) const {
  return tarnwick({"serve", "install", "--bind", bind, "--remote-bind", remote_bind}, pretty);
}

// Only the manager's own answer that the service doesn't exist counts as gone. Any other error
// counts as registered, so a manager that can't be reached doesn't pass for a finished removal.
bool InstallBench::service_registered() const {
  auto opened = platform::open_service(service_name(), platform::service_right::kQueryStatus);
  return opened || opened.error().code != platform::service_code::kDoesNotExist;
}

bool InstallBench::account_exists() const { return platform::account_uid(account()).has_value(); }

std::vector<uid_t> InstallBench::orphaned_acl_users_above_pool_dir() const {
  auto own = [&] {
    std::vector<uid_t> users;
    // The walk covers the home and then the bench's base directory, and stops there.
    for (fs::path at = pools_.parent_path();; at = at.parent_path()) {
      for (uid_t user : acl_users_of_dirs(at, false)) users.push_back(user);
      if (at == base_.path() || at == at.parent_path()) break;
    }
    return users;
  };
  std::vector<uid_t> out;
  for (uid_t user : own()) {
    if (!::getpwuid(user) && std::ranges::find(out, user) == out.end()) out.push_back(user);
  }
  return out;
}

std::vector<uid_t> InstallBench::acl_users_on_pool_dir() const { return acl_users_of_dirs(pools_, false); }
std::vector<uid_t> InstallBench::acl_users_above_pool_dir() const { return acl_users_of_dirs(pools_, true); }

void expect_no_service_left(const InstallBench& bench, const std::string& what) {
  EXPECT_FALSE(bench.service_registered()) << what;
  EXPECT_FALSE(bench.account_exists()) << what;
  EXPECT_FALSE(fs::exists(bench.service_dir())) << what;
  for (uid_t user : bench.acl_users_on_pool_dir()) EXPECT_EQ(user, bench.owner()) << what;
  EXPECT_EQ(bench.orphaned_acl_users_above_pool_dir(), std::vector<uid_t>{}) << what;
}

// `addresses` needs two entries. A failed ASSERT leaves only this function, so the calling test
// goes on after it.
void expect_uninstalled_whole_and_installable(const InstallBench& bench, const std::vector<std::string>& addresses) {
  auto removed = bench.tarnwick({"serve", "uninstall"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  expect_no_service_left(bench, "after the uninstall");
  auto again = bench.install(addresses[0], addresses[1]);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(bench.tarnwick({"serve", "uninstall"}).code, 0);
}

}  // namespace tarnwick::testing
