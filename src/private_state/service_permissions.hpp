// What the service installer and the service host do to permissions.
//
// The service runs as the pool's owner on this platform, so the state of a
// served pool already belongs to the account that uses it: granting or
// revoking the service's access checks the object and changes nothing.
// Owners are uids; uid 0 is root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "private_state/private_state.hpp"

namespace tarnwick::private_state {

// Access for one owner alone: 0600 for a file, 0700 for a directory, no ACL
// entries.
struct OwnerOnlyAccess {
  uid_t owner = 0;
};

// Whether `account` is either account of the policy.
bool policy_allows_account(const PrivateStatePolicy& policy, uid_t account);
// Whether `account` is root (uid 0) and so is the current user.
bool is_root_owner(uid_t account);

// A real directory owned by the current user (or by root when the current
// user is root).
PrivateStatus verify_pool_dir_owner(const std::filesystem::path& path);
// Checks a pool directory (or, `traverse_only`, a directory above it) for
// the service's access; grants and revokes change nothing here.
PrivateStatus set_service_pool_access(const PrivateStatePolicy& policy, const std::filesystem::path& path, bool grant,
                                      bool traverse_only);
// Makes the object owner-only; with `set_owner`, the owner of `access`
// becomes its owner.
PrivateStatus apply_owner_only_access(const std::filesystem::path& path, const OwnerOnlyAccess& access,
                                      bool set_owner);
// Hands an object that is private (under the policy, or to the current user
// alone) to the pool's owner alone.
PrivateStatus restore_state_owner(const PrivateStatePolicy& policy, const std::filesystem::path& path);
// A file or directory of the installed service that only root may change;
// its contents (at most the first 64 KiB; empty for a directory).
PrivateResult<std::string> verify_installed_state(const std::filesystem::path& path);

}  // namespace tarnwick::private_state
