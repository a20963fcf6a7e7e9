// Finds the installed server of a pool directory, proves it is the one
// this installation made for the calling account, and reports its state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/private_files.hpp"
#include "serve_registry/registry.hpp"
#include "service/installed_records.hpp"

namespace tarnwick::service {

// The report of one server, installed or in the foreground.
struct Status {
  std::filesystem::path pool_dir;
  std::optional<std::uint32_t> pid;
  std::string local_url;
  std::optional<std::string> remote_url;
  bool managed = false;
  bool startup = false;
  std::string state;  // running, starting, stopping, failed, stopped, uninstalled
  std::optional<std::string> problem;
  std::optional<Setup> setup;
};

// The nine keys, absent values as null.
nlohmann::json status_json(const Status& status);

inline constexpr const char* kNotRespondedProblem = "The installed server has not responded. Inspect `serve logs`.";
inline constexpr const char* kMissingServiceProblem =
    "The service is missing. Run `serve uninstall` to finish cleanup before reinstalling.";

inline constexpr const char* kNeedsRecoveryProblem =
    "An install or update failed and could not be rolled back. Run `serve uninstall`, then reinstall.";
inline constexpr const char* kRecoveryHint =
    "Run `tarnwick --dir DIR serve uninstall` to remove the server, then install it again.";

// Whether a failed rollback left the installation to be removed.
bool needs_recovery(const Setup& setup);
// The pool directories of the caller's installations that need recovery;
// installations that cannot be read are left to `serve status --all`.
std::vector<std::filesystem::path> installations_needing_recovery();

core::Result<std::optional<Installed>> find_installed_service(std::string_view canonical_pool_dir);
// `Usage` "this pool directory has no installed server" with a hint to
// install when there is none.
core::Result<Installed> load_installed_service(std::string_view canonical_pool_dir);
core::Error no_installed_server_error();
core::Result<platform::PrivateStatePolicy> installed_state_policy(const Installed& installed);

// The installations of the calling account, each a record or the error
// that kept it from being one; other accounts' installations are left out.
using InstalledOrError = std::variant<Installed, core::Error>;
core::Result<std::vector<InstalledOrError>> list_installed_services();
core::Result<std::vector<serve_registry::ServerDetails>> read_service_registrations(
    const std::filesystem::path& canonical_pool_dir);
core::Result<Status> installed_service_status(const Setup& setup);
// Polls the status every 100 ms for up to 30 s until it is "running":
// `Usage` "installed server did not become ready" with a hint to read the
// logs otherwise, at once when the service has stopped or failed.
core::Status wait_installed_server_ready(const Setup& setup);

// Where the service log of the pool directory ends now (0 when there is
// none to read): what a start of its server appends comes after it.
std::uint64_t service_log_end(const std::filesystem::path& canonical_pool_dir);
// `error` with the last error line the server wrote to its log after
// `from` (service_log_end before the start) as its cause, when `error` is
// "installed server did not become ready" and there is such a line: the
// service host's report of what ended the server, or a log line at error
// level. The log is read as the caller, under its installation's policy.
core::Error with_server_log_cause(core::Error error, const std::filesystem::path& canonical_pool_dir,
                                  std::uint64_t from);

// The live servers of the user's registry and of every installed server's
// own registry, sorted, each once.
core::Result<std::vector<serve_registry::ServerDetails>> list_servers_and_setups();
// The installed servers with their states, then the foreground servers of
// other directories, sorted by pool directory; and the problems met.
core::Result<std::pair<std::vector<Status>, std::vector<core::Error>>> serve_status_command();

}  // namespace tarnwick::service
