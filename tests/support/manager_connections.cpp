/*
 * Keeps a number of connections to the service manager open from a child running under a given
 * uid, and lets the test ask about them. Two pipes link the sides: one carries single-byte
 * commands to the child, the other brings back one line per answer. The constructor starts the
 * child from a thread and returns only after the "ready" line. Answers carry no tag, so one must
 * be read before the next command is sent.
 */
#include "support/manager_connections.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/service_control.hpp"
#include "support/service_manager_fixture.hpp"

namespace tarnwick::testing {

namespace {

constexpr std::string_view kBusyAnswer = "code=170\n";

// Returns -1 with nothing left open on failure. A non-empty `partial` is sent straight after
// connecting.
int connect_to(const sockaddr_un& address, const std::string& partial) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      (!partial.empty() && ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL) < 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// What the manager did with a held connection, read without waiting.
char state_of(int fd, std::string& seen) {
  char buffer[64];
  // Reads all that has arrived. `seen` outlives the call because recv consumes the bytes, so a
  // connection answered earlier still reports 'B'. '.' means open with nothing received, 'x' ended
  // with nothing received, and '?' any other bytes.
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      seen.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && seen.empty()) return '.';
    if (seen.empty()) return 'x';
    return seen == kBusyAnswer ? 'B' : '?';
  }
}

// The child's loop: serves the test's commands ('s' states, 'n' reopened,
// 'q' quit) and, with `reopen`, replaces each connection the manager ends.
int hold(const sockaddr_un& address, std::size_t count, bool reopen, const std::string& partial, int command,
         int reply) {
  std::vector<int> fds;
  for (std::size_t i = 0; i < count; ++i) {
    fds.push_back(connect_to(address, partial));
    if (fds.back() < 0) return 1;
  }
  if (!write_line(reply, "ready")) return 2;
  std::vector<std::string> seen(count);
  std::size_t reopened = 0;
  for (;;) {
    // Slot 0 is the command pipe and slot i + 1 belongs to fds[i]. The list is rebuilt each round
    // because reconnecting changes the descriptors.
    std::vector<pollfd> waits{{command, POLLIN, 0}};
    // Without `reopen` the connections stay out of the poll: an ended one would remain readable
    // and keep the loop spinning.
    if (reopen) {
      for (int fd : fds) waits.push_back({fd, POLLIN, 0});
    }
    // After EINTR the revents are still zero, so the rest of the round does nothing.
    if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) return 3;
    for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
      if (waits[i + 1].fd < 0 || waits[i + 1].revents == 0) continue;
      ::close(fds[i]);
      // Any event replaces the connection, even mere bytes. A failed attempt leaves -1, which poll
      // skips, so that slot is not tried again, though the attempt is counted.
      fds[i] = connect_to(address, partial);
      ++reopened;
    }
    if (waits[0].revents == 0) continue;
    char what = 'q';
    // A closed command pipe ends the loop just as 'q' does.
    if (::read(command, &what, 1) != 1 || what == 'q') break;
    std::string answer;
    if (what == 's') {
      for (std::size_t i = 0; i < count; ++i) answer.push_back(state_of(fds[i], seen[i]));
    } else {
      answer = std::to_string(reopened);
    }
    if (!write_line(reply, answer)) return 4;
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return 0;
}

}  // namespace

ManagerConnections::ManagerConnections(uid_t uid, std::size_t count, bool reopen, std::string partial) {
  auto path = platform::service_manager_socket_path();
  if (!path) throw std::runtime_error("no service manager socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(address.sun_path, path->c_str(), sizeof(address.sun_path) - 1);
  int commands[2];
  int replies[2];
  if (::pipe2(commands, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(replies, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  command_ = commands[1];
  reply_ = replies[0];
  const int command = commands[0];
  const int reply = replies[1];
  // Captured by value because the thread outlives the constructor's locals. Its closing of both
  // child ends after run_as_account lets a waiting ask see the end of the pipe if the child failed
  // early.
  child_ = std::thread([=] {
    (void)run_as_account(uid, [&] {
      // Only its own ends stay open in the child: copies of the test's
      // descriptors (another holder's pipes, an in-process manager's
      // sockets) would outlive their closing there.
      const int low = std::min(command, reply);
      const int high = std::max(command, reply);
      // The checks avoid reversed ranges. With ends 3 and 6, nothing lies below, 4 to 5 are closed
      // here and then everything from 7 up.
      if (low > 3) ::close_range(3, static_cast<unsigned>(low - 1), 0);
      if (high > low + 1) ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
      ::close_range(static_cast<unsigned>(high + 1), ~0U, 0);
      return hold(address, count, reopen, partial, command, reply);
    });
    ::close(command);
    ::close(reply);
  });
  // Zero sends no command and just reads the first line. On failure end must be called here, since
  // the destructor does not run for a constructor that throws.
  if (ask(0) != "ready") {
    end();
    throw std::runtime_error("the connections to the service manager were not made");
  }
}

ManagerConnections::~ManagerConnections() { end(); }

void ManagerConnections::end() {
  const char quit = 'q';
  (void)!::write(command_, &quit, 1);
  ::close(command_);
  // The reply pipe stays open until the child has finished, so its last answer still has a reader.
  child_.join();
  ::close(reply_);
}

std::string ManagerConnections::ask(char command) {
  if (command != 0 && ::write(command_, &command, 1) != 1) return {};
  std::string line;
  char c = 0;
  while (::read(reply_, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string ManagerConnections::states() { return ask('s'); }

// An empty answer, as from a lost child, makes stoul throw.
std::size_t ManagerConnections::reopened() { return std::stoul(ask('n')); }

}  // namespace tarnwick::testing
