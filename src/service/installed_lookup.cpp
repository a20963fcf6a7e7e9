/*
 * Ties a pool directory to its installed server and reports how that server is doing. The private
 * lookup reads the stored record, compares it with what can be derived from the directory, then
 * with the caller and the service manager; listing, loading and the access policy of private state
 * all go through it. A status joins the manager's state with the live registrations by process id,
 * and the readiness wait polls that status. The log functions work as a pair around a start: take
 * the log's end before, search what follows it after a failure.
 */
#include "service/installed_lookup.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "core/pool.hpp"
#include "core/utf8.hpp"
#include "platform/file.hpp"
#include "platform/directory.hpp"
#include "api/state_policy.hpp"
#include "private_state/service_permissions.hpp"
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
namespace state = platform::service_state;

namespace {

// The number must fill the whole text: "501" gives 501, while "", "501x", "-1" and "4294967296"
// give nullopt.
std::optional<std::uint32_t> parse_uid_text(const std::string& text) {
  std::uint32_t value = 0;
  auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || at != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string local_url_of(const Setup& setup) { return "http://" + setup.run.bind.value_or(""); }

// The setup file's bytes, when it is root's and nobody else may change it;
// ENOENT when there is none.
platform::PrivateResult<std::string> read_installed_bytes(const fs::path& path) {
  return private_state::verify_installed_state(path);
}

// Declared ahead because the policy lookup needs it before its definition. `any_account` waives
// just the comparison of the caller with the record's owner and service account; the other checks
// still run.
Result<std::optional<Installed>> find_installed_service_for(std::string_view canonical_pool_dir, bool any_account);

// The policy of a pool's private state: that of its installation, when it
// has one. Root, which acts for every account, sees any installation.
Result<std::optional<platform::PrivateStatePolicy>> installed_policy_of(const fs::path& canonical_pool_dir) {
  auto found = find_installed_service_for(path_text_lossy(canonical_pool_dir), platform::current_user_id() == 0);
  if (!found) return fail(std::move(found.error()));
  // Having no installation is a valid answer, kept apart from a lookup that failed.
  if (!*found) return std::optional<platform::PrivateStatePolicy>();
  auto policy = installed_state_policy(**found);
  if (!policy) return fail(std::move(policy.error()));
  return std::optional<platform::PrivateStatePolicy>(*policy);
}

// Private state follows its installation wherever this layer is linked in.
[[maybe_unused]] const bool kInstalledPolicyUsed = (api::set_installed_policy_lookup(&installed_policy_of), true);

}  // namespace

nlohmann::json status_json(const Status& status) {
  nlohmann::json out = nlohmann::json::object();
  out["pool_dir"] = path_text_lossy(status.pool_dir);
  out["pid"] = status.pid ? nlohmann::json(*status.pid) : nlohmann::json(nullptr);
  out["local_url"] = status.local_url;
  out["remote_url"] = status.remote_url ? nlohmann::json(*status.remote_url) : nlohmann::json(nullptr);
  out["managed"] = status.managed;
  out["startup"] = status.startup;
  out["state"] = status.state;
  out["problem"] = status.problem ? nlohmann::json(*status.problem) : nlohmann::json(nullptr);
  // The conversion from ordered to plain json gives both branches one type; the keys of the nested
  // setup come out sorted, not in setup_json's order.
  out["setup"] = status.setup ? nlohmann::json(setup_json(*status.setup)) : nlohmann::json(nullptr);
  return out;
}

Error no_installed_server_error() {
  return Error(ErrorKind::Usage)
      .with_message("this pool directory has no installed server")
      .with_hint("Run `tarnwick --dir DIR serve install SERVER` first.");
}

// Both ids must parse before a policy is built, so a bad record yields an error and not a policy
// with one usable half.
Result<platform::PrivateStatePolicy> installed_state_policy(const Installed& installed) {
  auto owner = parse_uid_text(installed.owner);
  auto service = parse_uid_text(installed.service_sid);
  if (!owner || !service) {
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to access service state")
                    .with_path(installed.setup.pool_dir)
                    .with_source(std::make_shared<const core::TextCause>(core::CauseType::Other, "invalid account id")));
  }
  return platform::PrivateStatePolicy{*owner, *service};
}

