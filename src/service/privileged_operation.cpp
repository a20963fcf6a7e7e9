/*
 * Carries out an approved install or uninstall of a pool directory's service with administrator
 * rights. run_privileged_service_operation checks who is asking and which directory is meant,
 * looks up the installation record, takes the operation lock and hands over to install or
 * uninstall with the lock still held. install checks the options, the program and any leftovers,
 * then fills a TransactionInput for run_install_transaction; uninstall takes back access, service,
 * account and files in an order that lets a failed run be repeated. The lock is tried without
 * waiting, so the later of two operations fails at once.
 */
#include "service/privileged_operation.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>

#include "api/state_policy.hpp"
#include "core/pool.hpp"
#include "platform/elevation.hpp"
#include "platform/file.hpp"
#include "platform/private_files.hpp"
#include "platform/service_control.hpp"
#include "platform/system_account.hpp"
#include "private_state/service_permissions.hpp"
#include "secure_serve/tls_config.hpp"
#include "server_state/server_state.hpp"
#include "service/elevated_operations.hpp"
#include "service/install_transaction.hpp"
#include "service/installed_lookup.hpp"
#include "service/service_access.hpp"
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

constexpr const char* kOperationInProgress = "another service operation is in progress";

// take_pool_operation_lock compares this message text to decide on its second attempt, so the two
// must change together.
Error operation_state_error(const fs::path& path, std::shared_ptr<const core::IoCause> cause) {
  return Error(ErrorKind::Io).with_message("failed to access service state").with_path(path).with_io_source(std::move(cause));
}

// Removes `path` when it is there: 0, or errno.
int remove_operation_file(const fs::path& path) {
  int rc = platform::remove_file(path);
  return rc == ENOENT ? 0 : rc;
}

// Works from the record and stops at the first failure. The service is stopped before its access
// is taken back, and the record goes after the other files, because a repeated uninstall needs it
// to find the installation.
core::Status uninstall(const Installed& installed, const fs::path& pool_dir) {
  const Setup& setup = installed.setup;
  const std::string canonical = path_text_lossy(pool_dir);
  auto probe = open_installed_service(canonical, right::kAll, true);
  if (!probe) return fail(std::move(probe.error()));
  std::optional<ServiceHandle> service;
  // An earlier uninstall may already have deleted the service and failed later on. `service` then
  // stays empty, and both the stop and the delete are skipped.
  if (*probe) {
    auto verified = open_verified_service(setup, right::kAll);
    if (!verified) return fail(std::move(verified.error()));
    service = std::move(*verified);
    if (auto stopped = stop_service_and_wait(*service); !stopped) return stopped;
  }
  auto policy = installed_state_policy(installed);
  if (!policy) return fail(std::move(policy.error()));
  if (auto revoked = set_pool_file_access(installed, false); !revoked) return revoked;
  if (auto reclaimed = reclaim_state_tree(pool_dir / api::kStateDirName, *policy); !reclaimed) return reclaimed;
  if (auto revoked = revoke_ancestor_traversal(installed); !revoked) return revoked;
  if (service) {
    if (auto deleted = platform::delete_service(service->name); !deleted) {
      return fail(service_os_error("failed to remove service", deleted.error()));
    }
  }
  if (auto removed = remove_service_account(setup.account); !removed) return removed;
  auto dir = service_dir(canonical);
  if (!dir) return fail(std::move(dir.error()));
  // A file already gone counts as removed, so a retry passes over what the last run finished.
  // `setup.json` is not in the list: without it the next `serve uninstall` would find no
  // installation, and the files still here would stay.
  for (const char* name : {kInstalledProgramName.data(), "tarnwick.new", "tarnwick.previous", "setup.previous.json",
                           "identity.previous.json", "setup.new.json", kRecoveryMarkerName.data()}) {
    const fs::path file = *dir / name;
    if (int rc = remove_operation_file(file); rc != 0) {
      return fail(Error(ErrorKind::Io)
                      .with_message("service stopped; executable cleanup remains")
                      .with_path(file)
                      .with_io_source(rc)
                      .with_hint("Retry `serve uninstall` to finish cleanup."));
    }
  }
  if (int rc = platform::remove_file(*dir / "setup.json"); rc != 0) {
    return fail(Error(ErrorKind::Io)
                    .with_message("service stopped; setup cleanup remains")
                    .with_path(pool_dir)
                    .with_io_source(rc));
  }
  std::error_code ec;
  // fs::remove returns false without an error code when nothing was there, which is reported as
  // ENOENT. A directory that still holds some other file is not removed and gives its own code.
  // The hint asks for work by hand because the record is gone by now and a second uninstall would
  // be refused.
  if (!fs::remove(*dir, ec) || ec) {
    return fail(Error(ErrorKind::Io)
                    .with_message("service stopped; installation directory cleanup remains")
                    .with_path(*dir)
                    .with_io_source(ec ? ec.value() : ENOENT)
                    .with_hint("In an administrator terminal, inspect and remove the empty directory " + dir->string() +
                               " before reinstalling."));
  }
  return {};
}

