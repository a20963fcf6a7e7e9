/*
 * Changes and checks the owners, mode bits and POSIX ACLs of files that a service account and a
 * pool's owner share. Functions given a path open the object once with open_pinned_object and then
 * work from its descriptor and recorded info, so what was checked is what gets changed. Pool
 * access goes through set_service_pool_access_at, which leaves traversal grants to
 * grant_traversal_at. Private state takes the shared form in apply_shared_state_access and goes
 * back to one owner in restore_state_owner_at. Installed state is only inspected:
 * verify_installed_state returns contents after kind, owner and ACL have passed.
 */
#include "private_state/service_permissions.hpp"

#include <cerrno>
#include <vector>

#include "platform/posix_acl.hpp"
#include "platform/system_account.hpp"

namespace tarnwick::private_state {

namespace {

using platform::ObjectKind;

// A longer file is cut at this size rather than refused, so a caller that parses the contents may
// hold a partial text.
constexpr std::size_t kInstalledStateLimit = 65536;
constexpr mode_t kGroupWrite = 0020;
constexpr mode_t kOtherWrite = 0002;
// Entry rights: pass through; read, write and pass through (a file's
// execute bit is not part of modifying it).
constexpr std::uint16_t kTraverse = platform::kAclExecute;
// Read 4 + write 2 + search 1 = 7; a file's entry below leaves out the 1 and is 6.
constexpr std::uint16_t kDirModify = 7;
constexpr std::uint16_t kFileModify = 6;

// A refusal by a rule of this code carries EACCES and a text; sys below passes on an error code
// with an empty text.
std::unexpected<PrivateError> refuse(const char* text) { return std::unexpected(PrivateError{EACCES, text}); }
std::unexpected<PrivateError> sys(int code) { return std::unexpected(PrivateError{code, {}}); }

// A file with two names counts as linked, because a change made through one name shows under the
// other. Directories are left out: their link count can exceed 1 without any hard link.
bool linked(const platform::ObjectInfo& info) {
  return info.kind == ObjectKind::SymbolicLink || (info.kind == ObjectKind::Regular && info.links > 1);
}

// Write access for anyone but root, in the mode bits or the ACL of an
// installed-state object; nothing when there is none.
PrivateStatus check_installed_acl(const platform::PinnedObject& object) {
  const int fd = object.object.fd();
  if (object.info.kind == ObjectKind::Directory) {
    // The default ACL is refused for being there at all, whatever it grants, since objects created
    // in the directory would inherit it.
    auto inherited = platform::read_posix_acl(fd, platform::AclKind::Default);
    if (!inherited) return sys(inherited.error());
    if (inherited->present) return refuse("installed state must disable inherited permissions");
  }
  constexpr const char* kWrite = "installed state grants non-root write access";
  // Mode 0664 with group 50 is refused, while the same mode with group 0 passes, as root's group
  // may write.
  if ((object.info.mode & kOtherWrite) != 0 || ((object.info.mode & kGroupWrite) != 0 && object.info.group != 0)) {
    return refuse(kWrite);
  }
  // The mode bits are not enough. With an ACL the group bits show the mask, so under group 0 a
  // named user's write entry gets past the test above and is found only here.
  auto acl = platform::read_posix_acl(fd, platform::AclKind::Access);
  if (!acl) return sys(acl.error());
  if (acl->malformed) return refuse("invalid installed access rule");
  namespace tag = platform::acl_tag;
  for (const auto& entry : acl->entries) {
    // The mask is not applied: an entry that holds write is refused even where the mask would
    // currently cancel it.
    const bool writes = (entry.perm & platform::kAclWrite) != 0;
    switch (entry.tag) {
      // The owner's entry needs no test because verify_installed_state has already required root
      // as owner, and the mask grants nothing by itself.
      case tag::kUserObj:
      case tag::kMask:
        break;
      case tag::kUser:
      case tag::kGroup:
        if (writes && entry.id != 0) return refuse(kWrite);
        break;
      case tag::kGroupObj:
        if (writes && object.info.group != 0) return refuse(kWrite);
        break;
      case tag::kOther:
        if (writes) return refuse(kWrite);
        break;
      // An entry of an unknown kind cannot be judged, so it refuses the object instead of being
      // skipped.
      default:
        return refuse("unsupported installed access rule");
    }
  }
  return {};
}

}  // namespace

bool policy_allows_account(const PrivateStatePolicy& policy, uid_t account) {
  return account == policy.owner || account == policy.service;
}

// Being owned by uid 0 is not enough: for a process running as uid 1000 this is false even for
// root's objects.
bool is_root_owner(uid_t account) { return account == 0 && platform::current_user_id() == 0; }

PrivateStatus verify_pool_dir_owner(const std::filesystem::path& path) {
  auto object = platform::open_pinned_object(path);
  if (!object) return std::unexpected(object.error());
  if (object->info.kind != ObjectKind::Directory) return refuse("pool directory must be a real directory");
  const uid_t owner = object->info.owner;
  // A process running as root gets no exception for other users' directories: owner 1000 with
  // current user 0 is refused.
  if (owner != platform::current_user_id() && !is_root_owner(owner)) {
    return refuse("selected pool belongs to another user");
  }
  return {};
}

namespace {

// The service's way through a directory above its pool: nothing when it
// may pass already (as others may, say), else its own entry, search added
// to what it held. Whether the list changed.
PrivateResult<bool> grant_traversal_at(const PrivateStatePolicy& policy, const platform::PinnedObject& object) {
  const auto& info = object.info;
  if (info.kind != ObjectKind::Directory) return refuse("pool permissions require real files");
  const int fd = object.object.fd();
  auto acl = platform::read_posix_acl(fd, platform::AclKind::Access);
  if (!acl) return sys(acl.error());
  if (acl->malformed) return sys(EINVAL);
  // Without an ACL the mode bits are turned into equivalent entries, so one test below serves both
  // cases.
  const auto entries = acl->present ? acl->entries : platform::posix_acl_from_mode(info.mode);
  // An account without an entry is in no group.
  auto groups = platform::account_groups(policy.service);
  // Only a missing account counts as having no groups. Any other lookup failure stops here, since
  // a decision on an incomplete group list could write an entry that is not needed.
  if (!groups && groups.error() != ENOENT) return sys(groups.error());
  const std::vector<gid_t> member_of = groups ? std::move(*groups) : std::vector<gid_t>{};
  if (platform::posix_acl_grants(entries, info.owner, info.group, policy.service, member_of, kTraverse)) return false;
  // Starts from the rights the service's own entry already has, so that adding search does not
  // drop them: an entry with read (4) becomes 4 | 1 = 5, and no entry gives 0 | 1 = 1.
  std::uint16_t held = 0;
  for (const auto& e : entries) {
    if (e.tag == platform::acl_tag::kUser && e.id == policy.service) held = e.perm;
  }
  if (int rc = platform::set_posix_acl_user(fd, info.mode, platform::AclKind::Access, policy.service,
                                            static_cast<std::uint16_t>(held | kTraverse));
      rc != 0) {
    return sys(rc);
  }
  return true;
}

}  // namespace

PrivateResult<bool> grant_service_traversal(const PrivateStatePolicy& policy, const std::filesystem::path& path) {
  auto object = platform::open_pinned_object(path);
  if (!object) return std::unexpected(object.error());
  return grant_traversal_at(policy, *object);
}

PrivateStatus set_service_pool_access(const PrivateStatePolicy& policy, const std::filesystem::path& path, bool grant,
                                      bool traverse_only) {
  auto object = platform::open_pinned_object(path);
  if (!object) return std::unexpected(object.error());
  return set_service_pool_access_at(policy, *object, grant, traverse_only);
}

// Traversal grants leave first; the rest checks kind, links and owner before the first change.
// Entries are then written one by one, and an error returns at once with the earlier ones left as
// written.
PrivateStatus set_service_pool_access_at(const PrivateStatePolicy& policy, const platform::PinnedObject& object,
                                         bool grant, bool traverse_only) {
  // Whether an entry was written does not matter to this caller, so the flag is dropped and only
  // an error is passed on.
  if (traverse_only && grant) {
    auto granted = grant_traversal_at(policy, object);
    if (!granted) return std::unexpected(granted.error());
    return {};
  }
  const auto& info = object.info;
  // A revoke only takes the service's entries away, which widens nothing
  // wherever a hard link leads; a symbolic link carries none.
  if (!grant && info.kind == ObjectKind::SymbolicLink) return {};
  const bool revoking_link = !grant && info.kind == ObjectKind::Regular && linked(info);
  if ((linked(info) && !revoking_link) || (info.kind != ObjectKind::Regular && info.kind != ObjectKind::Directory)) {
    return refuse("pool permissions require real files");
  }
  const uid_t owner = info.owner;
  // Directories above the pool may belong to anyone, so the owner is tested only for the pool's
  // own objects.
  if (!traverse_only && !policy_allows_account(policy, owner) && !is_root_owner(owner)) {
    return refuse("selected pool must belong to its owner or service");
  }
  const int fd = object.object.fd();
  auto entry = [&](platform::AclKind kind, uid_t uid, std::uint16_t perm) -> PrivateStatus {
    // An empty value asks for the entry's removal, so on a revoke the perm argument has no effect.
    const std::optional<std::uint16_t> wanted = grant ? std::optional<std::uint16_t>(perm) : std::nullopt;
    if (int rc = platform::set_posix_acl_user(fd, info.mode, kind, uid, wanted); rc != 0) return sys(rc);
    return {};
  };
  // Only the access ACL is touched, because traversal was never granted through the default ACL.
  if (traverse_only) return entry(platform::AclKind::Access, policy.service, kTraverse);  // a revoke
  const bool dir = info.kind == ObjectKind::Directory;
  const std::uint16_t modify = dir ? kDirModify : kFileModify;
  std::vector<platform::AclKind> kinds{platform::AclKind::Access};
  // New pool files inherit the directory's entries.
  if (dir) kinds.push_back(platform::AclKind::Default);
  for (auto kind : kinds) {
    if (auto ok = entry(kind, policy.service, modify); !ok) return ok;
    // The owner's full access: already its own when it owns the object, but
    // not over pool files the service creates, which inherit the default
    // entries. A revoke leaves it, unless only the service needed it.
    const bool inherited_only = kind == platform::AclKind::Default && owner == policy.owner;
    if ((grant && owner != policy.owner) || inherited_only) {
      if (auto ok = entry(kind, policy.owner, modify); !ok) return ok;
    }
  }
  // What the service made goes back to the owner before its account goes,
  // whose uid a later account may get.
  if (!grant && !revoking_link && owner == policy.service && policy.service != policy.owner) {
    if (int rc = platform::give_to_account(fd, policy.owner); rc != 0) return sys(rc);
  }
  return {};
}

PrivateStatus apply_shared_state_access(const PrivateStatePolicy& policy, const platform::PinnedObject& object) {
  const auto kind = object.info.kind;
  if (kind != ObjectKind::Regular && kind != ObjectKind::Directory) {
    return refuse("permissions require a real file or directory");
  }
  // Symbolic links were refused by the kind test, so this catches regular files with more than one
  // name.
  if (linked(object.info)) return refuse("permissions cannot change a hard link");
  // An object root made is handed to the pool's owner: the accounts of the
  // policy could not use it otherwise.
  const std::optional<uid_t> owner =
      object.info.owner == 0 && policy.owner != 0 ? std::optional<uid_t>(policy.owner) : std::nullopt;
  // An empty owner leaves the ownership as it is.
  return platform::make_shared_private(object.object.fd(), kind, policy, owner);
}

PrivateStatus restore_state_owner_at(const PrivateStatePolicy& policy, const platform::PinnedObject& object) {
  const int fd = object.object.fd();
  // The object must already be private, either in the policy's shared form or to one user, before
  // it is handed over. If both checks fail, the error of the second is returned.
  if (auto ok = platform::verify_private_acl(fd, policy); !ok) {
    if (auto own = platform::verify_private_acl(fd, std::nullopt); !own) return own;
  }
  const auto kind = object.info.kind;
  if (linked(object.info)) return refuse("permissions cannot change a hard link");
  return platform::make_owner_only(fd, kind, policy.owner);
}

// With set_owner false, access is not consulted and only the permissions change.
PrivateStatus apply_owner_only_access(const std::filesystem::path& path, const OwnerOnlyAccess& access,
                                      bool set_owner) {
  auto object = platform::open_pinned_object(path);
  if (!object) return std::unexpected(object.error());
  const auto kind = object->info.kind;
  if (kind != ObjectKind::Regular && kind != ObjectKind::Directory) {
    return refuse("permissions require a real file or directory");
  }
  if (linked(object->info)) return refuse("permissions cannot change a hard link");
  return platform::make_owner_only(object->object.fd(), kind,
                                   set_owner ? std::optional<uid_t>(access.owner) : std::nullopt);
}

PrivateStatus restore_state_owner(const PrivateStatePolicy& policy, const std::filesystem::path& path) {
  auto object = platform::open_pinned_object(path);
  if (!object) return std::unexpected(object.error());
  return restore_state_owner_at(policy, *object);
}

PrivateResult<std::string> verify_installed_state(const std::filesystem::path& path) {
  auto object = platform::open_pinned_object(path);
  if (!object) return std::unexpected(object.error());
  const auto kind = object->info.kind;
  if (linked(object->info) || (kind != ObjectKind::Regular && kind != ObjectKind::Directory)) {
    return refuse("installed state must use real files");
  }
  if (object->info.owner != 0) return refuse("installed state must belong to root");
  // Comes before the read, so contents that a non-root account could have written are never
  // returned.
  if (auto ok = check_installed_acl(*object); !ok) return std::unexpected(ok.error());
  if (kind == ObjectKind::Directory) return std::string();
  return platform::read_file_prefix(object->object.fd(), kInstalledStateLimit);
}

}  // namespace tarnwick::private_state
