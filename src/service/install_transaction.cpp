/*
 * Installs a pool's service or updates an installed one as a transaction: either the new program
 * runs and answers, or the earlier condition is put back. run_install_transaction drives it:
 * register_service stages and tests a copy of the running program, the prepare step saves what a
 * rollback will need, and the commit step swaps the program in and starts it. PreparedUpdate
 * carries the saved facts forward, while CommitProgress is filled in during the commit and tells
 * the rollback how far it got. `TransactionInput::existing` separates the two cases throughout:
 * empty means a first install, whose undoing deletes the service, and set means an update, whose
 * undoing restores the saved files. The backups in the service directory are removed last, and are
 * kept when the rollback itself fails.
 */
#include "service/install_transaction.hpp"

#include <fcntl.h>

#include <charconv>
#include <cstdint>
#include <vector>

#include "api/state_policy.hpp"
#include "core/json_dump.hpp"
#include "core/pool.hpp"
#include "platform/elevation.hpp"
#include "platform/file.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "platform/service_control.hpp"
#include "platform/system_account.hpp"
#include "private_state/service_permissions.hpp"
#include "secure_serve/server_identity.hpp"
#include "service/elevated_operations.hpp"
#include "service/installed_lookup.hpp"
#include "service/service_access.hpp"
#include "service/service_identity.hpp"

namespace tarnwick::service {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;
using core::path_text_lossy;

namespace fs = std::filesystem;
namespace right = platform::service_right;
namespace start = platform::service_start;

namespace {

// What the prepare step found and made.
struct PreparedUpdate {
  // Holds the new setup with the owner's and the service account's ids, both as decimal text.
  Installed installed;
  // Read before the commit disables and stops the service; afterwards the earlier condition could
  // no longer be told.
  bool was_running = false;
  std::uint32_t start_type = 0;
};

// What the commit got done, for the rollback, in the order it happens.
struct CommitProgress {
  bool recovery_cleared = false;
  bool disabled = false;
  // The dividing line for the rollback: while this is false, only the service's switches need
  // undoing, not its files.
  bool executable_swapped = false;
  // Set before the step that may change the identity, unlike the other flags, so that a step
  // failing halfway is still undone.
  bool identity_touched = false;
  bool setup_written = false;
  // Filled by the granting step itself through a reference, so that grants made before a failure
  // are known too.
  std::vector<std::filesystem::path> granted_ancestors;
  std::vector<std::filesystem::path> tls_copies;
};

// The trailing space is part of the match: output "tarnwick 1" passes, "tarnwick-x 1" does not.
constexpr std::string_view kCandidateVersionPrefix = "tarnwick ";

Error transaction_error(std::string_view message, const fs::path& path, int code) {
  return Error(ErrorKind::Io).with_message(message).with_path(path).with_io_source(code);
}

// Accepts only text that is a decimal number to its last character and fits 32 bits: "1000" gives
// 1000, while "", "12x", "-1" and "4294967296" give nothing.
std::optional<uid_t> transaction_uid(const std::string& text) {
  std::uint32_t value = 0;
  auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || at != text.data() + text.size()) return std::nullopt;
  return static_cast<uid_t>(value);
}

// Writes `bytes` as the whole of the root-owned file `path`, flushed.
int write_root_file(const fs::path& path, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The mode
  // 0600 counts only when the file is created; an existing file keeps its mode and loses its
  // content.
  auto file = platform::open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!file) return file.error();
  if (int rc = platform::write_all(file->fd(), bytes); rc != 0) return rc;
  return platform::sync_file(file->fd());
}

