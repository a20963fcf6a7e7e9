/*
 * Derives an installed service's names and paths from its pool directory's text, and turns manager
 * failures into errors. One SHA-256 of that text names both the service and its account, and the
 * service name in turn names the directory that holds the setup file. The text must already be
 * canonical, since another spelling of the same directory hashes to a different service. Nothing
 * is cached: the service host recomputes the setup path and refuses to run when it differs from
 * the one it was given, so changing a derivation here disowns existing installations.
 */
#include "service/service_identity.hpp"

#include <cerrno>

#include "core/digest.hpp"
#include "core/pool.hpp"
#include "platform/elevation.hpp"
#include "platform/env.hpp"
#include "platform/private_files.hpp"
#include "service/installed_records.hpp"

namespace tarnwick::service {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;

namespace fs = std::filesystem;

namespace {

// With the nine characters of "tarnwick-" this makes a 29-character account name.
constexpr std::size_t kAccountDigits = 20;

// The system's own error number counts only when the manager gave no code (0); a code without a
// case here becomes EIO.
int errno_of(const platform::ServiceFailure& failure) {
  switch (failure.code) {
    case 0:
      return failure.os_error;
    case platform::service_code::kAccessDenied:
      return EACCES;
    case platform::service_code::kDoesNotExist:
      return ENOENT;
    case platform::service_code::kBusy:
      return EBUSY;
    default:
      return EIO;
  }
}

}  // namespace

std::string service_name(std::string_view canonical_pool_dir) {
  std::string name(kServiceNamePrefix);
  name += '.';
  name += core::sha256_hex(canonical_pool_dir);
  return name;
}

std::string service_account_name(std::string_view canonical_pool_dir) {
  std::string name = "tarnwick-";
  name.append(core::sha256_hex(canonical_pool_dir), 0, kAccountDigits);
  return name;
}

Result<fs::path> service_root_dir() {
  auto folder = platform::program_files_dir();
  if (!folder) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("the program directory for installed servers is unavailable")
                    .with_io_source(std::make_shared<const core::IoCause>(
                        folder.error(), "TARNWICK_PROGRAM_FILES names a place that others than root can change")));
  }
  // A relative folder would resolve against each process's working directory, so the processes
  // would disagree on the path.
  if (!folder->is_absolute()) {
    return fail(ErrorKind::Usage, "the program directory for installed servers is unavailable");
  }
  return *folder / "services";
}

Result<fs::path> service_dir(std::string_view canonical_pool_dir) {
  auto root = service_root_dir();
  if (!root) return fail(std::move(root.error()));
  return *root / service_name(canonical_pool_dir);
}

Result<fs::path> installed_setup_path(std::string_view canonical_pool_dir) {
  auto dir = service_dir(canonical_pool_dir);
  if (!dir) return fail(std::move(dir.error()));
  return *dir / "setup.json";
}

std::string quote_windows_argument(std::string_view text) {
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

Result<std::string> service_binary_path(const Setup& setup) {
  auto setup_path = installed_setup_path(core::path_text_lossy(setup.pool_dir));
  if (!setup_path) return fail(std::move(setup_path.error()));
  std::string line = quote_windows_argument(core::path_text_lossy(setup.program));
  line += ' ';
  line += kServiceHostWord;
  line += ' ';
  line += quote_windows_argument(core::path_text_lossy(*setup_path));
  return line;
}

fs::path service_lock_path(const fs::path& canonical_pool_dir) {
  return canonical_pool_dir / ".tarnwick-serve/service.lock";
}

fs::path service_state_dir(const fs::path& canonical_pool_dir) {
  return canonical_pool_dir / ".tarnwick-serve" / "service";
}

fs::path service_registry_dir(const fs::path& canonical_pool_dir) {
  return service_state_dir(canonical_pool_dir) / "registry";
}

fs::path service_log_path(const fs::path& canonical_pool_dir) { return service_state_dir(canonical_pool_dir) / "server.log"; }

// The service host compares this text with the record's `service_sid`, so both must keep the same
// decimal form.
Result<std::string> current_user_sid_string() { return std::to_string(platform::current_user_id()); }

Result<fs::path> user_profile_dir() {
  // An administrator working for an approving account uses that account's
  // home as the account database has it, never a variable it was handed.
  if (auto approver = platform::acting_account()) {
    auto home = platform::account_home_dir(*approver);
    if (!home || !home->is_absolute()) {
      return fail(ErrorKind::Usage, "service installation needs an absolute home directory");
    }
    return *home;
  }
  auto home = platform::env_var("HOME");
  // An empty HOME is refused here too, as an empty path is not absolute.
  if (!home || !fs::path(*home).is_absolute()) {
    return fail(ErrorKind::Usage, "service installation needs an absolute home directory");
  }
  return fs::path(*home);
}

// The cause keeps the manager's own text beside the error number, so codes that fold into EIO can
// still be told apart.
Error service_os_error(std::string_view message, const platform::ServiceFailure& failure) {
  const bool busy = failure.code == platform::service_code::kBusy;
  Error error = Error(busy ? ErrorKind::Busy : ErrorKind::Io)
                    .with_message(message)
                    .with_io_source(std::make_shared<const core::IoCause>(errno_of(failure),
                                                                          platform::service_failure_text(failure)));
  return busy ? std::move(error).with_hint(kManagerBusyHint) : error;
}

}  // namespace tarnwick::service
