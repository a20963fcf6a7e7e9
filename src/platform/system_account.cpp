/*
 * Looks accounts up in the system's database and changes them by running useradd and userdel. The
 * database, not the tool's exit code, has the last word: after a failed run the account is looked
 * up again, so a change made by another process at the same time counts as success.
 */
#include "platform/system_account.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace tarnwick::platform {

namespace {

// The account tools fail while another one holds the account files' lock:
// useradd with 1 or 10, userdel with 1 or 10.
constexpr int kLockedTries = 50;

// Retries only exit codes 1 and 10, up to 50 runs with 49 pauses of 100 ms, so about 4.9 seconds
// of waiting besides the runs themselves. A tool that cannot be run at all returns its error at
// once.
int run_account_tool(const std::vector<std::string>& argv) {
  for (int attempt = 0;; ++attempt) {
    auto run = run_captured(argv);
    if (!run) return run.error();
    if (!run->exit.signal && run->exit.code == 0) return 0;
    const bool locked = !run->exit.signal && (run->exit.code == 1 || run->exit.code == 10);
    if (!locked || attempt + 1 >= kLockedTries) return EIO;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

SysResult<uid_t> account_uid(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || !found) return std::unexpected(rc != 0 ? rc : ENOENT);
  return found->pw_uid;
}

SysResult<std::vector<gid_t>> account_groups(uid_t uid) {
  // Holds the strings that found points to, so it must outlive the getgrouplist() calls below.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || !found) return std::unexpected(rc != 0 ? rc : ENOENT);
  std::vector<gid_t> groups(16);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    // Normally grows to the count reported: 20 groups turn 16 slots into 20. Doubling covers a
    // count that did not rise, so each round has more room.
    groups.resize(static_cast<std::size_t>(count) > groups.size() ? static_cast<std::size_t>(count)
                                                                   : groups.size() * 2);
  }
}

SysResult<uid_t> ensure_system_account(const std::string& name) {
  // Tests whether the lookup succeeded, not the number, so uid 0 counts as found.
  if (auto uid = account_uid(name)) return *uid;
  if (int rc = run_account_tool({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                                 "/nonexistent", "--shell", "/usr/sbin/nologin", name});
      rc != 0) {
    // Made by someone else meanwhile is as good.
    if (auto uid = account_uid(name)) return *uid;
    return std::unexpected(rc);
  }
  // useradd picks the uid, so it is read back here.
  if (auto uid = account_uid(name)) return *uid;
  return std::unexpected(ENOENT);
}

int remove_system_account(const std::string& name) {
  if (!account_uid(name)) return 0;
  if (int rc = run_account_tool({"/usr/sbin/userdel", name}); rc != 0) return account_uid(name) ? rc : 0;
  return 0;
}

}  // namespace tarnwick::platform