Result<std::optional<Installed>> find_installed_service(std::string_view canonical_pool_dir) {
  return find_installed_service_for(canonical_pool_dir, false);
}

namespace {

// The checks run from the record outwards: read, parse, compare with the directory, compare with
// the caller, ask the service manager. An empty result means there is no setup file. A record
// whose service is gone from the manager is still returned, so cleanup and status can work with
// it.
Result<std::optional<Installed>> find_installed_service_for(std::string_view canonical_pool_dir, bool any_account) {
  auto path = installed_setup_path(canonical_pool_dir);
  if (!path) return fail(std::move(path.error()));
  auto bytes = read_installed_bytes(*path);
  if (!bytes) {
    // ENOENT alone counts as not installed. Another failure is an error, so that a record with the
    // wrong owner or permissions is not mistaken for an absent one.
    if (bytes.error().code == ENOENT) return std::optional<Installed>();
    return fail(Error(ErrorKind::Io)
                    .with_message("unsafe service setup")
                    .with_path(*path)
                    .with_io_source(api::io_cause(bytes.error())));
  }
  auto installed = parse_installed(*bytes);
  if (!installed) {
    return fail(Error(ErrorKind::Usage).with_message("invalid service setup").with_json_source(installed.error()));
  }
  auto dir = service_dir(canonical_pool_dir);
  if (!dir) return fail(std::move(dir.error()));
  const Setup& setup = installed->setup;
  // The record has to agree with what the directory itself yields: its path, the program's place
  // and the account name. A record copied from another directory fails here. The paths are
  // compared as text, with no links resolved, which is why the caller must pass the canonical
  // form.
  if (setup.pool_dir != fs::path(canonical_pool_dir) || setup.program != *dir / std::string(kInstalledProgramName) ||
      setup.account != service_account_name(canonical_pool_dir) || !parse_uid_text(installed->service_sid)) {
    return fail(ErrorKind::Usage, "service setup does not match its directory or account");
  }
  auto me = current_user_sid_string();
  if (!me) return fail(std::move(me.error()));
  // A process running as the service account may look the installation up too, not just the owner.
  if (!any_account && *me != installed->owner && *me != installed->service_sid) {
    return fail(ErrorKind::Usage, "this service belongs to another account");
  }
  // The policy is thrown away; the call is made to reject an owner that is not a number, since the
  // test above covers only `service_sid`.
  if (auto policy = installed_state_policy(*installed); !policy) return fail(std::move(policy.error()));
  auto opened = open_installed_service(canonical_pool_dir, right::kQueryConfig, true);
  if (!opened) return fail(std::move(opened.error()));
  // With no service in the manager there is nothing left to compare, so the identity checks below
  // are skipped. installed_service_status reports this case as a missing service.
  if (!*opened) return std::optional<Installed>(std::move(*installed));
  auto sid = account_sid_string(service_account_name(canonical_pool_dir));
  if (!sid) return fail(std::move(sid.error()));
  // An account removed and created again keeps its name but may get another id: a record holding
  // "501" is refused when the name now resolves to "502".
  if (*sid != installed->service_sid) return fail(ErrorKind::Usage, "service identity does not match its setup");
  // Opened for the verification alone; the handle is dropped at once.
  if (auto verified = open_verified_service(setup, 0); !verified) return fail(std::move(verified.error()));
  return std::optional<Installed>(std::move(*installed));
}

}  // namespace

Result<Installed> load_installed_service(std::string_view canonical_pool_dir) {
  auto found = find_installed_service(canonical_pool_dir);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail(no_installed_server_error());
  return std::move(**found);
}

