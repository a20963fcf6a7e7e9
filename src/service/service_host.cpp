#include "service/service_host.hpp"

#include <fcntl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api/state_policy.hpp"
#include "core/pool.hpp"
#include "platform/file.hpp"
#include "platform/private_files.hpp"
#include "platform/service_control.hpp"
#include "platform/service_host_process.hpp"
#include "private_state/service_permissions.hpp"
#include "serve_entry/serve_entry.hpp"
#include "serve_entry/serve_main.hpp"
#include "serve_registry/registry.hpp"
#include "service/installed_lookup.hpp"
#include "service/installed_records.hpp"
#include "service/service_identity.hpp"

namespace tarnwick::service {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;

namespace fs = std::filesystem;
namespace state = platform::service_state;

namespace {

constexpr const char* kNotThisService = "service process does not match installed account";

// What the control loop, the service's main routine and the status
// reports share.
struct ServiceHost {
  std::mutex mutex;  // the record, the channel's reports
  std::optional<Installed> record;
  platform::ServiceStatusChannel* channel = nullptr;
  std::atomic<bool> stop_requested{false};
};

ServiceHost& host() {
  static ServiceHost state;
  return state;
}

void report_status(std::uint32_t current, std::uint32_t exit_code = 0, std::uint32_t service_code = 0) {
  ServiceHost& h = host();
  std::lock_guard lock(h.mutex);
  // A manager that no longer listens learns the outcome from the exit.
  if (h.channel) (void)h.channel->report(current, exit_code, service_code);
}

// The stop or shutdown control.
void service_control_handler() {
  report_status(state::kStopPending);
  host().stop_requested.store(true);
  serve_entry::request_service_stop();
}

std::string report_line(const Error& error) {
  std::string line = error.display();
  for (const auto& cause : error.cause_texts()) line += ": " + cause;
  return line;
}

Error service_host_initialized_error() {
  return Error(ErrorKind::Usage).with_message("service host already initialized");
}

// Stores the verified record for the service's main routine, once per
// process; it also makes this process's server register in the service's
// own registry.
core::Status init_service_host_options(const Installed& installed) {
  ServiceHost& h = host();
  std::lock_guard lock(h.mutex);
  if (h.record || !serve_registry::set_service_host_registry_dir(service_registry_dir(installed.setup.pool_dir))) {
    return fail(service_host_initialized_error());
  }
  h.record = installed;
  return {};
}

// Records a failure where an administrator finds it: its one-line display
// and every cause, as one line appended to the log when one is open (`log`
// a descriptor); otherwise, or when that write fails, to the system log.
void report_service_error(const Error& error, std::optional<int> log) {
  const std::string line = report_line(error);
  if (log && platform::write_all(*log, line, "\n") == 0) return;
  platform::write_event_log_error(log ? error.display() : line);
}

// Steps 1 to 7 of the hidden mode: the record this process may run.
Result<Installed> verified_host_record(const std::optional<std::string>& setup_argument) {
  if (!setup_argument) return fail(ErrorKind::Usage, "missing service setup");
  const fs::path given(*setup_argument);
  auto bytes = private_state::verify_installed_state(given);
  if (!bytes) {
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to access service state")
                    .with_path(given)
                    .with_io_source(api::io_cause(bytes.error())));
  }
  auto installed = parse_installed(*bytes);
  if (!installed) {
    return fail(Error(ErrorKind::Usage).with_message("invalid service setup").with_json_source(installed.error()));
  }
  auto me = current_user_sid_string();
  if (!me) return fail(std::move(me.error()));
  if (*me != installed->service_sid) return fail(ErrorKind::Usage, kNotThisService);
  const std::string pool_dir = core::path_text_lossy(installed->setup.pool_dir);
  auto expected = installed_setup_path(pool_dir);
  if (!expected) return fail(std::move(expected.error()));
  if (*expected != given) return fail(ErrorKind::Usage, kNotThisService);
  auto loaded = load_installed_service(pool_dir);
  if (!loaded) return fail(std::move(loaded.error()));
  if (auto stored = init_service_host_options(*loaded); !stored) return fail(std::move(stored.error()));
  return std::move(*loaded);
}

// Steps 3 to 8 of the main routine; `log` is set once the log is open.
core::Status run_hosted_server(const Installed& record, std::optional<platform::File>& log) {
  auto policy = installed_state_policy(record);
  if (!policy) return fail(std::move(policy.error()));
  const fs::path log_path = service_log_path(record.setup.pool_dir);
  auto checked = platform::open_private_path(log_path, platform::PrivateOpen::OpenAlways, *policy);
  if (!checked) {
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to access service state")
                    .with_path(log_path)
                    .with_io_source(api::io_cause(checked.error())));
  }
  // Appending through the checked file: every write lands at the end,
  // after whatever earlier runs left.
  auto appending = platform::reopen_fd(checked->fd(), O_WRONLY | O_APPEND);
  if (!appending) {
    return fail(
        Error(ErrorKind::Io).with_message("failed to append service log").with_path(log_path).with_io_source(appending.error()));
  }
  if (int rc = platform::redirect_standard_streams(appending->fd()); rc != 0) {
    return fail(Error(ErrorKind::Io).with_message("failed to append service log").with_path(log_path).with_io_source(rc));
  }
  log = std::move(*appending);
  report_status(state::kRunning);
  return serve_entry::run_secure_serve(record.setup.pool_dir, record.setup.run);
}

void service_main() {
  std::optional<Installed> record;
  {
    ServiceHost& h = host();
    std::lock_guard lock(h.mutex);
    record = h.record;
  }
  if (!record) return;
  std::optional<platform::File> log;
  auto served = run_hosted_server(*record, log);
  if (!served) report_service_error(served.error(), log ? std::optional<int>(log->fd()) : std::nullopt);
  if (served || host().stop_requested.load()) {
    report_status(state::kStopped);
  } else {
    report_status(state::kStopped, platform::service_code::kServiceSpecificError, 1);
  }
}

// Connects to the manager and runs the main routine on its own thread,
// taking controls on this one until the routine has returned.
core::Status dispatch_service() {
  auto waiter = platform::ServiceControlWaiter::open();
  if (!waiter) {
    return fail(service_os_error("failed to connect service host to the service manager",
                                 platform::ServiceFailure{0, waiter.error()}));
  }
  auto channel = platform::ServiceStatusChannel::connect();
  if (!channel) {
    return fail(service_os_error("failed to connect service host to the service manager",
                                 platform::ServiceFailure{0, channel.error()}));
  }
  {
    std::lock_guard lock(host().mutex);
    host().channel = &*channel;
  }
  std::thread routine([&] {
    service_main();
    waiter->wake();
  });
  int channel_fd = channel->fd();
  for (;;) {
    const auto control = waiter->wait(channel_fd);
    if (control == platform::ServiceControl::Woken) break;
    // A manager gone away can stop nothing any more: the service stops.
    if (control == platform::ServiceControl::ManagerGone) channel_fd = -1;
    service_control_handler();
  }
  routine.join();
  std::lock_guard lock(host().mutex);
  host().channel = nullptr;
  return {};
}

}  // namespace

int run_service_host(const std::optional<std::string>& setup_argument) {
  auto record = verified_host_record(setup_argument);
  core::Status outcome = record ? dispatch_service() : core::Status(std::unexpected(std::move(record.error())));
  if (outcome) return 0;
  report_service_error(outcome.error(), std::nullopt);
  return 1;
}

}  // namespace tarnwick::service
