/*
 * Drives the serve commands from the user's side of the elevation. Both functions build a service
 * request, work from its resolved pool directory and return the status to report. Install checks
 * the options, leaves the changes to the elevated operation and waits for the server to be ready.
 * Start, stop and restart are done here, on a verified service and under the operation lock, while
 * uninstall lets that lock go and runs elevated.
 */
#include "service/serve_commands.hpp"

#include "api/state_policy.hpp"
#include "platform/file.hpp"
#include "platform/private_files.hpp"
#include "platform/service_control.hpp"
#include "private_state/service_permissions.hpp"
#include "secure_serve/tls_config.hpp"
#include "service/elevated_operations.hpp"
#include "service/privileged_operation.hpp"
#include "service/service_identity.hpp"
#include "service/service_operations.hpp"

namespace tarnwick::service {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;
using core::path_text_lossy;

namespace fs = std::filesystem;
namespace right = platform::service_right;

namespace {

Error command_state_error(const fs::path& path, const platform::PrivateError& cause) {
  return Error(ErrorKind::Io)
      .with_message("failed to access service state")
      .with_path(path)
      .with_io_source(api::io_cause(cause));
}

}  // namespace

Result<Status> serve_install_command(const fs::path& pool_dir, const serve_config::ServeRunArgs& options, bool no_udp,
                                     bool no_udp_follow) {
  // Only install makes a missing pool directory; a new one then has to pass the same owner check
  // as an existing one.
  if (!platform::path_entry_exists(pool_dir)) {
    auto made = platform::create_private_dir_all(pool_dir, std::nullopt);
    if (!made) return fail(command_state_error(pool_dir, made.error()));
  }
  if (auto owned = private_state::verify_pool_dir_owner(pool_dir); !owned) {
    return fail(command_state_error(pool_dir, owned.error()));
  }
  auto request = build_service_request(pool_dir, "install", options, no_udp, no_udp_follow);
  if (!request) return fail(std::move(request.error()));
  const std::string canonical = path_text_lossy(request->pool_dir);
  auto existing = find_installed_service(canonical);
  if (!existing) return fail(std::move(existing.error()));
  std::optional<serve_config::ServeRunArgs> previous;
  if (*existing) previous = (*existing)->setup.run;
  // The merged result serves the checks alone: the request is built from the options as given, and
  // the elevated side merges them again. Doing it here first reports a bad option before the
  // elevated run starts.
  auto config = serve_config::merge_install_options(previous, options, no_udp, no_udp_follow,
                                                    secure_serve::check_tls_material);
  if (!config) return fail(std::move(config.error()));
  if (auto fixed = serve_config::require_fixed_listener_ports(*config); !fixed) return fail(std::move(fixed.error()));
  // The server's own words for a start that failed are in its log, after
  // what is there now.
  const std::uint64_t log_start = service_log_end(request->pool_dir);
  if (auto done = run_service_operation_elevated(*request); !done) {
    return fail(with_server_log_cause(std::move(done.error()), request->pool_dir, log_start));
  }
  // Read again because the elevated operation has just written the record; `existing` still holds
  // what was there before.
  auto installed = load_installed_service(canonical);
  if (!installed) return fail(std::move(installed.error()));
  if (auto ready = wait_installed_server_ready(installed->setup); !ready) {
    return fail(with_server_log_cause(std::move(ready.error()), request->pool_dir, log_start));
  }
  return installed_service_status(installed->setup);
}

Result<Status> serve_control_command(const fs::path& pool_dir, std::string_view action) {
  auto request = build_service_request(pool_dir, action, {}, false, false);
  if (!request) return fail(std::move(request.error()));
  const std::string canonical = path_text_lossy(request->pool_dir);
  auto found = find_installed_service(canonical);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail(no_installed_server_error());
  const Installed& installed = **found;
  auto policy = installed_state_policy(installed);
  if (!policy) return fail(std::move(policy.error()));
  const fs::path lock_path = service_lock_path(request->pool_dir);
  // For start, stop and restart this is held until the function returns, so the wait for readiness
  // is covered too and no install or uninstall comes in between.
  auto lock = take_operation_lock(lock_path, *policy);
  if (!lock) return fail(std::move(lock.error()));
  const Setup& setup = installed.setup;
  if (action != "uninstall") {
    auto service = open_verified_service(setup, right::kStart | right::kStop);
    if (!service) return fail(std::move(service.error()));
    // A restart passes both this test and the next one, which makes it a stop followed by a start;
    // if the stop fails, nothing is started.
    if (action == "stop" || action == "restart") {
      if (auto stopped = stop_service_and_wait(*service); !stopped) return fail(std::move(stopped.error()));
    }
    if (action == "start" || action == "restart") {
      // Taken after any stop, so that the last lines of the old server are not mistaken for the
      // reason the new one failed.
      const std::uint64_t log_start = service_log_end(request->pool_dir);
      if (auto started = start_installed_service(*service); !started) return fail(std::move(started.error()));
      if (auto ready = wait_installed_server_ready(setup); !ready) {
        return fail(with_server_log_cause(std::move(ready.error()), request->pool_dir, log_start));
      }
    }
    return installed_service_status(setup);
  }
  // The privileged operation takes the same lock itself.
  lock->release();
  // With the lock still held here, the elevated operation would fail as if another operation were
  // in progress.
  if (auto done = run_service_operation_elevated(*request); !done) return fail(std::move(done.error()));
  Status status;
  status.pool_dir = request->pool_dir;
  // The record is deleted by now, so the addresses come from the copy read at the beginning.
  status.local_url = "http://" + setup.run.bind.value_or("");
  status.remote_url = setup.run.server;
  status.state = "uninstalled";
  return status;
}

}  // namespace tarnwick::service