// The bytes of a root-owned file of the service directory.
platform::SysResult<std::string> read_root_file(const fs::path& path) {
  auto file = platform::open_file(path, O_RDONLY | O_NOFOLLOW);
  if (!file) return std::unexpected(file.error());
  std::string out;
  std::uint8_t buffer[65536];
  for (;;) {
    auto n = platform::read_some(file->fd(), buffer);
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes is the end of the file, so an empty file gives an empty string and not
    // an error.
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// Reads the whole file into memory before the target is opened, so a source that cannot be read
// leaves the target untouched. The error names `to` even when reading `from` failed.
core::Status copy_installed_file(const fs::path& from, const fs::path& to, std::string_view failure) {
  auto bytes = read_root_file(from);
  if (!bytes) return fail(transaction_error(failure, to, bytes.error()));
  if (int rc = write_root_file(to, *bytes); rc != 0) return fail(transaction_error(failure, to, rc));
  return {};
}

// Removes `path` when it is there; `message` with the path otherwise.
core::Status remove_transaction_file(const fs::path& path, std::string_view message) {
  int rc = platform::remove_file(path);
  // A missing file counts as removed, which lets the callers pass every file a transaction might
  // have made without tracking which ones exist.
  if (rc != 0 && rc != ENOENT) return fail(transaction_error(message, path, rc));
  return {};
}

// Removes an empty directory only; one that still holds a file is an error. The callers therefore
// remove the files first.
core::Status remove_transaction_dir(const fs::path& path, std::string_view message) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(transaction_error(message, path, ec.value()));
  return {};
}

// The staged copy must answer like this program. It runs from a descriptor
// of the file in the root-owned service directory, never by its path.
core::Status check_candidate(int service_dir_fd, const fs::path& staged) {
  auto program = platform::open_installed_program(service_dir_fd, staged.filename().string());
  if (!program) return fail(transaction_error("candidate executable cannot run", staged, program.error()));
  auto run = platform::run_captured({staged.string(), "--version"}, program->fd());
  if (!run) return fail(transaction_error("candidate executable cannot run", staged, run.error()));
  // All three must hold: no death by signal, exit code 0 and the expected start of the output. A
  // program that prints the right text and then exits with 1 is refused.
  if (run->exit.signal || run->exit.code != 0 || !run->out.starts_with(kCandidateVersionPrefix)) {
    return fail(ErrorKind::Usage, "candidate is not a working Tarnwick executable");
  }
  return {};
}

// The owner may start and stop the service without being an administrator; the service's own
// account may only look at it.
std::vector<platform::ServiceAccessEntry> service_access_list(uid_t owner, uid_t service) {
  return {{owner, right::kQueryConfig | right::kQueryStatus | right::kStart | right::kStop},
          {service, right::kQueryConfig | right::kQueryStatus}};
}

// A pair needs both the certificate and the key; with just one of them the result is empty.
std::optional<secure_serve::TlsPair> transaction_tls_pair(const serve_config::ServeRunArgs& run) {
  if (run.tls_cert && run.tls_key) return secure_serve::TlsPair{*run.tls_cert, *run.tls_key};
  return std::nullopt;
}

fs::path transaction_state_dir(const fs::path& pool_dir) { return pool_dir / api::kStateDirName; }

// The service goes first. If it cannot be deleted, the account stays, so no service is left that
// names a missing account.
core::Status delete_failed_service(const ServiceHandle& service, const Setup& setup) {
  if (auto deleted = platform::delete_service(service.name); !deleted) {
    return fail(service_os_error("failed to remove failed service", deleted.error()));
  }
  return remove_service_account(setup.account);
}

// Turns an update that failed back on as it was: automatic start while it
// runs again, then its start type as before.
core::Status restart_as_before(const ServiceHandle& service, const PreparedUpdate& prepared, const Setup& previous) {
  // A service that was stopped only gets its start type back. One that ran with, say, a manual
  // start type goes from disabled to automatic, is started, and is then set to manual again.
  if (!prepared.was_running) return set_service_start_type(service, prepared.start_type);
  if (auto automatic = set_service_start_type(service, start::kAutomatic); !automatic) return automatic;
  auto started = start_installed_service(service);
  // The start type is put back before the outcome of the start is looked at, so a failed start
  // does not leave the service on automatic. If both fail, the start type's error is the one
  // returned.
  if (auto back = set_service_start_type(service, prepared.start_type); !back) return back;
  if (!started) return started;
  return wait_installed_server_ready(previous);
}

}  // namespace