// Each record is read here first to learn whose it is, then looked up again by the `pool_dir` it
// names, which applies the full checks. One bad installation becomes an error item and does not
// end the listing.
Result<std::vector<InstalledOrError>> list_installed_services() {
  auto root = service_root_dir();
  if (!root) return fail(std::move(root.error()));
  auto entries = platform::list_directory(*root);
  if (!entries) {
    // A missing root directory means that nothing is installed, which is an empty list. A failure
    // in a later step is an error even with the same code.
    if (entries.error().step == platform::DirError::Step::Open && entries.error().code == ENOENT) {
      return std::vector<InstalledOrError>{};
    }
    const char* message = entries.error().step == platform::DirError::Step::Open ? "failed to list services"
                                                                                  : "failed to inspect service";
    return fail(Error(ErrorKind::Io).with_message(message).with_path(*root).with_io_source(entries.error().code));
  }
  auto me = current_user_sid_string();
  if (!me) return fail(std::move(me.error()));
  std::vector<InstalledOrError> out;
  for (const auto& entry : *entries) {
    auto bytes = read_installed_bytes(*root / entry.name / "setup.json");
    // Entries without a readable setup file, such as stray directories, are passed over silently.
    if (!bytes) continue;
    auto installed = parse_installed(*bytes);
    if (!installed) {
      // A record that does not parse names no owner to compare, so it is reported before the
      // account filter.
      out.emplace_back(
          Error(ErrorKind::Usage).with_message("invalid installed service").with_json_source(installed.error()));
      continue;
    }
    if (installed->owner != *me && installed->service_sid != *me) continue;
    auto found = find_installed_service(path_text_lossy(installed->setup.pool_dir));
    if (!found) {
      out.emplace_back(std::move(found.error()));
    } else if (!*found) {
      // The first read found a record, so this happens when it was removed in between or when its
      // `pool_dir` leads to a place without one.
      out.emplace_back(no_installed_server_error());
    } else {
      out.emplace_back(std::move(**found));
    }
  }
  return out;
}

Result<std::vector<serve_registry::ServerDetails>> read_service_registrations(const fs::path& canonical_pool_dir) {
  return serve_registry::read_live_registrations(service_registry_dir(canonical_pool_dir));
}

// The fields known from the setup are filled in first, so that a report about a missing service
// still carries them. That case is a successful result with state "failed"; errors are kept for
// questions that could not be answered.
Result<Status> installed_service_status(const Setup& setup) {
  const std::string canonical = path_text_lossy(setup.pool_dir);
  Status status;
  status.pool_dir = setup.pool_dir;
  status.local_url = local_url_of(setup);
  status.remote_url = setup.run.server;
  status.managed = true;
  status.setup = setup;
  auto opened = open_installed_service(canonical, right::kQueryConfig, true);
  if (!opened) return fail(std::move(opened.error()));
  if (!*opened) {
    status.state = "failed";
    status.problem = kMissingServiceProblem;
    return status;
  }
  auto service = open_verified_service(setup, 0);
  if (!service) return fail(std::move(service.error()));
  auto current = query_service_status(*service);
  if (!current) return fail(std::move(current.error()));
  auto servers = read_service_registrations(setup.pool_dir);
  if (!servers) return fail(std::move(servers.error()));
  const serve_registry::ServerDetails* live = nullptr;
  for (const auto& server : *servers) {
    // Matching by process id keeps a registration of another process from passing for the current
    // one. `live` points into `servers`, which must stay unchanged until the end.
    if (server.pid == current->process_id) {
      live = &server;
      break;
    }
  }
  switch (current->current_state) {
    case state::kStopped:
      // The exit code tells an orderly stop from a crash: 0 gives "stopped", anything else
      // "failed".
      status.state = current->win32_exit_code == 0 ? "stopped" : "failed";
      break;
    case state::kStartPending:
      status.state = "starting";
      break;
    case state::kStopPending:
      status.state = "stopping";
      break;
    case state::kRunning:
      // To the manager, running means just that the process exists. Process 812 without a
      // registration for pid 812 is still "starting", and that is what makes the readiness wait
      // meaningful.
      status.state = live ? "running" : "starting";
      break;
    default:
      // States not named above count as stopped, which also ends wait_installed_server_ready at
      // once.
      status.state = "stopped";
      break;
  }
  auto start_type = service_start_type(*service);
  if (!start_type) return fail(std::move(start_type.error()));
  status.startup = *start_type == platform::service_start::kAutomatic;
  // A normal start carries this text too until the server registers, so the problem alone does not
  // prove a failure.
  if (status.state == "starting" || status.state == "failed") status.problem = kNotRespondedProblem;
  if (live) {
    // The pid is given only once the server has registered, and the registered address then
    // replaces the one built from the setup.
    status.pid = live->pid;
    status.local_url = live->local_url;
  }
  return status;
}

