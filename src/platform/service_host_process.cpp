/*
 * Gives a service's process a control loop that sleeps in one poll() over three sources: the
 * manager's channel, SIGTERM turned into a readable descriptor, and a wake event. open() has to
 * run before other threads start, because they inherit its signal mask. Text from the channel
 * gathers in pending_ across calls to wait(), so a stop split over two reads is still found.
 * Separately, failures can be written as one record to the system log's local socket.
 */
#include "platform/service_host_process.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/env.hpp"

namespace tarnwick::platform {

namespace {

constexpr std::size_t kEventLimit = 8192;
// LOG_USER (1 << 3) with LOG_ERR (3).
constexpr int kUserError = (1 << 3) | 3;

}  // namespace

std::expected<ServiceControlWaiter, int> ServiceControlWaiter::open() {
  sigset_t term;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &term, nullptr); rc != 0) return std::unexpected(rc);
  // A signalfd only receives signals that are blocked; with SIGTERM unblocked, its ordinary action
  // would still run.
  int signal_fd = ::signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) return std::unexpected(errno);
  auto wake = WakeEvent::create();
  // No object owns signal_fd yet, so this path has to close it itself.
  if (!wake) {
    ::close(signal_fd);
    return std::unexpected(wake.error());
  }
  return ServiceControlWaiter(signal_fd, std::move(*wake));
}

ServiceControlWaiter::ServiceControlWaiter(ServiceControlWaiter&& other) noexcept
    : signal_fd_(other.signal_fd_), wake_(std::move(other.wake_)), pending_(std::move(other.pending_)) {
  // Leaves one owner of the descriptor: the moved-from object's destructor sees -1 and closes
  // nothing.
  other.signal_fd_ = -1;
}

ServiceControlWaiter::~ServiceControlWaiter() {
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

void ServiceControlWaiter::wake() { wake_.signal(); }

ServiceControl ServiceControlWaiter::wait(int channel_fd) {
  for (;;) {
    // Looked at before polling, because one read can bring several requests: after "stop\nstop\n"
    // the second call returns Stop without waiting.
    if (auto at = pending_.find("stop\n"); at != std::string::npos) {
      pending_.erase(0, at + 5);
      return ServiceControl::Stop;
    }
    pollfd fds[3] = {{channel_fd, POLLIN, 0}, {signal_fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return ServiceControl::ManagerGone;
    }
    if (fds[2].revents != 0) {
      wake_.drain();
      return ServiceControl::Woken;
    }
    if (fds[1].revents != 0) {
      signalfd_siginfo info{};
      [[maybe_unused]] auto got = ::read(signal_fd_, &info, sizeof(info));
      return ServiceControl::Terminate;
    }
    if (fds[0].revents != 0) {
      char buffer[256];
      // MSG_DONTWAIT keeps a readiness that proves empty from blocking the loop, where SIGTERM and
      // wake() would go unnoticed. A result of 0 means the other end has closed.
      ssize_t n = ::recv(channel_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return ServiceControl::ManagerGone;
      pending_.append(buffer, static_cast<std::size_t>(n));
      // Only the last few bytes can still begin a "stop" line.
      if (pending_.size() > 4096 && pending_.find("stop\n") == std::string::npos) {
        // The marker has five bytes, so an unfinished one is at most the four bytes "stop".
        pending_.erase(0, pending_.size() - 4);
      }
    }
  }
}

int redirect_standard_streams(int fd) {
  if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) return errno;
  return 0;
}

std::string event_log_socket_path() {
  auto configured = env_var("TARNWICK_EVENT_LOG_SOCKET");
  return configured && !configured->empty() ? *configured : std::string("/dev/log");
}

void write_event_log_error(std::string_view message) {
  const std::string path = event_log_socket_path();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves at least one zero byte after the path, as the address was zeroed.
  if (path.size() >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, path.data(), path.size());

  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  // The priority comes to 8 | 3 = 11, so a record begins with "<11>".
  std::string record = "<" + std::to_string(kUserError) + ">" + stamp + " tarnwick[" + std::to_string(::getpid()) +
                       "]: ";
  // Line breaks become spaces, so that one event stays one line.
  for (char c : message.substr(0, kEventLimit)) record.push_back(c == '\n' || c == '\r' ? ' ' : c);

  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    bool sent = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      // A stream log takes records ended by a NUL, as the C library sends them.
      const std::size_t length = record.size() + (type == SOCK_STREAM ? 1 : 0);
      sent = ::send(fd, record.c_str(), length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
    }
    // Read before close(), which may change errno. Only a socket of the other type earns the
    // second attempt.
    const bool wrong_type = !sent && errno == EPROTOTYPE;
    ::close(fd);
    if (!wrong_type) return;
  }
}

}  // namespace tarnwick::platform
