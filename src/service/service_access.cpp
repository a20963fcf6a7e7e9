/*
 * Gives the service account access to a pool's state, its files and the directories above it, and
 * takes that access back. One recursive walk handles the state tree in both directions; the pool
 * directory, its pool files and its ancestors are changed one by one. The code also keeps private
 * copies of supplied TLS files and puts back a saved server identity. A failure returns at once
 * and earlier changes stay in place, so undoing or repeating them is up to the caller.
 */
#include "service/service_access.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "api/identity_record.hpp"
#include "api/state_policy.hpp"
#include "platform/directory.hpp"
#include "platform/file.hpp"
#include "private_state/service_permissions.hpp"
#include "service/installed_lookup.hpp"
#include "service/service_identity.hpp"

namespace tarnwick::service {
using core::Error;
using core::ErrorKind;
using core::fail;

using platform::ObjectKind;
using platform::PinnedObject;
using platform::PrivateError;
using platform::PrivateOpen;
using platform::PrivateStatePolicy;

namespace fs = std::filesystem;

namespace {

constexpr const char* kStateAccess = "failed to access service state";

Error io_error(std::string_view message, const fs::path& path, const PrivateError& cause) {
  return Error(ErrorKind::Io).with_message(message).with_path(path).with_io_source(api::io_cause(cause));
}

Error io_error(std::string_view message, const fs::path& path, int code) {
  return Error(ErrorKind::Io).with_message(message).with_path(path).with_io_source(code);
}

// The direction of a walk: Share opens the tree to the service account, Reclaim gives it back to
// the owner.
enum class Walk : unsigned char { Share, Reclaim };

// One object of a state tree, already opened as itself, then (for a
// directory) each of its entries, opened inside it.
core::Status walk_object(const fs::path& path, const PinnedObject& object, const PrivateStatePolicy& policy, Walk walk) {
  // A link was never shared (the share refuses it), so there is nothing to
  // take back, and giving it to the owner could hand over what it leads
  // to: a reclaim leaves it, so that a rollback or uninstall can finish.
  const bool linked = object.info.kind == ObjectKind::SymbolicLink ||
                      (object.info.kind == ObjectKind::Regular && object.info.links > 1);
  if (walk == Walk::Reclaim && linked) return {};
  if (object.info.kind == ObjectKind::SymbolicLink) {
    return fail(Error(ErrorKind::Usage).with_message("service paths cannot contain symbolic links").with_path(path));
  }
  const int fd = object.object.fd();
  if (walk == Walk::Share) {
    // Only state that is already private, the policy's or the caller's own.
    if (auto ok = platform::verify_private_acl(fd, policy); !ok) {
      // The caller's own form is what a first share meets. The policy's form turns up when a share
      // is repeated over a tree already converted in whole or in part.
      if (auto own = platform::verify_private_acl(fd, std::nullopt); !own) {
        return fail(io_error(kStateAccess, path, own.error()));
      }
    }
    if (auto ok = private_state::apply_shared_state_access(policy, object); !ok) {
      return fail(io_error(kStateAccess, path, ok.error()));
    }
  } else if (auto ok = private_state::restore_state_owner_at(policy, object); !ok) {
    return fail(io_error(kStateAccess, path, ok.error()));
  }
  // The directory's own access has been changed before its entries are read, so the walk runs from
  // the top down.
  if (object.info.kind != ObjectKind::Directory) return {};
  auto entries = platform::list_directory_at(fd);
  if (!entries) {
    const bool entry_failed = entries.error().step == platform::DirError::Step::Read;
    return fail(io_error(entry_failed ? "failed to inspect service file" : "failed to inspect service directory",
                         path, entries.error().code));
  }
  for (const auto& entry : *entries) {
    const fs::path child_path = path / entry.name;
    // Opened by name inside `fd`, not by the full path, so that renaming a directory above cannot
    // lead the walk into another tree. `child_path` serves the messages.
    auto child = platform::open_child_object(fd, entry.name);
    if (!child) return fail(io_error("failed to inspect service permissions", child_path, child.error()));
    if (auto ok = walk_object(child_path, *child, policy, walk); !ok) return ok;
  }
  return {};
}

core::Status walk_state_tree(const fs::path& path, const PrivateStatePolicy& policy, Walk walk) {
  auto object = platform::open_pinned_object(path);
  if (!object) return fail(io_error("failed to inspect service permissions", path, object.error()));
  return walk_object(path, *object, policy, walk);
}

fs::path state_dir_of(const Installed& installed) { return installed.setup.pool_dir / api::kStateDirName; }

// Every directory above the pool directory, its parent first.
std::vector<fs::path> ancestors_of(const fs::path& pool_dir) {
  std::vector<fs::path> out;
  // For /srv/data/pool the list is /srv/data, /srv and /. The stop at the root path is needed
  // because the parent of / is / again and the loop would not end.
  for (fs::path at = pool_dir.parent_path(); !at.empty(); at = at.parent_path()) {
    out.push_back(at);
    if (at == at.root_path()) break;
  }
  return out;
}

// The bytes of a file the user named, read as root: reached without
// following any link, one link only, and the pool owner's own or readable
// by everyone, so that the copy never shows the owner what it could not
// read itself.
platform::PrivateResult<std::string> read_supplied_file(const fs::path& path, const PrivateStatePolicy& policy) {
  auto object = platform::open_pinned_object(path);
  if (!object) return std::unexpected(object.error());
  const auto& info = object->info;
  if (info.kind != ObjectKind::Regular || info.links != 1) {
    return std::unexpected(PrivateError{EACCES, "supplied TLS files must be regular files, not links"});
  }
  // The mode bit 0004 is read permission for others. A root-owned file of mode 0644 passes, since
  // 0644 & 0004 is 4; with 0640 the result is 0 and the file is refused unless the pool's owner
  // owns it.
  if (info.owner != policy.owner && (info.mode & 0004) == 0) {
    return std::unexpected(PrivateError{EACCES, "supplied TLS files must belong to the pool's owner"});
  }
  // Reopened from the pinned object, so that the bytes come from the very file checked above even
  // if the path names another by now.
  auto data = platform::reopen_fd(object->object.fd(), O_RDONLY);
  if (!data) return std::unexpected(PrivateError{data.error(), {}});
  std::string out;
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    // A read may return less than the buffer holds, and only 0 means the end. With full reads a
    // file of 40000 bytes comes as 16384, 16384 and 7232 bytes, then 0.
    auto n = platform::read_some(data->fd(), buffer);
    if (!n) return std::unexpected(PrivateError{n.error(), {}});
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// Writes all of `bytes` and flushes them to the device; 0 or errno.
int write_and_flush(int fd, std::string_view bytes) {
  if (int rc = platform::write_all(fd, bytes); rc != 0) return rc;
  return platform::sync_file(fd);
}

}  // namespace

core::Status share_state_tree(const fs::path& path, const PrivateStatePolicy& policy) {
  return walk_state_tree(path, policy, Walk::Share);
}

core::Status reclaim_state_tree(const fs::path& path, const PrivateStatePolicy& policy) {
  return walk_state_tree(path, policy, Walk::Reclaim);
}

// Converts the existing state first, then makes the registry directory and the log under the same
// policy. The log is opened and closed again just so that it exists with the right access. The
// pool files come last.
core::Status grant_service_state_access(const Installed& installed) {
  auto policy = installed_state_policy(installed);
  if (!policy) return fail(std::move(policy.error()));
  if (auto ok = share_state_tree(state_dir_of(installed), *policy); !ok) return ok;
  const fs::path service_dir = service_state_dir(installed.setup.pool_dir);
  if (auto made = platform::create_private_dir_all(service_registry_dir(installed.setup.pool_dir), *policy); !made) {
    return fail(io_error(kStateAccess, service_dir, made.error()));
  }
  const fs::path log = service_log_path(installed.setup.pool_dir);
  auto opened = platform::open_private_path(log, PrivateOpen::OpenAlways, *policy);
  if (!opened) return fail(io_error(kStateAccess, log, opened.error()));
  opened->close();
  return set_pool_file_access(installed, true);
}

namespace {

struct PoolEntry {
  fs::path path;
  PinnedObject object;
};

// The entries of the pool directory that are named like pool files
// ("NAME.tarnwick"), each opened as itself inside the directory.
core::Result<std::vector<PoolEntry>> pool_named_entries(const fs::path& pool_dir) {
  auto dir = platform::open_pinned_object(pool_dir);
  if (!dir) return fail(io_error("failed to inspect pools", pool_dir, dir.error()));
  auto entries = platform::list_directory_at(dir->object.fd());
  if (!entries) {
    const bool entry_failed = entries.error().step == platform::DirError::Step::Read;
    return fail(io_error(entry_failed ? "failed to inspect pool" : "failed to inspect pools", pool_dir,
                         entries.error().code));
  }
  std::vector<PoolEntry> out;
  for (const auto& entry : *entries) {
    const fs::path path = pool_dir / entry.name;
    // `a.tarnwick` has the extension `.tarnwick` and the stem `a`; `a.tarnwick.bak` ends in `.bak`
    // and is skipped. A file named just `.tarnwick` is skipped too, because a leading dot does not
    // begin an extension.
    if (path.extension() != ".tarnwick" || path.stem().empty()) continue;
    auto object = platform::open_child_object(dir->object.fd(), entry.name);
    if (!object) return fail(io_error(kStateAccess, path, object.error()));
    out.push_back(PoolEntry{path, std::move(*object)});
  }
  return out;
}

// Only a regular file can be a pool; a link, named pipe, socket, device or
// directory of a pool's name is passed by, and its target never touched.
bool passed_by(const PoolEntry& entry) { return entry.object.info.kind != ObjectKind::Regular; }

}  // namespace

// The same steps serve grant and revoke: the directory itself, then each pool file through its
// pinned object, so that a file swapped in under the name meanwhile is not the one changed.
core::Status set_pool_file_access(const Installed& installed, bool grant) {
  auto policy = installed_state_policy(installed);
  if (!policy) return fail(std::move(policy.error()));
  const fs::path& pool_dir = installed.setup.pool_dir;
  if (auto ok = private_state::set_service_pool_access(*policy, pool_dir, grant, false); !ok) {
    return fail(io_error(kStateAccess, pool_dir, ok.error()));
  }
  auto entries = pool_named_entries(pool_dir);
  if (!entries) return fail(std::move(entries.error()));
  for (const auto& entry : *entries) {
    if (passed_by(entry)) continue;
    if (auto ok = private_state::set_service_pool_access_at(*policy, entry.object, grant, false); !ok) {
      return fail(io_error(kStateAccess, entry.path, ok.error()));
    }
  }
  return {};
}

// Lists the entries that set_pool_file_access leaves alone. An empty list also stands for a
// directory that could not be read. The result is sorted because a directory is listed in no fixed
// order.
std::vector<fs::path> pool_entries_passed_by(const fs::path& pool_dir) {
  std::vector<fs::path> out;
  auto entries = pool_named_entries(pool_dir);
  if (!entries) return out;
  for (const auto& entry : *entries) {
    if (passed_by(entry)) out.push_back(entry.path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Works upward from the pool directory's parent. `granted` receives just the directories this call
// changed, and after a failure it still holds those done so far, so that the caller can tell them
// from access that was there before.
core::Status grant_ancestor_traversal(const Installed& installed, std::vector<fs::path>& granted) {
  auto policy = installed_state_policy(installed);
  if (!policy) return fail(std::move(policy.error()));
  for (const auto& dir : ancestors_of(installed.setup.pool_dir)) {
    auto changed = private_state::grant_service_traversal(*policy, dir);
    if (!changed) return fail(io_error(kStateAccess, dir, changed.error()));
    if (*changed) granted.push_back(dir);
  }
  return {};
}

// Goes from the root down, the reverse of the grant: /, /srv, then /srv/data for /srv/data/pool.
// It asks for removal at each directory without knowing which ones an install had changed.
core::Status revoke_ancestor_traversal(const Installed& installed) {
  auto policy = installed_state_policy(installed);
  if (!policy) return fail(std::move(policy.error()));
  const auto dirs = ancestors_of(installed.setup.pool_dir);
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (auto ok = private_state::set_service_pool_access(*policy, *it, false, true); !ok) {
      return fail(io_error(kStateAccess, *it, ok.error()));
    }
  }
  return {};
}

// Replaces each newly supplied TLS path in the options with a private copy in the service's state,
// so that the service does not depend on the user's file. `installed` is changed in place, one
// option at a time, and `created` tells the caller which copies to remove if a later step fails.
core::Status retain_supplied_tls_material(Installed& installed, const std::optional<Setup>& previous,
                                    std::string_view run_name, std::vector<fs::path>& created) {
  auto policy = installed_state_policy(installed);
  if (!policy) return fail(std::move(policy.error()));
  using Option = std::optional<fs::path> serve_config::ServeRunArgs::*;
  // Pairs an option, as a pointer to member, with the ending of its copy's name, so that one loop
  // can read the same option in the old and the new record.
  struct Supplied {
    Option option;
    const char* suffix;
  };
  static constexpr std::array<Supplied, 3> kSupplied{{{&serve_config::ServeRunArgs::tls_cert, "cert.pem"},
                                                      {&serve_config::ServeRunArgs::tls_key, "key.pem"},
                                                      {&serve_config::ServeRunArgs::front_cert, "front.pem"}}};
  const fs::path service_dir = service_state_dir(installed.setup.pool_dir);
  for (const auto& supplied : kSupplied) {
    auto& value = installed.setup.run.*supplied.option;
    if (!value) continue;
    // A value equal to the previous record's was dealt with by the install that wrote it, so it is
    // kept and the file is not copied again.
    if (previous && (previous->run.*supplied.option) == value) continue;
    auto bytes = read_supplied_file(*value, *policy);
    if (!bytes) return fail(io_error("failed to read supplied TLS material", *value, bytes.error()));
    // With a `run_name` of 42 the certificate goes to tls-42-cert.pem. The name should differ
    // between runs, since the file is opened as a new one.
    const fs::path target = service_dir / ("tls-" + std::string(run_name) + "-" + supplied.suffix);
    auto file = platform::open_private_path(target, PrivateOpen::CreateNew, *policy);
    if (!file) return fail(io_error(kStateAccess, target, file.error()));
    // Listed before the write, so that the caller also learns of a half-written copy.
    created.push_back(target);
    if (int rc = write_and_flush(file->fd(), *bytes); rc != 0) {
      return fail(io_error("failed to retain TLS material", target, rc));
    }
    value = target;
  }
  return {};
}

// Holds the state directory's `lock` while it works; if a server has it, nothing is written. The
// identity is flushed to a temporary file and then moved over the target, so that the target
// itself is not written piece by piece.
core::Status restore_server_identity(const Installed& installed, std::string_view identity) {
  auto policy = installed_state_policy(installed);
  if (!policy) return fail(std::move(policy.error()));
  const fs::path state_dir = state_dir_of(installed);
  const fs::path lock_path = state_dir / "lock";
  auto lock = platform::open_private_path(lock_path, PrivateOpen::OpenAlways, *policy);
  if (!lock) return fail(io_error(kStateAccess, lock_path, lock.error()));
  if (int rc = platform::try_lock_exclusive(lock->fd()); rc != 0) {
    return fail(io_error("another server owns this pool directory", lock_path, rc));
  }
  const fs::path temporary = state_dir / "identity.restore.json";
  const fs::path target = state_dir / api::kIdentityFileName;
  {
    // The inner block closes the temporary file before it is moved.
    auto file = platform::open_private_path(temporary, PrivateOpen::CreateNew, *policy);
    if (!file) return fail(io_error(kStateAccess, temporary, file.error()));
    if (int rc = write_and_flush(file->fd(), identity); rc != 0) {
      return fail(io_error("failed to restore server identity", temporary, rc));
    }
  }
  if (auto moved = platform::replace_private_file(temporary, target, *policy); !moved) {
    return fail(io_error(kStateAccess, target, moved.error()));
  }
  platform::unlock(lock->fd());
  return {};
}

}  // namespace tarnwick::service