namespace {

// with_server_log_cause recognizes the error by this exact text, so the wait and the comparison
// must share the constant.
constexpr const char* kNotReadyMessage = "installed server did not become ready";
// The most of the log's end read for its last error line.
constexpr std::uint64_t kLogTailLimit = 65536;

platform::PrivateResult<platform::PrivateHandle> open_service_log(const fs::path& canonical_pool_dir) {
  const fs::path log = service_log_path(canonical_pool_dir);
  return api::under_private_state_policy(
      log, [&](const auto& policy) { return platform::open_private_path(log, platform::PrivateOpen::Read, policy); });
}

// A line the service host wrote for the error that ended the server ("Io:
// failed to bind …"), or one the server logged at error level.
bool is_error_line(std::string_view line) {
  // Only the text before the first ": " is tried as a kind name: "Io: bind: in use" matches
  // through "Io". The bracketed levels may stand anywhere in the line.
  const auto colon = line.find(": ");
  if (colon != std::string_view::npos && core::error_kind_from_name(line.substr(0, colon))) return true;
  return line.find("] [error] ") != std::string_view::npos || line.find("] [critical] ") != std::string_view::npos;
}

}  // namespace

// When the log cannot be opened or measured the result is 0, which makes a later search treat the
// whole log as new.
std::uint64_t service_log_end(const fs::path& canonical_pool_dir) {
  auto log = open_service_log(canonical_pool_dir);
  if (!log) return 0;
  auto info = platform::stat_fd(log->fd());
  return info ? info->length : 0;
}

Error with_server_log_cause(Error error, const fs::path& canonical_pool_dir, std::uint64_t from) {
  // Other errors, and those that already have a cause, pass through unchanged. Each failure below
  // also returns the original error, so trouble with the log does not hide the reason for looking.
  if (error.message() != std::optional<std::string>(kNotReadyMessage) || error.source()) return error;
  auto log = open_service_log(canonical_pool_dir);
  if (!log) return error;
  auto info = platform::stat_fd(log->fd());
  if (!info) return error;
  // A log shorter than before was replaced: all of it is new.
  if (info->length < from) from = 0;
  // The line above ensures `from` is at most the length, so the subtraction cannot wrap. With from
  // 1000 and length 100000, 99000 bytes are too many and reading starts at 34464. The first line
  // may then be cut and is tested as it stands.
  if (info->length - from > kLogTailLimit) from = info->length - kLogTailLimit;
  std::string text;
  std::array<std::uint8_t, 8192> buffer{};
  // Reads up to the length measured above. A failed or empty read ends the loop, and what was
  // gathered so far is still searched.
  for (std::uint64_t at = from; at < info->length;) {
    auto n = platform::pread_some(log->fd(), buffer, at);
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
    at += *n;
  }
  // A later match overwrites an earlier one, leaving the last. It is a view into `text`, which
  // must not change while it is in use.
  std::optional<std::string_view> last;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline counts as well.
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_error_line(line)) last = line;
    at = end + 1;
  }
  if (!last) return error;
  return std::move(error).with_source(
      std::make_shared<const core::TextCause>(core::CauseType::Other, core::lossy_utf8(*last)));
}

