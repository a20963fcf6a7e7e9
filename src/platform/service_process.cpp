/*
 * Starts a service in three stages: everything that allocates or looks up the account happens
 * before fork(), the child then only makes system calls up to execve(), and the parent keeps the
 * pid, an exit watch and its end of the channel. A failure in the child after the fork is not
 * reported as an errno; it shows as a process that ended with code 127. Whoever holds the pid must
 * reap it in the end.
 */
#include "platform/service_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/service_control.hpp"
#include "platform/unix_socket.hpp"

namespace tarnwick::platform {

namespace {

// What the child needs, made before the fork: after it, only calls that are
// safe in a child of a threaded process run.
struct SpawnPlan {
  std::vector<std::string> args;
  std::vector<std::string> env;
  // Points into the strings of args and env. Moving the plan keeps these pointers good, since a
  // moved vector hands over its storage; a copy would still point into the original.
  std::vector<char*> argv;
  std::vector<char*> envp;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

SysResult<SpawnPlan> plan_spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                                const std::string& account) {
  if (args.empty()) return std::unexpected(EINVAL);
  SpawnPlan plan;
  plan.args = args;
  plan.env = environment;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing account is reported as rc 0 with a null result, hence the separate ENOENT.
  if (int rc = ::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found); rc != 0 || !found) {
    return std::unexpected(rc != 0 ? rc : ENOENT);
  }
  plan.uid = found->pw_uid;
  plan.gid = found->pw_gid;
  int count = 64;
  plan.groups.resize(static_cast<std::size_t>(count));
  // When the array is too small, count comes back as the number needed: with 100 groups the first
  // call fails, and the second has room for 100.
  if (::getgrouplist(found->pw_name, found->pw_gid, plan.groups.data(), &count) < 0) {
    plan.groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, plan.groups.data(), &count) < 0) return std::unexpected(ENOMEM);
  }
  plan.groups.resize(static_cast<std::size_t>(count));
  for (auto& a : plan.args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  return plan;
}

[[noreturn]] void run_child(const SpawnPlan& plan, int channel) {
  ::setsid();
  sigset_t all;
  ::sigemptyset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across execve(), so they are reset here; SIGKILL and SIGSTOP
  // refuse the change, which does no harm.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) ::_exit(127);
  // dup2() onto the same number does nothing and would leave close-on-exec set, so that case
  // clears the flag directly. A real duplicate starts without it.
  if (channel == kServiceChannelFd) {
    ::fcntl(kServiceChannelFd, F_SETFD, 0);
  } else if (::dup2(channel, kServiceChannelFd) < 0) {
    ::_exit(127);
  }
  if (null != 0) ::dup2(null, 0);
  ::dup2(null == 0 ? 0 : null, 1);
  ::dup2(null == 0 ? 0 : null, 2);
  if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
    for (int fd = 4; fd < 1024; ++fd) ::close(fd);
  }
  // The uid goes last, because changing groups needs the privilege that it gives up. A failed step
  // exits rather than run the service with the manager's rights.
  if (::setgroups(plan.groups.size(), plan.groups.data()) != 0) ::_exit(127);
  if (::setresgid(plan.gid, plan.gid, plan.gid) != 0) ::_exit(127);
  if (::setresuid(plan.uid, plan.uid, plan.uid) != 0) ::_exit(127);
  if (::chdir("/") != 0) ::_exit(127);
  ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  ::_exit(127);
}

}  // namespace

SysResult<ServiceProcess> start_service_process(const std::vector<std::string>& args,
                                                const std::vector<std::string>& environment,
                                                const std::string& account) {
  auto plan = plan_spawn(args, environment, account);
  if (!plan) return std::unexpected(plan.error());
  auto pair = unix_socket_pair();
  if (!pair) return std::unexpected(pair.error());
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) run_child(*plan, pair->second.fd());
  // With the parent's copy closed, the channel reports end of file once the service's side is
  // gone.
  pair->second.close();
  ::fcntl(pair->first.fd(), F_SETFL, O_NONBLOCK);
  auto watch = open_process_exit_watch(pid);
  if (!watch) {
    kill_and_reap_process(pid);
    return std::unexpected(watch.error());
  }
  return ServiceProcess{pid, File(*watch), std::move(pair->first)};
}

// Only sends the signal; the process still has to be reaped.
void ask_process_to_end(pid_t pid) { ::kill(pid, SIGTERM); }

void kill_and_reap_process(pid_t pid) {
  ::kill(pid, SIGKILL);
  reap_process(pid);
}

void reap_process(pid_t pid) { ::waitpid(pid, nullptr, 0); }

}  // namespace tarnwick::platform
