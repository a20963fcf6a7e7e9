// The private files the server creates and replaces in its state, each
// under the private state policy of its path (api/state_policy.hpp, where
// the operations that only read are too). Results and failures are those
// of platform/private_files.hpp.
#pragma once

#include <filesystem>

#include "platform/private_files.hpp"

namespace tarnwick::private_state {

using platform::PinnedDirs;
using platform::PrivateError;
using platform::PrivateHandle;
using platform::PrivateResult;
using platform::PrivateStatePolicy;
using platform::PrivateStatus;

PrivateResult<PinnedDirs> create_private_state_dir(const std::filesystem::path& dir);
// Read and write, created when missing (a lock file).
PrivateResult<PrivateHandle> open_private_state_file(const std::filesystem::path& path);
// A new file for writing; an existing name fails with EEXIST.
PrivateResult<PrivateHandle> create_private_state_file(const std::filesystem::path& path);
// Under the policy of the target.
PrivateStatus replace_private_state_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tarnwick::private_state
