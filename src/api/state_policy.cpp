/*
 * Finds which ownership policy applies to a path and runs the private file operations under it.
 * The path is walked upwards by its text until a state directory is met; the pool directory above
 * that is made canonical and given to an installed lookup function. The read, inspect and verify
 * wrappers pass through the same template, so a policy that cannot be resolved stops them before
 * they touch the file.
 */
#include "api/state_policy.hpp"

#include <atomic>

#include "platform/file.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::IoCause;
using core::Result;
using core::fail;

using platform::PinnedDirs;
using platform::PrivateResult;
using platform::PrivateStatePolicy;
using platform::PrivateStatus;

namespace {

// Atomic because it is process-wide and may be set while other threads resolve policies. Null
// means no lookup is installed.
std::atomic<InstalledPolicyLookup> installed_policy_lookup{nullptr};

// The canonical form of `path`, or `Io` `failure` with the path and the
// system error.
Result<std::filesystem::path> canonical_or(const std::filesystem::path& path, std::string_view failure) {
  auto canonical = platform::real_path(path);
  if (!canonical) {
    return fail(Error(ErrorKind::Io).with_message(failure).with_path(path).with_io_source(canonical.error()));
  }
  return std::move(*canonical);
}

}  // namespace

Result<std::optional<PrivateStatePolicy>> resolve_private_state_policy(const std::filesystem::path& path) {
  // For "pool/.tarnwick-serve/keys/a" the walk tries "a", then "keys", then the state directory,
  // and the pool is "pool". With nested state directories the innermost one decides.
  for (auto at = path;; at = at.parent_path()) {
    if (at.filename() == kStateDirName) {
      auto pool_dir = at.parent_path();
      // A state directory named relative to here belongs to the pool here.
      if (pool_dir.empty()) pool_dir = ".";
      // Resolved before the lookup is consulted, so an unresolvable pool directory is an error
      // even when no lookup is installed.
      auto canonical = canonical_or(pool_dir, "failed to resolve server state");
      if (!canonical) return std::unexpected(std::move(canonical.error()));
      const InstalledPolicyLookup lookup = installed_policy_lookup.load();
      if (!lookup) return std::nullopt;
      return lookup(*canonical);
    }
    // A root and an empty path are their own parents, which ends the walk for absolute and
    // relative paths alike.
    if (at.parent_path() == at) return std::nullopt;
  }
}

void set_installed_policy_lookup(InstalledPolicyLookup lookup) { installed_policy_lookup.store(lookup); }

Result<std::string> canonical_pool_dir(const std::filesystem::path& path) {
  auto canonical = canonical_or(path, "failed to access server registry");
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return canonical->string();
}

std::shared_ptr<const IoCause> io_cause(const platform::PrivateError& error) {
  return std::make_shared<const IoCause>(error.code, error.text);
}

PrivateResult<std::string> read_private_state_file(const std::filesystem::path& path) {
  return under_private_state_policy(path,
                                    [&](const auto& policy) { return platform::read_private_file(path, policy); });
}

PrivateStatus inspect_private_state_path(const std::filesystem::path& path) {
  return under_private_state_policy(path, [&](const auto& policy) -> PrivateStatus {
    // Opening the path is the whole check; the handle is dropped when the lambda returns.
    auto handle = platform::open_private_path(path, platform::PrivateOpen::Inspect, policy);
    if (!handle) return std::unexpected(handle.error());
    return {};
  });
}

PrivateResult<PinnedDirs> verify_private_state_dir(const std::filesystem::path& dir) {
  return under_private_state_policy(dir, [&](const auto& policy) { return platform::verify_private_dir(dir, policy); });
}

}  // namespace tarnwick::api
