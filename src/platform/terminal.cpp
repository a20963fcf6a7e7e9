/*
 * Switches terminal echo off and guarantees its return on two paths: restore(), also run by the
 * destructor, and a signal handler. The saved mode and previous signal actions are globals because
 * a handler receives no object, which is why only one HiddenInput may be active.
 */
#include "platform/terminal.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick::platform {

namespace {

// What the handlers need, set before they are installed.
int g_fd = -1;
termios g_saved{};
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Entry i belongs to kSignals[i].
struct sigaction g_previous_actions[sizeof kSignals / sizeof kSignals[0]];

// The signal is blocked while its handler runs, so the raised one is delivered on return, under
// the previous action.
void restore_and_reraise(int signal) {
  // Async-signal-safe only: put the mode back, then let the signal do what
  // it did before.
  ::tcsetattr(g_fd, TCSANOW, &g_saved);
  for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    if (kSignals[i] == signal) ::sigaction(signal, &g_previous_actions[i], nullptr);
  }
  ::raise(signal);
}

}  // namespace

SysResult<HiddenInput> HiddenInput::begin(int fd) {
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) return std::unexpected(errno);
  g_fd = fd;
  g_saved = mode;
  struct sigaction on_signal {};
  on_signal.sa_handler = restore_and_reraise;
  ::sigemptyset(&on_signal.sa_mask);
  // Installed before echo goes off, leaving no moment when a signal could end the process with
  // echo lost.
  for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    ::sigaction(kSignals[i], nullptr, &g_previous_actions[i]);
    // A signal the process ignores stays ignored.
    if (g_previous_actions[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &on_signal, nullptr);
  }
  HiddenInput hidden;
  // Set before the mode changes, so that restore() below does its work if the change fails.
  hidden.active_ = true;
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  if (::tcsetattr(fd, TCSANOW, &mode) != 0) {
    const int e = errno;
    hidden.restore();
    return std::unexpected(e);
  }
  return hidden;
}

void HiddenInput::restore() {
  if (!active_) return;
  active_ = false;
  ::tcsetattr(g_fd, TCSANOW, &g_saved);
  for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    if (g_previous_actions[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &g_previous_actions[i], nullptr);
  }
}

SysResult<std::string> read_line(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A result without a line feed means that input ended; an empty line comes back as "\n".
    if (n == 0) return line;
    line.push_back(c);
    if (c == '\n') return line;
  }
}

}  // namespace tarnwick::platform
