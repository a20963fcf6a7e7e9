/*
 * Handles work done with root rights on behalf of an ordinary account. One process-wide value
 * names that account; act_for_account sets it, and each ActingAsAccount reads it to switch the
 * effective identity for the length of a scope. Separately, run_elevated starts a program through
 * the elevator and reports its end, while the last functions copy the running image into a
 * directory and open an installed program only after checking its owner and mode.
 */
#include "platform/elevation.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "platform/env.hpp"

namespace tarnwick::platform {

namespace {

// -1 means no account. The type is wider than uid_t so that every uid remains distinct from that
// mark.
std::atomic<std::int64_t> acting{-1};

// The whole text must be a decimal number that fits 32 bits: "1000" is taken, while "1000x", "-1"
// and "4294967296" count as absent.
std::optional<uid_t> uid_variable(const char* name) {
  auto text = env_var(name);
  if (!text || text->empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [at, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || at != text->data() + text->size()) return std::nullopt;
  return static_cast<uid_t>(value);
}

}  // namespace

bool is_administrator() { return ::geteuid() == 0; }

std::optional<uid_t> elevating_account() {
  if (!is_administrator()) return std::nullopt;
  // A malformed SUDO_UID counts as unset, so PKEXEC_UID is still consulted.
  if (auto sudo = uid_variable("SUDO_UID")) return sudo;
  return uid_variable("PKEXEC_UID");
}

int act_for_account(uid_t account) {
  if (!is_administrator()) return EPERM;
  acting.store(static_cast<std::int64_t>(account));
  return 0;
}

std::optional<uid_t> acting_account() {
  const auto value = acting.load();
  if (value < 0) return std::nullopt;
  return static_cast<uid_t>(value);
}

// Gathers everything that can fail harmlessly first and changes the identity last. When there is
// nothing to switch it returns with error_ at 0, so ok() is true.
ActingAsAccount::ActingAsAccount() {
  auto account = acting_account();
  if (!account || *account == ::geteuid() || ::geteuid() != 0) return;
  // The strings in `entry` point into this buffer, so it must live as long as `found` is used.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (int rc = ::getpwuid_r(*account, &entry, buffer.data(), buffer.size(), &found); rc != 0 || !found) {
    error_ = rc != 0 ? rc : ENOENT;
    return;
  }
  int count = ::getgroups(0, nullptr);
  if (count < 0) {
    error_ = errno;
    return;
  }
  saved_groups_.resize(static_cast<std::size_t>(count));
  if (::getgroups(count, saved_groups_.data()) < 0) {
    error_ = errno;
    return;
  }
  saved_gid_ = ::getegid();
  int wanted = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(wanted));
  // With too little room getgrouplist fails and stores the needed count in `wanted`: for 80 groups
  // the first call sets 80 and the second one fits.
  if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &wanted) < 0) {
    groups.resize(static_cast<std::size_t>(wanted));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &wanted) < 0) {
      error_ = EINVAL;
      return;
    }
  }
  groups.resize(static_cast<std::size_t>(wanted));
  // Set before the calls, so that the destructor also undoes a switch that failed halfway.
  switched_ = true;
  // The uid goes last, because without effective uid 0 the process may no longer set its groups
  // and gid.
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setegid(found->pw_gid) != 0 || ::seteuid(*account) != 0) {
    error_ = errno;
  }
}

// seteuid leaves the saved uid at 0, which is what allows the return to root. If restoring fails
// the process aborts, as it would otherwise go on under a mixed identity.
ActingAsAccount::~ActingAsAccount() {
  if (!switched_) return;
  // Back to root first: only root may set the groups and gid back.
  if (::seteuid(0) != 0 || ::setegid(saved_gid_) != 0 || ::setgroups(saved_groups_.size(), saved_groups_.data()) != 0) {
    ::abort();
  }
}

SysResult<std::filesystem::path> account_home_dir(uid_t account) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(account, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) return std::unexpected(rc);
  if (!found || !found->pw_dir) return std::unexpected(ENOENT);
  return std::filesystem::path(found->pw_dir);
}

SysResult<std::filesystem::path> running_program_path() { return real_path("/proc/self/exe"); }

SysResult<ChildExit> run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::string elevator = env_var(kElevatorVariable).value_or("");
  if (elevator.empty()) elevator = "sudo";
  std::vector<std::string> argv{elevator};
  // sudo must not ask on a terminal it may not have; other elevators take
  // the program at once.
  const bool sudo = std::filesystem::path(elevator).filename() == "sudo";
  // "-n" makes sudo fail instead of prompting, and "--" keeps the program and its arguments from
  // being read as sudo options.
  if (sudo) {
    argv.push_back("-n");
    argv.push_back("--");
  }
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  // These point into the strings of `argv`, which must not change from here on. Building them
  // before fork leaves the child no memory to allocate.
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  // Tells a failed start from a program that ran. A successful exec closes the write end, so the
  // parent reads 0 bytes; a failed one sends its errno.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(code);
  }
  if (pid == 0) {
    ::close(report[0]);
    // An ignored SIGPIPE would survive exec, so the default is put back for the new program.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &standard, nullptr);
    ::execvp(pointers[0], pointers.data());
    int code = errno;
    [[maybe_unused]] auto n = ::write(report[1], &code, sizeof(code));
    ::_exit(127);
  }
  ::close(report[1]);
  int start_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &start_error, sizeof(start_error));
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::unexpected(errno);
  // Looked at only after waitpid, so the child is reaped in this case too. A program that itself
  // exits with 127 is still reported as a ChildExit.
  if (got == static_cast<ssize_t>(sizeof(start_error))) return std::unexpected(start_error);
  ChildExit exit;
  if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  } else {
    exit.code = WEXITSTATUS(status);
  }
  return exit;
}

int copy_running_program(int dirfd, const std::string& name) {
  int source = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (source < 0) return errno;
  File in(source);
  struct stat info {};
  if (::fstat(source, &info) != 0) return errno;
  // Removing the name and creating it with O_EXCL gives a new file instead of writing into the old
  // one, which may be running. If the name reappears in between, the open fails with EEXIST.
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
  int target = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (target < 0) return errno;
  File out(target);
  off_t offset = 0;
  while (offset < info.st_size) {
    // sendfile advances `offset` by what it copied, so a short copy continues where it stopped.
    // Getting 0 before st_size is reached means the source ended early, hence EIO.
    ssize_t n = ::sendfile(target, source, &offset, static_cast<std::size_t>(info.st_size - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
  }
  if (::fsync(target) != 0) return errno;
  return 0;
}

}  // namespace tarnwick::platform

namespace tarnwick::platform {

SysResult<File> open_installed_program(int dirfd, const std::string& name) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  File file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  // The checks use the open descriptor, so they hold for the very file that is returned, whatever
  // happens to the name. Mode 0755 passes; 0775 does not, as 0775 & 022 is 020.
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != 0 || (info.st_mode & 022) != 0) {
    return std::unexpected(EACCES);
  }
  return file;
}

}  // namespace tarnwick::platform
