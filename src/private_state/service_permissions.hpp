// What the service installer and the service host do to permissions.
//
// The service runs as an account of its own, so the pool directory, its
// pool files and the directories above it carry ACL entries for that
// account while the service is installed, and the pool's private state is
// shared between the pool's owner and the service (platform/private_files).
// Every change is made on an object opened as itself from pinned parents,
// never by path. Owners are uids; uid 0 is root.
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
// Grants or revokes the service account's access to a pool directory or
// pool file: read and write (and search, for a directory, inherited by new
// pool files), with full access for the pool's owner when it does not own
// the object; revoking removes the service's entries alone. With
// `traverse_only`, a directory above the pool, whose owner is not checked:
// granting is grant_service_traversal, revoking removes the service's entry.
PrivateStatus set_service_pool_access(const PrivateStatePolicy& policy, const std::filesystem::path& path, bool grant,
                                      bool traverse_only);
// The same on an object already opened as itself.
PrivateStatus set_service_pool_access_at(const PrivateStatePolicy& policy, const platform::PinnedObject& object,
                                         bool grant, bool traverse_only);
// Lets the service account pass through a directory above its pool with
// the least right: nothing when it may already (its groups', the others'
// or its own entry), else search alone, added to any entry it held, not
// inherited. Whether an entry was written.
PrivateResult<bool> grant_service_traversal(const PrivateStatePolicy& policy, const std::filesystem::path& path);
// Puts the opened object in the shared form of the policy, keeping its
// owner (an object of root's goes to the pool's owner).
PrivateStatus apply_shared_state_access(const PrivateStatePolicy& policy, const platform::PinnedObject& object);
// restore_state_owner on an object already opened as itself.
PrivateStatus restore_state_owner_at(const PrivateStatePolicy& policy, const platform::PinnedObject& object);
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