core::Status remove_service_account(const std::string& account) {
  if (int rc = platform::remove_system_account(account); rc != 0) {
    return fail(Error(ErrorKind::Io).with_message("failed to remove service account").with_path(account).with_io_source(rc));
  }
  return {};
}

// Returns a handle with full rights to the service, found for an update or newly created for a
// first install. On failure the staged program may remain; run_install_transaction removes it.
Result<ServiceHandle> register_service(const TransactionInput& in) {
  // Both stay empty on a first install, when the service account does not exist yet.
  std::optional<std::string> owner_sid, service_sid;
  if (in.existing) {
    owner_sid = in.existing->owner;
    service_sid = in.existing->service_sid;
  }
  if (auto ensured = ensure_installation_directory(in.service_dir, owner_sid, service_sid); !ensured) {
    return fail(std::move(ensured.error()));
  }
  const fs::path staged = in.staged_program();
  // The copy and the test run both go through this one descriptor, so they work in the same
  // directory even if its path comes to name another.
  auto dir = platform::open_file(in.service_dir, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return fail(transaction_error("failed to stage candidate executable", staged, dir.error()));
  if (int rc = platform::copy_running_program(dir->fd(), staged.filename().string()); rc != 0) {
    return fail(transaction_error("failed to stage candidate executable", staged, rc));
  }
  if (auto applied = apply_installation_permissions(staged, in.request->owner, service_sid); !applied) {
    return fail(std::move(applied.error()));
  }
  // Tested before a service is created or an installed one is stopped, so a program that cannot
  // run here costs no downtime.
  if (auto checked = check_candidate(dir->fd(), staged); !checked) return fail(std::move(checked.error()));
  if (in.existing) return open_verified_service(in.existing->setup, right::kAll);

  if (auto manager = open_service_manager(); !manager) return fail(std::move(manager.error()));
  auto command_line = service_binary_path(in.setup);
  if (!command_line) return fail(std::move(command_line.error()));
  platform::ServiceDefinition definition;
  definition.name = service_name(path_text_lossy(in.pool_dir));
  definition.config.service_type = platform::kServiceOwnProcess;
  // Disabled until the commit has put the program and its record in place; nothing can start the
  // service half installed.
  definition.config.start_type = start::kDisabled;
  definition.config.command_line = *command_line;
  definition.config.account = in.setup.account;
  if (auto created = platform::create_service(definition); !created) {
    return fail(service_os_error("failed to register service", created.error()));
  }
  // The account only once the service that names it exists: whatever finds
  // and removes the service (a rollback, `serve uninstall`) removes the
  // account with it, so that an install cut short leaves no account that
  // nothing knows of.
  auto account = platform::ensure_system_account(in.setup.account);
  // Takes the new service away again, since it names an account that could not be made. The error
  // returned is the account's, whatever the deletion gives.
  if (!account) {
    (void)platform::delete_service(definition.name);
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to create service account")
                    .with_path(in.setup.account)
                    .with_io_source(account.error()));
  }
  return ServiceHandle{definition.name, right::kAll};
}

