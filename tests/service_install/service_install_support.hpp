// A pool directory to install a server for, against a private service
// manager: a home of its own (owned by root, or by an unprivileged account
// made for the test with a password-less sudo rule for the built program,
// both removed at the end), free loopback ports, and ways to look at what
// an installation left behind.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/run_program.hpp"
#include "support/service_manager_fixture.hpp"

namespace tarnwick::testing {

// Two free loopback ports, "127.0.0.1:N".
std::vector<std::string> free_loopback_addresses(std::size_t count);

// A loopback listener that keeps a port taken until the test ends.
class TakenPort {
 public:
  TakenPort();
  ~TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

class InstallBench {
 public:
  // With `as_user`, the pool's owner is an account made for the test, who
  // runs the commands through sudo: by `rule` when given (its OWNER and
  // /usr/local/bin/tarnwick standing for the account and the built
  // program), else by the README's rule.
  explicit InstallBench(bool as_user, const std::string& rule = {});
  ~InstallBench();
  InstallBench(const InstallBench&) = delete;
  InstallBench& operator=(const InstallBench&) = delete;

  PrivateServiceManager& manager() { return manager_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& pools() const { return pools_; }
  uid_t owner() const { return owner_; }
  // The canonical pool directory's service name, directory and account.
  std::string service_name() const;
  std::filesystem::path service_dir() const;
  std::string account() const;

  // The built program with `args` (`--format json` first unless `pretty`),
  // run as the pool's owner.
  Outcome tarnwick(std::vector<std::string> args, bool pretty = false) const;
  // `serve install` with both listeners on the given addresses.
  Outcome install(const std::string& bind, const std::string& remote_bind, bool pretty = false) const;

  // Whether the manager still knows the service, and whether the account
  // exists.
  bool service_registered() const;
  bool account_exists() const;
  // The uids named by access entries of the pool directory, and of the
  // directories above it.
  std::vector<uid_t> acl_users_on_pool_dir() const;
  std::vector<uid_t> acl_users_above_pool_dir() const;
  // Those of the bench's own directories above it (below the temporary
  // directory) that name no account: entries an install left for an account
  // it removed. The shared directories higher up are left out: any test
  // running at the same time may have left an entry there.
  std::vector<uid_t> orphaned_acl_users_above_pool_dir() const;

 private:
  PrivateServiceManager manager_;
  EnvGuard env_;
  TempDir base_;
  std::unique_ptr<TestAccount> user_;
  std::filesystem::path home_;
  std::filesystem::path pools_;
  std::filesystem::path sudoers_;
  uid_t owner_ = 0;
};

// Nothing of a service is left: not in the manager, no account, no files,
// no access entries.
void expect_no_service_left(const InstallBench& bench, const std::string& what);
// `serve uninstall` removes what is installed whole, and the directory then
// takes a new install (on `addresses`), which is removed again.
void expect_uninstalled_whole_and_installable(const InstallBench& bench, const std::vector<std::string>& addresses);

// The error object of a command's JSON error output; null when it printed none.
nlohmann::json error_of(const Outcome& outcome);

#define REQUIRE_ROOT_FOR_INSTALLS() \
  if (::geteuid() != 0) GTEST_SKIP() << "installing a service needs root"

}  // namespace tarnwick::testing