// The service must have been started before the call, as one that is still stopped counts as ended
// and fails at once. An error in reading the status ends the wait too.
core::Status wait_installed_server_ready(const Setup& setup) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto status = installed_service_status(setup);
    if (!status) return fail(std::move(status.error()));
    if (status->state == "running") return {};
    // A service that has ended will not become ready by waiting. The manager
    // shows a process that is still exiting as stopping, so what comes next
    // (a rollback taking the pool directory's lock) finds it gone.
    const bool ended = status->state == "stopped" || status->state == "failed";
    // The deadline is tested after the status, so a server that gets ready during the last sleep
    // still succeeds.
    if (ended || std::chrono::steady_clock::now() >= deadline) {
      return fail(Error(ErrorKind::Usage)
                      .with_message(kNotReadyMessage)
                      .with_hint("Run `tarnwick --dir DIR serve logs` to inspect startup errors."));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Result<std::vector<serve_registry::ServerDetails>> list_servers_and_setups() {
  auto dir = serve_registry::server_registry_dir();
  if (!dir) return fail(std::move(dir.error()));
  auto servers = serve_registry::read_live_registrations(*dir);
  if (!servers) return fail(std::move(servers.error()));
  // When service_host_registry_dir yields a directory, the registry read above is the whole answer
  // and other installations are not searched.
  if (!serve_registry::service_host_registry_dir()) {
    auto installed = list_installed_services();
    if (!installed) return fail(std::move(installed.error()));
    for (const auto& item : *installed) {
      const auto* record = std::get_if<Installed>(&item);
      // Installations that came back as errors have no directory to read and are skipped;
      // serve_status_command reports them.
      if (!record) continue;
      auto more = read_service_registrations(record->setup.pool_dir);
      if (!more) return fail(std::move(more.error()));
      servers->insert(servers->end(), more->begin(), more->end());
    }
  }
  serve_registry::sort_server_details(*servers);
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  servers->erase(std::unique(servers->begin(), servers->end()), servers->end());
  return servers;
}

// The marker file's presence is the whole signal. If the service directory cannot be worked out,
// the answer is no.
bool needs_recovery(const Setup& setup) {
  auto dir = service_dir(path_text_lossy(setup.pool_dir));
  return dir && platform::path_entry_exists(*dir / std::string(kRecoveryMarkerName));
}

std::vector<fs::path> installations_needing_recovery() {
  std::vector<fs::path> dirs;
  auto installed = list_installed_services();
  if (!installed) return dirs;
  for (const auto& item : *installed) {
    const auto* record = std::get_if<Installed>(&item);
    if (record && needs_recovery(record->setup)) dirs.push_back(record->setup.pool_dir);
  }
  return dirs;
}

// A problem with one installation goes to the second list, while failing to list the installations
// or the servers fails the whole command.
Result<std::pair<std::vector<Status>, std::vector<Error>>> serve_status_command() {
  auto installed = list_installed_services();
  if (!installed) return fail(std::move(installed.error()));
  std::vector<Status> records;
  std::vector<Error> problems;
  for (auto& item : *installed) {
    if (auto* error = std::get_if<Error>(&item)) {
      problems.push_back(std::move(*error));
      continue;
    }
    const Setup& setup = std::get<Installed>(item).setup;
    auto status = installed_service_status(setup);
    if (!status) {
      problems.push_back(std::move(status.error()));
      continue;
    }
    if (needs_recovery(setup)) {
      // The marker outranks the manager: even a running server is shown as failed, with its pid
      // and address left in place.
      status->state = "failed";
      status->problem = kNeedsRecoveryProblem;
    }
    records.push_back(std::move(*status));
  }
  auto servers = list_servers_and_setups();
  if (!servers) return fail(std::move(servers.error()));
  for (const auto& server : *servers) {
    // `records` grows in this loop, so a second foreground server of the same directory is skipped
    // as well.
    const bool listed = std::any_of(records.begin(), records.end(),
                                    [&](const Status& record) { return record.pool_dir == server.pool_dir; });
    if (listed) continue;
    Status status;
    status.pool_dir = server.pool_dir;
    status.pid = server.pid;
    status.local_url = server.local_url;
    status.remote_url = server.remote_url;
    status.state = "running";
    records.push_back(std::move(status));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const Status& a, const Status& b) { return a.pool_dir < b.pool_dir; });
  return std::make_pair(std::move(records), std::move(problems));
}

}  // namespace tarnwick::service