// Puts its checks ahead of run_install_transaction, so that a refused request has touched at most
// the installation root and its parent directory.
core::Status install(const Request& request, const std::optional<Installed>& existing, const fs::path& pool_dir) {
  const std::string canonical = path_text_lossy(pool_dir);
  // An update needs the service as well as the record. A record alone is what an uninstall leaves
  // when it fails after deleting the service, so the user is sent to finish that first.
  if (existing) {
    auto probe = open_installed_service(canonical, right::kQueryConfig, false);
    if (!probe) return fail(std::move(probe.error()));
    if (!*probe) {
      return fail(Error(ErrorKind::Usage)
                      .with_message("the installed service is missing")
                      .with_hint("Run `serve uninstall` to finish cleanup, then reinstall."));
    }
  }
  std::optional<serve_config::ServeRunArgs> previous;
  if (existing) previous = existing->setup.run;
  // Declared outside the block so that the result outlives `as_owner`; the starting error is
  // overwritten by the merge.
  Result<serve_config::ServeConfig> config = fail(ErrorKind::Internal, "options not read");
  {
    // The files the options name are read as the approving account would
    // read them, never with root's rights.
    platform::ActingAsAccount as_owner;
    if (!as_owner.ok()) {
      return fail(Error(ErrorKind::Io).with_message("failed to act for the approving account").with_io_source(as_owner.error()));
    }
    config = serve_config::merge_install_options(previous, request.options, request.no_udp, request.no_udp_follow,
                                                 secure_serve::check_tls_material);
  }
  if (!config) return fail(std::move(config.error()));
  if (auto fixed = serve_config::require_fixed_listener_ports(*config); !fixed) return fixed;
  if (!existing) {
    auto servers = list_servers_and_setups();
    if (!servers) return fail(std::move(servers.error()));
    for (const auto& server : *servers) {
      if (server.pool_dir == pool_dir) {
        return fail(Error(ErrorKind::Usage)
                        .with_message("a foreground server already owns this pool directory")
                        .with_hint("Stop that server with Ctrl+C, then retry `serve install`."));
      }
    }
  }
  // The requested source is resolved before the comparison below, so a link to the running program
  // is accepted. The comparison is by path: another copy with the same bytes is refused.
  auto candidate = platform::real_path(request.source);
  if (!candidate) {
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to inspect candidate executable")
                    .with_path(request.source)
                    .with_io_source(candidate.error()));
  }
  auto running = platform::running_program_path();
  if (!running) {
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to locate installer")
                    .with_path(*candidate)
                    .with_io_source(running.error()));
  }
  if (*candidate != *running) return fail(ErrorKind::Usage, "candidate must be the approved installer executable");
  auto root = service_root_dir();
  if (!root) return fail(std::move(root.error()));
  // The parent comes first because ensure_installation_directory makes one level only. No owner or
  // account is given, since neither directory belongs to a single pool.
  for (const fs::path& dir : {root->parent_path(), *root}) {
    if (auto ensured = ensure_installation_directory(dir, std::nullopt, std::nullopt); !ensured) return ensured;
  }
  auto dir = service_dir(canonical);
  if (!dir) return fail(std::move(dir.error()));
  TransactionInput input;
  input.service_dir = *dir;
  input.existing = existing;
  input.request = &request;
  input.pool_dir = pool_dir;
  input.setup.pool_dir = pool_dir;
  input.setup.program = *dir / std::string(kInstalledProgramName);
  input.setup.account = service_account_name(canonical);
  input.setup.home = request.home;
  input.setup.run = serve_config::to_run_args(*config);
  // Any one of these four is a sign that an earlier update did not clean up, and it is refused
  // before a new transaction begins.
  for (const fs::path& leftover : {input.previous_program(), input.previous_setup(), input.previous_identity(),
                                   *dir / std::string(kRecoveryMarkerName)}) {
    if (platform::path_entry_exists(leftover)) {
      return fail(Error(ErrorKind::Usage)
                      .with_message("a previous service update needs recovery")
                      .with_path(*dir)
                      .with_hint(kRecoveryHint));
    }
  }
  return run_install_transaction(input);
}

}  // namespace

// The check covers a lock that was default-made, moved from or released and has no open file to
// unlock.
OperationLock::~OperationLock() {
  if (file_.valid()) platform::unlock(file_.fd());
}

Result<OperationLock> take_operation_lock(const fs::path& lock_path,
                                          const std::optional<platform::PrivateStatePolicy>& policy) {
  auto file = platform::open_private_path(lock_path, platform::PrivateOpen::OpenAlways, policy);
  if (!file) return fail(operation_state_error(lock_path, api::io_cause(file.error())));
  // Any errno from the attempt is reported as an operation in progress, with the errno kept as the
  // cause. run_privileged_service_operation looks for this very message.
  if (int rc = platform::try_lock_exclusive(file->fd()); rc != 0) {
    return fail(Error(ErrorKind::Io)
                    .with_message(kOperationInProgress)
                    .with_path(lock_path)
                    .with_io_source(rc));
  }
  return OperationLock(std::move(*file));
}

