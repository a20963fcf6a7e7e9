/*
 * Runs the platform layer's private file operations under the policy that
 * under_private_state_policy passes to a callback for a given path. The callbacks take the policy
 * as `const auto&`, so they fit whatever type it has.
 */
#include "private_state/private_state.hpp"

#include "api/state_policy.hpp"

namespace tarnwick::private_state {
using api::under_private_state_policy;

PrivateResult<PinnedDirs> create_private_state_dir(const std::filesystem::path& dir) {
  return under_private_state_policy(dir,
                                    [&](const auto& policy) { return platform::create_private_dir_all(dir, policy); });
}

PrivateResult<PrivateHandle> open_private_state_file(const std::filesystem::path& path) {
  return under_private_state_policy(path, [&](const auto& policy) {
    return platform::open_private_path(path, platform::PrivateOpen::OpenAlways, policy);
  });
}

// CreateNew, where open_private_state_file uses OpenAlways, is what makes an existing file an
// error here.
PrivateResult<PrivateHandle> create_private_state_file(const std::filesystem::path& path) {
  return under_private_state_policy(path, [&](const auto& policy) {
    return platform::open_private_path(path, platform::PrivateOpen::CreateNew, policy);
  });
}

// The policy found for `target` covers the whole replacement; `source` gets no lookup of its own.
PrivateStatus replace_private_state_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  return under_private_state_policy(
      target, [&](const auto& policy) { return platform::replace_private_file(source, target, policy); });
}

}  // namespace tarnwick::private_state