namespace {

// Gathers and saves everything the rollback relies on. The service is neither stopped nor disabled
// here, so when an update fails in this step, deleting the copies is enough.
Result<PreparedUpdate> prepare_service_update(const TransactionInput& in, const ServiceHandle& service) {
  // On a first install the account exists only since register_service, so this is the first point
  // at which its id can be looked up.
  auto sid = account_sid_string(in.setup.account);
  if (!sid) return fail(std::move(sid.error()));
  PreparedUpdate prepared;
  prepared.installed = Installed{in.setup, in.request->owner, *sid};
  auto owner_uid = transaction_uid(in.request->owner);
  auto service_uid = transaction_uid(*sid);
  if (!owner_uid || !service_uid) return fail(ErrorKind::Io, "failed to prepare service permissions");
  if (auto set = platform::set_service_access(service.name, service_access_list(*owner_uid, *service_uid)); !set) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("failed to protect service")
                    .with_io_source(std::make_shared<const core::IoCause>(EIO, platform::service_failure_text(set.error()))));
  }
  // Applied again because on a first install the earlier round had no service id to work with.
  for (const fs::path& path : {in.service_dir, in.staged_program()}) {
    if (auto applied = apply_installation_permissions(path, in.request->owner, *sid); !applied) {
      return fail(std::move(applied.error()));
    }
  }
  auto status = query_service_status(service);
  if (!status) return fail(std::move(status.error()));
  // Anything but fully stopped counts as running, so a service caught while starting or stopping
  // is started again by a rollback.
  prepared.was_running = status->current_state != platform::service_state::kStopped;
  auto start_type = service_start_type(service);
  if (!start_type) return fail(std::move(start_type.error()));
  prepared.start_type = *start_type;
  // Copies, not moves: the installed service may still be running from these files and keeps them
  // until the commit.
  if (in.existing) {
    if (auto kept = copy_installed_file(in.existing->setup.program, in.previous_program(),
                                        "failed to retain previous executable");
        !kept) {
      return fail(std::move(kept.error()));
    }
    if (auto applied = apply_installation_permissions(in.previous_program(), in.request->owner, *sid); !applied) {
      return fail(std::move(applied.error()));
    }
    if (auto kept = copy_installed_file(in.service_dir / "setup.json", in.previous_setup(),
                                        "failed to retain previous setup");
        !kept) {
      return fail(std::move(kept.error()));
    }
    if (auto applied = apply_installation_permissions(in.previous_setup(), in.request->owner, *sid); !applied) {
      return fail(std::move(applied.error()));
    }
  }
  // Checked on first installs too, since the pool may already have an identity. When there is
  // none, no backup is written, and the rollback takes the missing backup to mean that there is
  // nothing to restore.
  const fs::path identity = transaction_state_dir(in.pool_dir) / "identity.json";
  if (platform::path_entry_exists(identity)) {
    std::optional<platform::PrivateStatePolicy> policy;
    if (in.existing) {
      auto existing_policy = installed_state_policy(*in.existing);
      if (!existing_policy) return fail(std::move(existing_policy.error()));
      policy = *existing_policy;
    }
    auto bytes = platform::read_private_file(identity, policy);
    if (!bytes) {
      return fail(Error(ErrorKind::Io)
                      .with_message("failed to access service state")
                      .with_path(identity)
                      .with_io_source(api::io_cause(bytes.error())));
    }
    if (int rc = write_root_file(in.previous_identity(), *bytes); rc != 0) {
      return fail(transaction_error("failed to retain server identity", in.previous_identity(), rc));
    }
    if (auto applied = apply_installation_permissions(in.previous_identity(), in.request->owner, *sid); !applied) {
      return fail(std::move(applied.error()));
    }
  }
  return prepared;
}

