// Where an installed server lives and what it is called, derived from its
// canonical pool directory alone, so that every process (the command line,
// the privileged helper, the service host) computes the same names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/service_control.hpp"

namespace tarnwick::service {

struct Setup;

// The fixed prefix of every service name.
inline constexpr std::string_view kServiceNamePrefix = "io.tarnwick.serve";
// The program copy an installed service runs, in its service directory.
inline constexpr std::string_view kInstalledProgramName = "tarnwick";
inline constexpr std::string_view kServiceHostWord = "__tarnwick_service";
// Left in the service directory by an install or update whose rollback
// failed: the installation needs `serve uninstall` before anything else.
inline constexpr std::string_view kRecoveryMarkerName = "recovery.json";

// The prefix, ".", and the lower-case hex SHA-256 of the directory's text.
std::string service_name(std::string_view canonical_pool_dir);
// The system account the service runs as: "tarnwick-" and the first 20 hex
// digits of the same digest (user names stay within 32 characters).
std::string service_account_name(std::string_view canonical_pool_dir);

// "services" in the program folder (/opt/tarnwick, or TARNWICK_PROGRAM_FILES);
// `Usage` "the program directory for installed servers is unavailable"
// when that is not absolute.
core::Result<std::filesystem::path> service_root_dir();
core::Result<std::filesystem::path> service_dir(std::string_view canonical_pool_dir);
core::Result<std::filesystem::path> installed_setup_path(std::string_view canonical_pool_dir);

// Quotes one argument so that the manager's splitter gives it back: inside
// double quotes, a run of backslashes doubled before a quote or the end,
// and a quote escaped.
std::string quote_windows_argument(std::string_view text);
// The quoted program, " __tarnwick_service ", and the quoted setup path.
core::Result<std::string> service_binary_path(const Setup& setup);

// The service's own state in its pool directory.
std::filesystem::path service_lock_path(const std::filesystem::path& canonical_pool_dir);
std::filesystem::path service_state_dir(const std::filesystem::path& canonical_pool_dir);
std::filesystem::path service_registry_dir(const std::filesystem::path& canonical_pool_dir);
// `server.log` in the service state directory: what the service host writes.
std::filesystem::path service_log_path(const std::filesystem::path& canonical_pool_dir);

// The caller's identity as the records store it: its uid in decimal.
core::Result<std::string> current_user_sid_string();
// HOME, which must be absolute: `Usage` "service installation needs an
// absolute home directory" otherwise.
core::Result<std::filesystem::path> user_profile_dir();

// What to do when the manager turned a request away busy.
inline constexpr std::string_view kManagerBusyHint =
    "The service manager is running but has no room for this request now. Try again in a moment.";

// An `Io` error with `message` and the manager's failure as its cause; for a
// manager that answered busy, a `Busy` error with kManagerBusyHint.
core::Error service_os_error(std::string_view message, const platform::ServiceFailure& failure);

}  // namespace tarnwick::service
