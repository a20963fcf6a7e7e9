#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

extern char** environ;

namespace tarnwick::platform {

namespace {

ChildExit exit_of(int status) {
  if (WIFSIGNALED(status)) return ChildExit{0, WTERMSIG(status)};
  return ChildExit{WIFEXITED(status) ? WEXITSTATUS(status) : 0, std::nullopt};
}

SysResult<std::pair<File, File>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return std::pair<File, File>(File(fds[0]), File(fds[1]));
}

// The spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ready = false;
  bool actions_ready = false;
  ~SpawnSetup() {
    if (attr_ready) posix_spawnattr_destroy(&attr);
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
  }
};

constexpr std::array<int, 3> kRelayedSignals{SIGINT, SIGTERM, SIGHUP};

// The child the relay sends to; 0 when none. Read in the handler.
std::atomic<pid_t> relay_target{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

sigset_t relayed_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kRelayedSignals) sigaddset(&set, sig);
  return set;
}

void relay_signal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  const pid_t target = relay_target.load();
  // The terminal signals its whole foreground group: a child still in this
  // process's group has had the signal already, and twice may mean more.
  const bool from_terminal = info != nullptr && info->si_code == SI_KERNEL;
  if (target > 0 && !(from_terminal && ::getpgid(target) == ::getpgrp())) ::kill(target, sig);
  errno = saved;
}

// Waits for `pid` to end (without blocking unless `block`), leaving it
// unreaped: true once it has ended. A pid being relayed to is dropped from
// the relay before it is reaped, since afterwards it may name any process.
SysResult<bool> ended_unreaped(pid_t pid, bool block) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno);
  if (info.si_pid == 0) return false;
  pid_t expected = pid;
  relay_target.compare_exchange_strong(expected, 0);
  return true;
}

}  // namespace

pid_t current_process_id() { return ::getpid(); }

void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, the lower ones being open.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) continue;
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

void handle_stop_signals(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), exit_(other.exit_), out_(std::move(other.out_)), err_(std::move(other.err_)) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = other.pid_;
    exit_ = other.exit_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    other.pid_ = -1;
  }
  return *this;
}

namespace {

// The program open at `program_fd` itself (execveat with AT_EMPTY_PATH), so
// that whatever takes its name meanwhile is never what runs. The start's
// errno comes back through a close-on-exec pipe.
SysResult<pid_t> spawn_descriptor(int program_fd, char* const* args, int out_fd, int err_fd) {
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &standard, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (::dup2(out_fd, STDOUT_FILENO) >= 0 && ::dup2(err_fd, STDERR_FILENO) >= 0) {
      ::syscall(SYS_execveat, program_fd, "", args, environ, AT_EMPTY_PATH);
    }
    int code = errno;
    [[maybe_unused]] auto n = ::write(report->second.fd(), &code, sizeof(code));
    ::_exit(127);
  }
  report->second.close();
  int start_error = 0;
  ssize_t got;
  do {
    got = ::read(report->first.fd(), &start_error, sizeof(start_error));
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof(start_error))) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(start_error);
  }
  return pid;
}

}  // namespace

SysResult<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, int program_fd) {
  if (argv.empty()) return std::unexpected(EINVAL);
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  if (program_fd >= 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto pid = spawn_descriptor(program_fd, args.data(), out->second.fd(), err->second.fd());
    if (!pid) return std::unexpected(pid.error());
    ChildProcess child;
    child.pid_ = *pid;
    child.out_ = std::move(out->first);
    child.err_ = std::move(err->first);
    return child;
  }

  SpawnSetup setup;
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return std::unexpected(rc);
  setup.attr_ready = true;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return std::unexpected(rc);
  setup.actions_ready = true;

  // This process ignores SIGPIPE; the child gets the default so a closed
  // reader ends it as it would anywhere else. Its signal mask starts empty.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  int rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // dup2 clears close-on-exec on the child's 1 and 2; every other pipe end
  // is close-on-exec and so never reaches the child.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out->second.fd(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err->second.fd(), STDERR_FILENO);
  if (rc != 0) return std::unexpected(rc);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return std::unexpected(rc);

  ChildProcess child;
  child.pid_ = pid;
  child.out_ = std::move(out->first);
  child.err_ = std::move(err->first);
  // The write ends close here, so the reads see the end once the child and
  // whatever it started have closed theirs.
  return child;
}

