/*
 * Observes a process through /proc and talks to it over plain TCP. quiet_within compares
 * successive cpu_ticks readings to tell when the process has calmed down. connect_loopback hands
 * back an open descriptor that the caller must close, and send_all writes to such a descriptor.
 */
#include "support/load_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarnwick::testing {

std::uint64_t rss_anon_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Dropping the 8 characters of the label leaves padding, number and unit; stoull skips the
    // padding and stops at the unit.
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8));
  }
  return 0;
}

std::uint64_t cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or ')', so counting starts after the
  // last ')', at field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

bool quiet_within(pid_t pid, std::chrono::steady_clock::duration limit) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + limit;
  // A tenth of a second of ticks per 200 ms window is half a core: at 100 ticks per second, 9 pass
  // as quiet and 10 do not.
  const auto per_window = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)) / 10;
  std::uint64_t before = cpu_ticks(pid);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    const std::uint64_t now = cpu_ticks(pid);
    if (now - before < per_window) return true;
    before = now;
  }
  return false;
}

int connect_loopback(const std::string& address, int receive_buffer) {
  const auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  // Set before connect, because the TCP window scale is settled during the handshake.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect");
  }
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  // A short send counts as failure, and MSG_NOSIGNAL makes a closed peer an error instead of a
  // SIGPIPE.
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot send");
  }
}

}  // namespace tarnwick::testing
