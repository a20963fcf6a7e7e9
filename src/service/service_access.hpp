// The access an installed server's own account needs to its pool, given at
// install and taken back at uninstall: its share of the pool's private
// state, read and write on the pool directory and its pool files, passage
// through the directories above, private copies of TLS files the user
// supplied from elsewhere, and a saved server identity put back.
//
// They run as root in the privileged service operation, inside trees the
// pool's owner controls: every object is opened as itself, one component at
// a time from pinned directories, symbolic links and hard links are
// refused, and owners, modes and ACLs change only through the opened
// descriptor. Each stops at its first failure; what it changed stays
// changed, for the caller's rollback or a later walk of the same kind.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/private_files.hpp"
#include "service/installed_records.hpp"

namespace tarnwick::service {

// Gives `path`, and for a directory everything below it, to both accounts
// of the policy (platform::make_shared_private), keeping owners; objects of
// root's go to the pool's owner. The objects must already be private to
// the policy's accounts or to the caller.
core::Status share_state_tree(const std::filesystem::path& path, const platform::PrivateStatePolicy& policy);
// Gives `path` and everything below it back to the pool's owner alone.
core::Status reclaim_state_tree(const std::filesystem::path& path, const platform::PrivateStatePolicy& policy);

// Shares the state directory, creates the service's registry directory
// and log file, and grants access to the pool directory and its pool files.
core::Status grant_service_state_access(const Installed& installed);
// Grants or revokes the service's access to the pool directory and to each
// "*.tarnwick" regular file in it; other entries are left alone.
core::Status set_pool_file_access(const Installed& installed, bool grant);
// The "*.tarnwick" entries of the pool directory that are not regular files
// (links, named pipes, sockets, directories), which that access passes by,
// in name order; nothing when the directory cannot be read.
std::vector<std::filesystem::path> pool_entries_passed_by(const std::filesystem::path& pool_dir);
// Lets the service pass through every directory above the pool directory,
// its parent first, with the least right (grant_service_traversal); each
// one that needed an entry is appended to `granted`, so that a rollback
// revokes exactly those, last first.
core::Status grant_ancestor_traversal(const Installed& installed, std::vector<std::filesystem::path>& granted);
// Takes that passage back, from "/" down to the parent.
core::Status revoke_ancestor_traversal(const Installed& installed);

// For each of `tls_cert`, `tls_key` and `front_cert` that is set and
// differs from `previous` (an unchanged one already names a copy), copies
// the file into the service state directory as "tls-" + run name + "-" +
// "cert.pem", "key.pem" or "front.pem", private under the policy, appends
// the copy to `created` and points the option at it.
core::Status retain_supplied_tls_material(Installed& installed, const std::optional<Setup>& previous,
                                          std::string_view run_name, std::vector<std::filesystem::path>& created);
// Puts saved `identity.json` bytes back, under the pool directory's server
// lock: fails rather than change the identity under a running server.
core::Status restore_server_identity(const Installed& installed, std::string_view identity);

}  // namespace tarnwick::service