// Carries out the steps in an order the rollback can reverse, noting each in `progress` once it is
// done. It returns at the first failure and undoes nothing itself.
core::Status commit_service_update(const TransactionInput& in, const ServiceHandle& service, PreparedUpdate& prepared,
                             CommitProgress& progress) {
  Installed& installed = prepared.installed;
  // Switched off before the stop, so that recovery does not bring the service back while its files
  // are being changed.
  if (auto off = set_crash_recovery(service.name, false); !off) return off;
  progress.recovery_cleared = true;
  // Disabled before stopping: the owner has the right to start the service and could otherwise do
  // so between the stop and the swap.
  if (auto disabled = set_service_start_type(service, start::kDisabled); !disabled) return disabled;
  progress.disabled = true;
  if (auto stopped = stop_service_and_wait(service); !stopped) return stopped;
  if (auto swapped = replace_installed_executable(in.staged_program(), installed.setup.program); !swapped) {
    return swapped;
  }
  progress.executable_swapped = true;

  // No foreground server may run while the state changes.
  std::optional<secure_serve::SecureServerState> server_state;
  std::optional<platform::PrivateHandle> server_lock;
  auto policy = installed_state_policy(installed);
  if (!policy) return fail(std::move(policy.error()));
  if (!in.existing) {
    // Set before the state is opened, because a failure partway may already have changed the
    // identity.
    progress.identity_touched = true;
    // As the owner: the identity is made from files the owner named, into
    // the owner's own state.
    platform::ActingAsAccount as_owner;
    if (!as_owner.ok()) {
      return fail(Error(ErrorKind::Io).with_message("failed to act for the approving account").with_io_source(as_owner.error()));
    }
    const auto& run = installed.setup.run;
    auto opened = secure_serve::open_server_state(in.pool_dir, run.server, transaction_tls_pair(run), run.front_cert);
    if (!opened) return fail(std::move(opened.error()));
    server_state.emplace(std::move(*opened));
  } else {
    // An update needs only the lock, not the opened state. It is held until the new record is
    // written, and a lock already taken fails the update at once instead of waiting.
    const fs::path lock_path = transaction_state_dir(in.pool_dir) / "lock";
    auto lock = platform::open_private_path(lock_path, platform::PrivateOpen::OpenAlways, *policy);
    if (!lock) {
      return fail(Error(ErrorKind::Io)
                      .with_message("failed to access service state")
                      .with_path(lock_path)
                      .with_io_source(api::io_cause(lock.error())));
    }
    if (int rc = platform::try_lock_exclusive(lock->fd()); rc != 0) {
      return fail(transaction_error("another server owns this pool directory", lock_path, rc));
    }
    server_lock.emplace(std::move(*lock));
  }
  // Only a first install grants passage through the pool's parent directories; an update relies on
  // the grants made then.
  if (!in.existing) {
    if (auto granted = grant_ancestor_traversal(installed, progress.granted_ancestors); !granted) return granted;
  }
  if (auto shared = grant_service_state_access(installed); !shared) return shared;
  std::optional<Setup> previous;
  if (in.existing) previous = in.existing->setup;
  // `previous` is empty on a first install. Each copy made goes into `progress.tls_copies`, from
  // which the rollback deletes it.
  if (auto kept = retain_supplied_tls_material(installed, previous, in.request->result, progress.tls_copies); !kept) {
    return kept;
  }
  if (auto written = write_installed_record(installed); !written) return written;
  progress.setup_written = true;
  // The state and its lock must be let go before the start below, or the service would find its
  // own pool directory taken.
  server_state.reset();
  if (server_lock) {
    platform::unlock(server_lock->fd());
    server_lock.reset();
  }
  if (auto automatic = set_service_start_type(service, start::kAutomatic); !automatic) return automatic;
  // On an update the identity is at risk only from here on, once the new server runs with it. An
  // update that fails earlier leaves it alone in the rollback.
  progress.identity_touched = true;
  if (auto started = start_installed_service(service); !started) return started;
  if (auto ready = wait_installed_server_ready(installed.setup); !ready) return ready;
  // Recovery comes back last, so a new program that cannot get ready is not restarted over and
  // over. A failure here also rolls the whole update back, although the server is already
  // answering.
  return set_crash_recovery(service.name, true);
}

