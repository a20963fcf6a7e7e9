// The service manager: the database of services, the Unix socket through
// which accounts ask for what their rights on a service allow, and the
// services' processes, each started as its own account with a status
// channel, watched through a pidfd and restarted by its failure actions.
// One loop on one thread does all of it; `wake` and `request_shutdown` may
// be called from any thread or a signal handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.hpp"
#include "platform/wake_event.hpp"
#include "service_manager/service_database.hpp"

namespace tarnwick::service_manager {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_ms() = 0;
};

class MonotonicClock final : public Clock {
 public:
  std::int64_t now_ms() override;
};

struct ManagerConfig {
  std::filesystem::path socket_path;
  std::filesystem::path state_dir;
  // "NAME=value" entries every service's environment gets besides its
  // channel, so that a service finds the same manager and folders.
  std::vector<std::string> service_environment;
};

// Restart delays of the failure actions, and the time without failure after
// which their count starts again.
inline constexpr std::int64_t kRestartDelaysMs[] = {2000, 5000, 10000};
inline constexpr std::int64_t kFailureResetMs = 60000;

class ServiceManager {
 public:
  // Takes the database's lock, loads it and binds the socket; nothing is
  // started yet.
  static std::expected<std::unique_ptr<ServiceManager>, std::string> open(ManagerConfig config, Clock& clock);
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;
  ~ServiceManager();

  // Starts the automatic services, then serves until `request_shutdown`;
  // every service still running is then stopped (killed after 10 s).
  void run();
  void wake();
  void request_shutdown();

 private:
  struct Runtime {
    std::uint32_t state = 1;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_exit_code = 0;
    int pid = 0;
    platform::File pidfd;
    platform::File channel;
    std::string channel_buffer;
    bool reported_stopped = false;
    bool stop_sent = false;
    bool marked_for_delete = false;
    int failures = 0;
    std::int64_t last_failure_ms = 0;
    std::optional<std::int64_t> restart_due_ms;
  };
  struct Service {
    ServiceRecord record;
    Runtime run;
  };
  struct Connection {
    platform::File socket;
    std::uint32_t uid = 0;
    std::string buffer;
    std::int64_t opened_ms = 0;
    // Root's or a service owner's, as it was when accepted.
    bool privileged = false;
  };

  ServiceManager(ManagerConfig config, Clock& clock) : config_(std::move(config)), clock_(clock) {}

  std::string handle_request(const std::string& line, std::uint32_t uid);
  bool owns_a_service(std::uint32_t uid) const;
  // Takes the connection, or answers it busy and closes it.
  void admit(platform::File socket, std::uint32_t uid);
  // When the connection is closed unless its request has come.
  static std::int64_t connection_deadline(const Connection& connection);
  std::uint32_t rights_of(const Service& service, std::uint32_t uid) const;
  int start(Service& service);
  void read_channel(Service& service);
  void on_exit(const std::string& name);
  void note_failure(Service& service);
  int save();
  void stop_all();

  ManagerConfig config_;
  Clock& clock_;
  platform::File lock_;
  platform::File listen_;
  platform::WakeEvent wake_;
  std::atomic<bool> shutdown_{false};
  std::map<std::string, Service> services_;
  std::vector<Connection> connections_;
};

// Runs a manager at the places the environment names, on `clock`, until
// SIGTERM or SIGINT: "ready" on standard output once it takes requests, a
// failure on standard error after `program`'s name. `opened` sees the
// manager before it takes requests. Gives the exit status.
int run_at_environment_places(const char* program, Clock& clock, void (*opened)(ServiceManager&) = nullptr);

}  // namespace tarnwick::service_manager