namespace {

// The operation lock of a pool directory, under its installation's policy.
// Without an installation, a first install in progress may already have
// shared the state with its new account: the lock is then that form.
Result<OperationLock> take_pool_operation_lock(const fs::path& pool_dir, const std::optional<Installed>& existing) {
  const fs::path lock_path = service_lock_path(pool_dir);
  if (existing) {
    auto policy = installed_state_policy(*existing);
    if (!policy) return fail(std::move(policy.error()));
    return take_operation_lock(lock_path, *policy);
  }
  auto lock = take_operation_lock(lock_path, std::nullopt);
  // Only a failure to open the file as private leads to the second attempt. A lock that is taken
  // is returned as it is, since opening it under another policy would not free it.
  if (lock || lock.error().message() != std::optional<std::string>("failed to access service state")) return lock;
  auto account = platform::account_uid(service_account_name(path_text_lossy(pool_dir)));
  // Without the account no install can have shared the state with it, so the first error stands.
  if (!account) return lock;
  return take_operation_lock(lock_path, platform::PrivateStatePolicy{platform::current_user_id(), *account});
}

}  // namespace

// Checks the request itself instead of relying on the process that built it. `lock` lives to the
// end of this function, so it covers the whole install or uninstall.
core::Status run_privileged_service_operation(const Request& request) {
  auto me = current_user_sid_string();
  if (!me) return fail(std::move(me.error()));
  if (*me != request.owner) return fail(ErrorKind::Usage, "approve service installation as the pool-owning account");
  auto canonical = platform::real_path(request.pool_dir);
  if (!canonical) {
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to resolve pool directory")
                    .with_path(request.pool_dir)
                    .with_io_source(canonical.error()));
  }
  // A path that resolves elsewhere is refused, not replaced: the lock, the service and its account
  // name are all derived from this path. A request for /pools/current, a link to /pools/a, fails
  // here.
  if (*canonical != request.pool_dir) return fail(ErrorKind::Usage, "service request must use a canonical pool directory");
  const fs::path pool_dir = *canonical;
  if (auto owned = private_state::verify_pool_dir_owner(pool_dir); !owned) {
    return fail(operation_state_error(pool_dir, api::io_cause(owned.error())));
  }
  if (!platform::is_administrator()) {
    return fail(ErrorKind::Usage, "approve service installation as the pool-owning administrator");
  }
  const std::string canonical_text = path_text_lossy(pool_dir);
  auto existing = find_installed_service(canonical_text);
  if (!existing) return fail(std::move(existing.error()));
  // Comes before the state directory is made, so that an unknown action leaves nothing behind.
  if (request.action != "install" && request.action != "uninstall") {
    return fail(ErrorKind::Usage, "unknown service installation operation");
  }
  if (!*existing) {
    auto state = server_state::create_server_state_dir(pool_dir / api::kStateDirName);
    if (!state) {
      // A first install under way may have shared the state directory with
      // its new account before its record exists: its lock, which it made,
      // tells. Nothing is made in a directory that failed the check.
      if (platform::path_entry_exists(service_lock_path(pool_dir))) {
        auto busy = take_pool_operation_lock(pool_dir, *existing);
        // Only the in-progress message replaces the first error; any other outcome of the attempt
        // falls through to the state directory's own error.
        if (!busy && busy.error().message() == std::optional<std::string>(kOperationInProgress)) {
          return fail(std::move(busy.error()));
        }
      }
      return fail(std::move(state.error()));
    }
  }
  // The lock comes before the checks of what an install in progress
  // writes, so that a second install finds the first one's lock, not its
  // half-made service.
  auto lock = take_pool_operation_lock(pool_dir, *existing);
  if (!lock) return fail(std::move(lock.error()));
  // Another install may have finished between the first lookup and the lock, so an empty answer is
  // asked for again now that the lock is held. If a record turns up, `install` treats the request
  // as an update.
  if (!*existing) {
    existing = find_installed_service(canonical_text);
    if (!existing) return fail(std::move(existing.error()));
  }
  // With the lock held and still no record, a service or directory of this pool's name does not
  // belong to an install in progress, and it is not taken over.
  if (request.action == "install" && !*existing) {
    auto probe = open_installed_service(canonical_text, right::kQueryConfig, false);
    if (!probe) return fail(std::move(probe.error()));
    if (*probe) return fail(ErrorKind::Usage, "a foreign service already uses this pool's service name");
    auto dir = service_dir(canonical_text);
    if (!dir) return fail(std::move(dir.error()));
    if (platform::path_entry_exists(*dir)) {
      return fail(Error(ErrorKind::Usage).with_message("unrecognized service installation directory").with_path(*dir));
    }
  }
  if (request.action == "uninstall") {
    if (!*existing) return fail(ErrorKind::Usage, "this pool directory has no installed server");
    return uninstall(**existing, pool_dir);
  }
  return install(request, *existing, pool_dir);
}

}  // namespace tarnwick::service