core::Status roll_back_service_update(const TransactionInput& in, const ServiceHandle& service,
                                const PreparedUpdate& prepared, const CommitProgress& progress) {
  const Installed& installed = prepared.installed;
  // The installed program and the state are still untouched, so it is enough to delete a new
  // service or to reset the switches of an existing one.
  if (!progress.executable_swapped) {
    if (!in.existing) return delete_failed_service(service, in.setup);
    // Both undo steps are tried even if the first fails; with two errors, the one about crash
    // recovery is returned. An empty status is success, so a step that was not needed does not
    // count as failed.
    core::Status recovery;
    if (progress.recovery_cleared) recovery = set_crash_recovery(service.name, true);
    core::Status group;
    if (progress.disabled) group = restart_as_before(service, prepared, in.existing->setup);
    if (!recovery) return recovery;
    return group;
  }
  // The commit may have got as far as running the new program on automatic start, so it is
  // disabled and stopped again before any file goes back.
  if (auto disabled = set_service_start_type(service, start::kDisabled); !disabled) return disabled;
  if (auto off = set_crash_recovery(service.name, false); !off) return off;
  if (auto stopped = stop_service_and_wait(service); !stopped) return stopped;
  // Needs both: an identity that may have changed and a backup to restore. The backup is verified
  // before its bytes are used.
  if (progress.identity_touched && platform::path_entry_exists(in.previous_identity())) {
    auto bytes = private_state::verify_installed_state(in.previous_identity());
    if (!bytes) {
      return fail(Error(ErrorKind::Io)
                      .with_message("failed to access service state")
                      .with_path(in.previous_identity())
                      .with_io_source(api::io_cause(bytes.error())));
    }
    if (auto restored = restore_server_identity(installed, *bytes); !restored) return restored;
  }
  for (const fs::path& copy : progress.tls_copies) {
    if (int rc = platform::remove_pinned_file(copy); rc != 0) {
      return fail(transaction_error("failed to remove candidate TLS material", copy, rc));
    }
  }
  if (!in.existing) {
    auto policy = installed_state_policy(installed);
    if (!policy) return fail(std::move(policy.error()));
    // Access is withdrawn while the service account still exists. Deleting the account first would
    // leave permissions naming an id that belongs to nobody, or later to someone else.
    if (auto revoked = set_pool_file_access(installed, false); !revoked) return revoked;
    if (auto reclaimed = reclaim_state_tree(transaction_state_dir(in.pool_dir), *policy); !reclaimed) return reclaimed;
    // Withdrawn in the reverse of the order in which they were granted.
    for (auto it = progress.granted_ancestors.rbegin(); it != progress.granted_ancestors.rend(); ++it) {
      if (auto revoked = private_state::set_service_pool_access(*policy, *it, false, true); !revoked) {
        return fail(Error(ErrorKind::Io)
                        .with_message("failed to access service state")
                        .with_path(*it)
                        .with_io_source(api::io_cause(revoked.error())));
      }
    }
    // Comes before the files are removed: if the service cannot be deleted, its record and program
    // are still there for a later uninstall.
    if (auto deleted = delete_failed_service(service, in.setup); !deleted) return deleted;
    for (const fs::path& file : {in.service_dir / "setup.json", in.setup.program}) {
      if (auto removed = remove_transaction_file(file, "failed to remove failed installation"); !removed) return removed;
    }
    return {};
  }
  // The saved program goes back first, then its setup, and only then is the service allowed to run
  // again.
  if (auto restored = replace_installed_executable(in.previous_program(), in.existing->setup.program); !restored) {
    return restored;
  }
  // If the commit failed before writing the record, setup.json is still the earlier one and needs
  // no restoring.
  if (progress.setup_written) {
    if (auto restored = replace_installed_file(in.previous_setup(), in.service_dir / "setup.json"); !restored) {
      return restored;
    }
  }
  if (auto on = set_crash_recovery(service.name, true); !on) return on;
  return restart_as_before(service, prepared, in.existing->setup);
}

// After a failed rollback, or a failed first install whose service could
// not be deleted, the installation stays findable, so that its owner's
// `serve status --all` shows it and `serve uninstall` removes it whole
// (service, account and files): a first install keeps its record (`write`),
// and the marker says why. Best effort: the error the caller returns says
// the rest.
void mark_failed_recovery(const TransactionInput& in, const Installed& installed, bool write, const std::string& hint) {
  // Asked for only when a first install has no record yet; an update already has one, either the
  // earlier or the new.
  if (write) (void)write_installed_record(installed);
  const fs::path marker = in.service_dir / std::string(kRecoveryMarkerName);
  // The marker holds the hint as a single JSON string. Its permissions are set only once it has
  // been written completely.
  if (write_root_file(marker, core::dump_json(nlohmann::json(hint))) == 0) {
    (void)apply_installation_permissions(marker, installed.owner, installed.service_sid);
  }
}

}  // namespace

