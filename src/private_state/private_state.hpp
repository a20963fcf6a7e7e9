// The private files of server state, each under the private state policy
// of its path: a path inside the state directory `.tarnwick-serve` of a
// pool served by an installed service may belong to the pool's owner or to
// the service's account; every other path belongs to the current user
// alone. Results and failures are those of platform/private_files.hpp; a
// policy that cannot be resolved fails the operation with EACCES and the
// resolution error's display text.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/private_files.hpp"

namespace tarnwick::private_state {

// The state directory of a served pool directory, inside it.
inline constexpr const char* kStateDirName = ".tarnwick-serve";

using platform::PinnedDirs;
using platform::PrivateError;
using platform::PrivateHandle;
using platform::PrivateResult;
using platform::PrivateStatePolicy;
using platform::PrivateStatus;

// The policy of `path`: found at the nearest component named exactly
// `.tarnwick-serve`, from the service installed for the directory above it.
// Nothing outside a state directory, or for a pool without a service. A
// pool directory that cannot be resolved fails with `Io` "failed to resolve
// server state".
core::Result<std::optional<PrivateStatePolicy>> resolve_private_state_policy(const std::filesystem::path& path);

// The canonical text of a pool directory, for comparing pool directories;
// `Io` "failed to access server registry" when it cannot be resolved.
core::Result<std::string> canonical_pool_dir(const std::filesystem::path& path);

// A failure of the private file layer as the cause of an Error.
std::shared_ptr<const core::IoCause> io_cause(const PrivateError& error);

PrivateResult<std::string> read_private_state_file(const std::filesystem::path& path);
PrivateStatus inspect_private_state_path(const std::filesystem::path& path);
PrivateResult<PinnedDirs> verify_private_state_dir(const std::filesystem::path& dir);
PrivateResult<PinnedDirs> create_private_state_dir(const std::filesystem::path& dir);
// Read and write, created when missing (a lock file).
PrivateResult<PrivateHandle> open_private_state_file(const std::filesystem::path& path);
// A new file for writing; an existing name fails with EEXIST.
PrivateResult<PrivateHandle> create_private_state_file(const std::filesystem::path& path);
// Under the policy of the target.
PrivateStatus replace_private_state_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tarnwick::private_state