SysResult<std::optional<ChildExit>> ChildProcess::try_wait() {
  if (exit_) return exit_;
  if (relay_target.load() == pid_) {
    auto ended = ended_unreaped(pid_, false);
    if (!ended) return std::unexpected(ended.error());
    if (!*ended) return std::optional<ChildExit>();
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno);
  if (r == 0) return std::optional<ChildExit>();
  exit_ = exit_of(status);
  return exit_;
}

SysResult<ChildExit> ChildProcess::wait() {
  if (exit_) return *exit_;
  if (relay_target.load() == pid_) {
    if (auto ended = ended_unreaped(pid_, true); !ended) return std::unexpected(ended.error());
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno);
  exit_ = exit_of(status);
  return *exit_;
}

int ChildProcess::terminate() {
  if (exit_ || pid_ <= 0) return 0;
  return ::kill(pid_, SIGKILL) == 0 ? 0 : errno;
}

SysResult<CapturedRun> run_captured(const std::vector<std::string>& argv, int program_fd) {
  auto child = ChildProcess::spawn(argv, program_fd);
  if (!child) return std::unexpected(child.error());
  CapturedRun run;
  std::array<File*, 2> pipes{&child->stdout_pipe(), &child->stderr_pipe()};
  std::array<std::string*, 2> texts{&run.out, &run.err};
  int failure = 0;
  while (failure == 0 && (pipes[0]->valid() || pipes[1]->valid())) {
    std::array<pollfd, 2> polled{};
    for (std::size_t i = 0; i < 2; ++i) polled[i] = pollfd{pipes[i]->fd(), POLLIN, 0};
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno != EINTR) failure = errno;
      continue;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      std::array<std::uint8_t, 8192> buf{};
      auto n = read_some(pipes[i]->fd(), buf);
      if (!n) {
        failure = n.error();
      } else if (*n == 0) {
        pipes[i]->close();
      } else {
        texts[i]->append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    }
  }
  if (failure != 0) child->terminate();
  auto ended = child->wait();
  if (failure != 0) return std::unexpected(failure);
  if (!ended) return std::unexpected(ended.error());
  run.exit = *ended;
  return run;
}

SignalRelay::SignalRelay() {
  const sigset_t set = relayed_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
}

void SignalRelay::start(const ChildProcess& child) {
  relay_target.store(child.pid());
  struct sigaction action{};
  action.sa_sigaction = relay_signal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&action.sa_mask);
  for (std::size_t i = 0; i < kRelayedSignals.size(); ++i) {
    if (::sigaction(kRelayedSignals[i], nullptr, &previous_[i]) != 0) continue;
    // Ignored by this process (nohup, a background job without job control):
    // the child inherits that, and nothing is relayed.
    if (!(previous_[i].sa_flags & SA_SIGINFO) && previous_[i].sa_handler == SIG_IGN) continue;
    installed_[i] = ::sigaction(kRelayedSignals[i], &action, nullptr) == 0;
  }
  // Back to the mask of before: one this process was started with blocked
  // stays blocked.
  ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

SignalRelay::~SignalRelay() {
  // Nothing is relayed from here on; a signal held because `start` never
  // came meets the handling of before.
  relay_target.store(0);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  for (std::size_t i = 0; i < kRelayedSignals.size(); ++i) {
    if (installed_[i]) ::sigaction(kRelayedSignals[i], &previous_[i], nullptr);
  }
}

}  // namespace tarnwick::platform
