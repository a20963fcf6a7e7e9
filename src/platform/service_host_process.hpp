// What the process of an installed service needs of the system besides
// the manager's status channel: its control loop's wake-ups (the manager's
// stop, SIGTERM, or the service's own end), its output sent to its log, and
// the system log for failures nobody else would see.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/wake_event.hpp"

namespace tarnwick::platform {

// What ended a wait of the control loop.
enum class ServiceControl : std::uint8_t {
  Stop,         // the manager asked for a stop
  Terminate,    // SIGTERM
  Woken,        // wake() was called
  ManagerGone,  // the channel closed or failed
};

class ServiceControlWaiter {
 public:
  // Blocks SIGTERM in the calling thread, so in every thread it starts
  // afterwards, and takes it through a descriptor instead; errno on failure.
  static std::expected<ServiceControlWaiter, int> open();
  ServiceControlWaiter(ServiceControlWaiter&& other) noexcept;
  ServiceControlWaiter& operator=(ServiceControlWaiter&&) = delete;
  ServiceControlWaiter(const ServiceControlWaiter&) = delete;
  ServiceControlWaiter& operator=(const ServiceControlWaiter&) = delete;
  ~ServiceControlWaiter();

  // From any thread: ends the current or next wait with Woken.
  void wake();
  // Waits for a "stop" line on the channel `channel_fd`, SIGTERM or wake().
  ServiceControl wait(int channel_fd);

 private:
  ServiceControlWaiter(int signal_fd, WakeEvent wake) : signal_fd_(signal_fd), wake_(std::move(wake)) {}
  int signal_fd_ = -1;
  WakeEvent wake_;
  std::string pending_;
};

// Makes `fd` the process's standard output and standard error; 0 or errno.
int redirect_standard_streams(int fd);

// The system log's socket: TARNWICK_EVENT_LOG_SOCKET when set, else
// /dev/log.
std::string event_log_socket_path();
// Sends one record at priority LOG_ERR of facility LOG_USER, with the ident
// "tarnwick" and this process's id, to the system log; a log that cannot
// be reached is ignored.
void write_event_log_error(std::string_view message);

}  // namespace tarnwick::platform
