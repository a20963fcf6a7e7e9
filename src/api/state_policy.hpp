// The private state policy of a path: a path inside the state directory
// `.tarnwick-serve` of a pool served by an installed service may belong to
// the pool's owner or to the service's account; every other path belongs
// to the current user alone. The server writes its state under it, and a
// client reads the local server's state under it too. Results and failures
// are those of platform/private_files.hpp; a policy that cannot be
// resolved fails the operation with EACCES and the resolution error's
// display text.
#pragma once

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/private_files.hpp"

namespace tarnwick::api {

// The state directory of a served pool directory, inside it.
inline constexpr const char* kStateDirName = ".tarnwick-serve";

// The policy of `path`: found at the nearest component named exactly
// `.tarnwick-serve`, from the service installed for the directory above it.
// Nothing outside a state directory, or for a pool without a service. A
// pool directory that cannot be resolved fails with `Io` "failed to resolve
// server state".
core::Result<std::optional<platform::PrivateStatePolicy>> resolve_private_state_policy(
    const std::filesystem::path& path);

// How the policy of a pool directory is found: the lookup of its installed
// service, given the canonical directory. The service layer, which lies
// above this one, sets it when it is part of the program; without one no
// pool has a policy.
using InstalledPolicyLookup =
    core::Result<std::optional<platform::PrivateStatePolicy>> (*)(const std::filesystem::path& canonical_pool_dir);
void set_installed_policy_lookup(InstalledPolicyLookup lookup);

// `call` with the policy of `path`; a policy that cannot be resolved is a
// refusal carrying the resolution error's text.
template <class Call>
auto under_private_state_policy(const std::filesystem::path& path, Call call)
    -> decltype(call(std::optional<platform::PrivateStatePolicy>{})) {
  auto policy = resolve_private_state_policy(path);
  if (!policy) return std::unexpected(platform::PrivateError{EACCES, policy.error().display()});
  return call(*policy);
}

// The canonical text of a pool directory, for comparing pool directories;
// `Io` "failed to access server registry" when it cannot be resolved.
core::Result<std::string> canonical_pool_dir(const std::filesystem::path& path);

// A failure of the private file layer as the cause of an Error.
std::shared_ptr<const core::IoCause> io_cause(const platform::PrivateError& error);

platform::PrivateResult<std::string> read_private_state_file(const std::filesystem::path& path);
platform::PrivateStatus inspect_private_state_path(const std::filesystem::path& path);
platform::PrivateResult<platform::PinnedDirs> verify_private_state_dir(const std::filesystem::path& dir);

}  // namespace tarnwick::api