// Returns success only when the new service is ready. After a clean rollback it returns the
// commit's own error; when the undoing fails too, it returns a `Usage` error that points at the
// service directory. A failed cleanup is reported in place of the error that led to it.
core::Status run_install_transaction(const TransactionInput& in) {
  const bool first = !in.existing;
  auto service = register_service(in);
  if (!service) {
    if (auto removed = remove_transaction_file(in.staged_program(), "failed to remove service staging file"); !removed) {
      return removed;
    }
    // Only a first install made this directory for itself; on an update it holds the installed
    // service and must stay.
    if (first) {
      if (auto removed = remove_transaction_dir(in.service_dir, "failed to remove service preparation directory"); !removed) {
        return removed;
      }
    }
    return fail(std::move(service.error()));
  }
  // Not all of these need exist: a first install has no previous program or setup, and a
  // successful swap may have used up the staged file.
  const std::vector<fs::path> leftovers{in.staged_program(), in.previous_program(), in.previous_setup(),
                                        in.previous_identity()};
  auto prepared = prepare_service_update(in, *service);
  if (!prepared) {
    // A first install deletes its service before the files. If that fails, the function returns
    // here and leaves the files in place. An update skips this, as its service was not stopped.
    if (first) {
      if (auto deleted = delete_failed_service(*service, in.setup); !deleted) {
        // The service and its account stay; their record lets the owner
        // find and remove them.
        if (auto sid = account_sid_string(in.setup.account)) {
          // The record is always written here, because no first install has one before its commit.
          mark_failed_recovery(in, Installed{in.setup, in.request->owner, *sid}, true,
                               "Preparation: " + prepared.error().display() + ". Cleanup: " +
                                   deleted.error().display() + ".");
        }
        return fail(Error(ErrorKind::Usage)
                        .with_message("service preparation failed and cleanup needs attention")
                        .with_path(in.service_dir)
                        .with_hint(prepared.error().display()));
      }
    }
    for (const fs::path& file : leftovers) {
      if (auto removed = remove_transaction_file(file, "failed to remove preparation file"); !removed) return removed;
    }
    if (first) {
      if (auto removed = remove_transaction_dir(in.service_dir, "failed to remove service preparation directory"); !removed) {
        return removed;
      }
    }
    return fail(std::move(prepared.error()));
  }
  CommitProgress progress;
  auto committed = commit_service_update(in, *service, *prepared, progress);
  if (!committed) {
    // On a failed rollback the function returns before the cleanup below, so the backups stay
    // available for a repair by hand.
    if (auto rolled_back = roll_back_service_update(in, *service, *prepared, progress); !rolled_back) {
      const std::string hint = "Update: " + committed.error().display() + ". Recovery: " +
                               rolled_back.error().display() + ". Recovery files remain.";
      // The record is written only for a first install that failed before writing its own. If the
      // first start failed, for example, `setup_written` is already true and just the marker is
      // added.
      mark_failed_recovery(in, prepared->installed, !in.existing && !progress.setup_written, hint);
      return fail(Error(ErrorKind::Usage)
                      .with_message("service update failed and recovery needs attention")
                      .with_path(in.service_dir)
                      .with_hint(hint));
    }
  }
  // Reached after a success and after a complete rollback alike; in both cases the backups have
  // served their purpose.
  for (const fs::path& file : leftovers) {
    if (auto removed = remove_transaction_file(file, "failed to remove service staging file"); !removed) return removed;
  }
  // The rollback has removed setup.json and the program, and the loop above the rest, so the
  // directory should be empty by now, as its removal requires.
  if (!committed && first) {
    if (auto removed = remove_transaction_dir(in.service_dir, "failed to remove failed service directory"); !removed) {
      return removed;
    }
  }
  return committed;
}


}  // namespace tarnwick::service
