/*
 * Asks the service manager about installed services and turns its error codes into errors for the
 * commands. A caller gets a ServiceHandle from open_installed_service or open_verified_service and
 * passes it to the query, start type, start and stop functions, which send its name with each
 * call; the handle keeps no connection and no descriptor. Stopping brings two sources together:
 * the state the manager reports and an exit watch on the process itself.
 */
#include "service/service_operations.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <vector>

#include "core/pool.hpp"
#include "platform/file.hpp"
#include "platform/system_account.hpp"
#include "service/installed_records.hpp"
#include "service/service_identity.hpp"

namespace tarnwick::service {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;

namespace code = platform::service_code;
namespace right = platform::service_right;
namespace state = platform::service_state;

namespace {

constexpr auto kStopDeadline = std::chrono::seconds(30);
constexpr auto kPollStep = std::chrono::milliseconds(100);

std::string lower_ascii(std::string text) {
  // std::tolower is undefined for negative values other than EOF, which a plain char above 127 can
  // be; hence the cast first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Holds the exit watch of the process last given to watch(). If that watch did not open, the File
// stays empty and its descriptor is below 0.
class ExitWatch {
 public:
  ExitWatch() = default;
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  void reset() { watch_.close(); }
  void watch(std::uint32_t pid) {
    // Dropped first, so that a failed open does not leave the descriptor of an earlier process in
    // place.
    reset();
    if (auto fd = platform::open_process_exit_watch(static_cast<pid_t>(pid))) watch_ = platform::File(*fd);
  }
  int fd() const { return watch_.fd(); }

 private:
  platform::File watch_;
};

}  // namespace

core::Status open_service_manager() {
  if (auto connected = platform::connect_service_manager(); !connected) {
    Error error = service_os_error("failed to open the service manager", connected.error())
                      .with_path(platform::service_manager_socket_named());
    // A busy manager runs: its error keeps the hint to try again.
    if (connected.error().code == code::kBusy) return fail(std::move(error));
    return fail(std::move(error).with_hint(kStartManagerHint));
  }
  return {};
}

Result<std::optional<ServiceHandle>> open_installed_service(std::string_view canonical_pool_dir, std::uint32_t access,
                                                            bool accept_deleting) {
  // Asked first, so that a manager that does not run is reported with the hint to start it and not
  // as a service that failed to open.
  if (auto manager = open_service_manager(); !manager) return fail(std::move(manager.error()));
  ServiceHandle handle{service_name(canonical_pool_dir), access};
  auto opened = platform::open_service(handle.name, access);
  if (opened) return std::optional<ServiceHandle>(std::move(handle));
  if (opened.error().code == code::kDoesNotExist) return std::optional<ServiceHandle>();
  if (opened.error().code == code::kMarkedForDelete && accept_deleting) return std::optional<ServiceHandle>();
  return fail(service_os_error("failed to open installed service", opened.error()));
}

Result<platform::ServiceStatusRecord> query_service_status(const ServiceHandle& service) {
  auto status = platform::query_service(service.name);
  if (!status) return fail(service_os_error("failed to query service", status.error()));
  return *status;
}

Result<ServiceHandle> open_verified_service(const Setup& setup, std::uint32_t extra_access) {
  const std::string canonical = core::path_text_lossy(setup.pool_dir);
  // The query rights are added here because the configuration is read below, whatever the caller
  // asked for.
  auto opened = open_installed_service(canonical, extra_access | right::kQueryStatus | right::kQueryConfig, false);
  if (!opened) return fail(std::move(opened.error()));
  // With accept_deleting false an empty result can only mean that no such service exists; one
  // marked for deletion came back as an error above.
  if (!*opened) return fail(ErrorKind::Usage, "the installed service is missing");
  auto config = platform::query_service_config((*opened)->name);
  if (!config) return fail(service_os_error("failed to inspect service configuration", config.error()));
  auto expected = service_binary_path(setup);
  if (!expected) return fail(std::move(expected.error()));
  // The command line must match to the byte what service_binary_path builds for this Setup now;
  // only the account is compared without regard to case.
  if (config->service_type != platform::kServiceOwnProcess || config->command_line != *expected ||
      lower_ascii(config->account) != lower_ascii(service_account_name(canonical))) {
    return fail(ErrorKind::Usage, "service configuration does not match this installation");
  }
  return std::move(**opened);
}

Result<std::uint32_t> service_start_type(const ServiceHandle& service) {
  auto config = platform::query_service_config(service.name);
  if (!config) return fail(service_os_error("failed to inspect service startup", config.error()));
  return config->start_type;
}

core::Status set_service_start_type(const ServiceHandle& service, std::uint32_t start_type) {
  if (auto changed = platform::change_service_start_type(service.name, start_type); !changed) {
    return fail(service_os_error("failed to enable boot startup", changed.error()));
  }
  return {};
}

Result<std::string> account_sid_string(const std::string& account) {
  auto uid = platform::account_uid(account);
  if (!uid) {
    return fail(Error(ErrorKind::Io).with_message("failed to resolve service account").with_io_source(uid.error()));
  }
  return std::to_string(*uid);
}

core::Status start_installed_service(const ServiceHandle& service) {
  auto started = platform::start_service(service.name);
  if (started || started.error().code == code::kAlreadyRunning) return {};
  return fail(service_os_error("failed to start service", started.error()));
}

// Each round reads the state, watches a new process, asks for the stop if it is still due, then
// tests the deadline and sleeps.
core::Status stop_service_and_wait(const ServiceHandle& service) {
  const auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
  std::uint32_t remembered = 0;
  ExitWatch process;
  bool accepted = false;
  for (;;) {
    auto status = query_service_status(service);
    if (!status) return fail(std::move(status.error()));
    // The watch must begin while the process is still there: once it is gone the manager reports
    // pid 0. A different pid means a newer process, whose watch replaces the old one.
    if (status->process_id != 0 && status->process_id != remembered) {
      remembered = status->process_id;
      process.watch(remembered);
    }
    const std::uint32_t current = status->current_state;
    if (current == state::kStopped) {
      // With no watch to wait on, the reported state alone ends the wait.
      if (process.fd() < 0) return {};
      // The process gets what is left of the same 30 s: a stop seen after 29 s leaves it about
      // 1000 ms. Past the deadline the value is held at 0 and never goes negative.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (platform::wait_process_exit(process.fd(), static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 1) {
        return {};
      }
      return fail(ErrorKind::Usage, "service process has not exited; update files remain intact");
    }
    // In a pending state the manager refuses a stop, so the loop polls until the state changes.
    // Once a stop is accepted it is not sent again.
    if (current != state::kStartPending && current != state::kStopPending && !accepted) {
      auto stopped = platform::stop_service(service.name);
      if (stopped) {
        accepted = true;
        // The answer may name a process started after the status above was read.
        if (stopped->process_id != 0 && stopped->process_id != remembered) {
          remembered = stopped->process_id;
          process.watch(remembered);
        }
      } else if (stopped.error().code != code::kCannotAcceptControl && stopped.error().code != code::kNotActive) {
        return fail(service_os_error("failed to request service shutdown", stopped.error()));
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(ErrorKind::Usage, "service did not stop; update files remain intact");
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

}  // namespace tarnwick::service
