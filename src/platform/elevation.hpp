// Administrator rights and the elevated relaunch. A process is an
// administrator when its effective uid is 0. An ordinary user's process
// relaunches the program through an elevator (`sudo -n`, or the program
// TARNWICK_ELEVATOR names) and waits for it; the elevated process learns
// who approved it from the elevator's variables, trusted only while its
// effective uid is 0, and then works for that account: the ownership
// checks of private files take it as the current user, and what they create
// is handed to it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.hpp"
#include "platform/process.hpp"

namespace tarnwick::platform {

inline constexpr const char* kElevatorVariable = "TARNWICK_ELEVATOR";

bool is_administrator();

// In a process whose effective uid is 0: the account that ran it through
// the elevator (SUDO_UID, else PKEXEC_UID), when one is named.
std::optional<uid_t> elevating_account();

// Makes `account` the current user of the ownership checks from now on
// (current_user_id); only an administrator process may, EPERM otherwise.
int act_for_account(uid_t account);
std::optional<uid_t> acting_account();

// While alive in a process that works for another account: the effective
// uid, gid and groups are that account's, so that the kernel checks file
// access as it would for that account (reading files it names, say).
// Elsewhere it changes nothing. `ok()` tells whether the switch held.
class ActingAsAccount {
 public:
  ActingAsAccount();
  ~ActingAsAccount();
  ActingAsAccount(const ActingAsAccount&) = delete;
  ActingAsAccount& operator=(const ActingAsAccount&) = delete;
  bool ok() const { return error_ == 0; }
  int error() const { return error_; }

 private:
  bool switched_ = false;
  int error_ = 0;
  gid_t saved_gid_ = 0;
  std::vector<gid_t> saved_groups_;
};

// The account's home directory from the account database, or errno
// (ENOENT: no such account).
SysResult<std::filesystem::path> account_home_dir(uid_t account);

// The program file this process runs, its links resolved.
SysResult<std::filesystem::path> running_program_path();

// Runs `program` with `args` through the elevator, standard streams
// inherited, and waits for its end. ENOENT when the elevator is missing.
SysResult<ChildExit> run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args);

// Copies the image this process runs (read through one descriptor of
// /proc/self/exe) into a new file `name` of the directory `dirfd`, mode
// 0700, flushed; an existing name is replaced. 0 or errno.
int copy_running_program(int dirfd, const std::string& name);

// The program file `name` of the directory `dirfd`, opened read-only as
// itself to be run from its descriptor: a regular file with one link that
// root owns and nobody else may write (EACCES otherwise).
SysResult<File> open_installed_program(int dirfd, const std::string& name);

}  // namespace tarnwick::platform
