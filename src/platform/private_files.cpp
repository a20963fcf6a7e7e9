/*
 * Opens, creates, checks and moves files and directories that only their allowed accounts may
 * reach. A path is made absolute, then walked from the root one real directory at a time; the
 * descriptors stay open, and the final name is looked up inside the pinned parent, so a directory
 * swapped meanwhile cannot redirect the work. Access checks read owner, links, mode and lists from
 * an open descriptor. Without a policy the acting user alone is allowed; with one, its owner and
 * service are. New objects start owner-only, get their final access and are then verified like
 * existing ones.
 */
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <system_error>

#include "platform/elevation.hpp"
#include "platform/posix_acl.hpp"
#include "platform/proc_fd.hpp"

namespace tarnwick::platform {

namespace {

constexpr const char* kRealDirs = "private state must use real directories";
constexpr const char* kNoModes = "private state needs a filesystem that enforces POSIX access permissions";
constexpr const char* kLinked = "private state must not be a symbolic link or hard link";
constexpr const char* kNotMine = "private state must belong to this user and have restricted access";
constexpr const char* kInherited = "private state must disable default ACLs";
constexpr const char* kUnsupportedEntry = "private state has an unsupported ACL entry";
constexpr const char* kInvalidEntry = "private state has an invalid ACL entry";
constexpr const char* kOtherUser = "private state grants access to another user";
constexpr const char* kNotFile = "private state file must be a regular file";
constexpr const char* kNotDir = "private state path must be a directory";
constexpr const char* kOneDir = "private state replacement must stay in one directory";
constexpr const char* kEmptyPath = "cannot make an empty path absolute";

std::unexpected<PrivateError> refuse(const char* text) { return std::unexpected(PrivateError{EACCES, text}); }
std::unexpected<PrivateError> invalid(const char* text) { return std::unexpected(PrivateError{EINVAL, text}); }
std::unexpected<PrivateError> sys(int code) { return std::unexpected(PrivateError{code, {}}); }

// The owner a new object is handed to: the account an administrator works
// for, when that is not the administrator itself.
std::optional<uid_t> owner_of_new() {
  const uid_t me = current_user_id();
  return me == ::geteuid() ? std::nullopt : std::optional<uid_t>(me);
}

int openat_retry(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The object itself, never what a symbolic link at its name points to.
SysResult<File> open_as_itself(int dirfd, const std::string& name) {
  // O_PATH needs no permission on the object itself and does not open a device or wait on a FIFO;
  // with O_NOFOLLOW a symbolic link gives a descriptor of the link, which later checks can
  // recognise and refuse.
  int fd = openat_retry(dirfd, name.c_str(), O_PATH | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno);
  return File(fd);
}

// A path split into the directory that holds it and its name there; "/" is
// "." inside itself.
struct Placed {
  std::filesystem::path parent;
  std::string name;
};


PrivateStatus check_filesystem(int dirfd) {
  struct statfs fs {};
  if (::fstatfs(dirfd, &fs) != 0) return sys(errno);
  if (!filesystem_keeps_modes(static_cast<long>(fs.f_type))) return refuse(kNoModes);
  return {};
}

PrivateError pin_failure(const std::filesystem::path& dir, const PrivateError& cause) {
  // The cause's code is kept next to the new text, because remove_pinned_file hands on the code
  // alone.
  return PrivateError{cause.code, "failed to pin directory " + dir.string() + ": " + cause.display()};
}

Placed place(const std::filesystem::path& absolute) {
  if (absolute == absolute.root_path()) return {absolute, "."};
  return {absolute.parent_path(), absolute.filename().string()};
}

// An object's name inside its pinned parent.
struct InParent {
  PinnedDirs parent;
  std::string name;
};

// `path` made absolute and its parent pinned; with `check_fs`, the parent's
// file system must keep modes.
PrivateResult<InParent> pin_parent(const std::filesystem::path& path, bool check_fs) {
  auto absolute = absolute_private_path(path);
  if (!absolute) return std::unexpected(absolute.error());
  auto placed = place(*absolute);
  auto pins = open_ancestor_dirs(placed.parent);
  if (!pins) return std::unexpected(pins.error());
  if (check_fs) {
    if (auto ok = check_filesystem(pins->fd()); !ok) return std::unexpected(ok.error());
  }
  return InParent{std::move(*pins), std::move(placed.name)};
}

// Looks first and opens for data later: the O_PATH descriptor is checked for kind and access, and
// only a file that passes is opened for reading or writing. Inspect stops at the checked O_PATH
// handle and accepts directories too.
PrivateResult<PrivateHandle> open_existing(int dirfd, const std::string& name, PrivateOpen use,
                                           const std::optional<PrivateStatePolicy>& policy) {
  auto object = open_as_itself(dirfd, name);
  if (!object) return sys(object.error());
  if (use != PrivateOpen::Inspect) {
    auto info = object_info(object->fd());
    if (!info) return std::unexpected(info.error());
    if (info->kind == ObjectKind::Directory || info->kind == ObjectKind::Other) return refuse(kNotFile);
  }
  if (auto ok = verify_private_acl(object->fd(), policy); !ok) return std::unexpected(ok.error());
  if (use == PrivateOpen::Inspect) return PrivateHandle(std::move(*object));
  // Reopened through the checked descriptor, so the data handle is of the
  // very object that passed.
  auto data = reopen_fd(object->fd(), use == PrivateOpen::Read ? O_RDONLY : O_RDWR);
  if (!data) return sys(data.error());
  return PrivateHandle(std::move(*data));
}

// A new object's access: owner-only, or shared under a policy; made by root
// for a policy, it goes to the pool's owner.
PrivateStatus make_new_private(int fd, ObjectKind kind, const std::optional<PrivateStatePolicy>& policy) {
  if (!policy) return make_owner_only(fd, kind, owner_of_new());
  // Changing an object's owner takes root; any other caller keeps its own ownership, which the
  // verification afterwards holds against the policy.
  const std::optional<uid_t> owner = ::geteuid() == 0 ? std::optional<uid_t>(policy->owner) : std::nullopt;
  return make_shared_private(fd, kind, *policy, owner);
}

PrivateResult<PrivateHandle> create_new(int dirfd, const std::string& name, PrivateOpen use,
                                        const std::optional<PrivateStatePolicy>& policy) {
  const int access = use == PrivateOpen::CreateNew ? O_WRONLY : O_RDWR;
  // O_EXCL makes an existing name, a link included, fail with EEXIST, which the open-always loop
  // relies on. Mode 0600 keeps the file closed to others until its final access is set.
  int fd = openat_retry(dirfd, name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | access, 0600);
  if (fd < 0) return sys(errno);
  File file(fd);
  if (auto ok = make_new_private(fd, ObjectKind::Regular, policy); !ok) return std::unexpected(ok.error());
  // Reads back what the file system really stored, which may differ from what was asked for.
  if (auto ok = verify_private_acl(fd, policy); !ok) return std::unexpected(ok.error());
  return PrivateHandle(std::move(file));
}

}  // namespace

std::string PrivateError::display() const { return text.empty() ? system_error_text(code) : text; }

uid_t current_user_id() { return acting_account().value_or(::geteuid()); }

PrivateResult<std::filesystem::path> absolute_private_path(const std::filesystem::path& path) {
  if (path.empty()) return invalid(kEmptyPath);
  // The system calls take C strings and would stop at the null character, so a different path
  // would be used than the one given.
  if (path.native().find('\0') != std::string::npos) return invalid("path contains a null character");
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return sys(ec.value());
  // Purely textual: "/a/link/../b/" becomes "/a/b/" without looking at link, and the next line
  // drops the trailing slash to give "/a/b".
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute != absolute.root_path()) absolute = absolute.parent_path();
  return absolute;
}

// For "/a/b" the parts are "/", "a" and "b", giving three descriptors, each opened relative to the
// one before, the last being "/a/b" itself. O_NOFOLLOW turns a link into a descriptor of the link,
// which fails the directory test instead of being followed.
PrivateResult<PinnedDirs> open_ancestor_dirs(const std::filesystem::path& path) {
  auto absolute = absolute_private_path(path);
  if (!absolute) return std::unexpected(absolute.error());
  PinnedDirs pins;
  std::filesystem::path reached;
  for (const auto& part : *absolute) {
    reached /= part;
    int fd = pins.fds_.empty() ? openat_retry(AT_FDCWD, "/", O_PATH | O_DIRECTORY)
                               : openat_retry(pins.fd(), part.c_str(), O_PATH | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(pin_failure(reached, PrivateError{errno, {}}));
    File dir(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(pin_failure(reached, PrivateError{errno, {}}));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(pin_failure(reached, PrivateError{EACCES, kRealDirs}));
    pins.fds_.push_back(std::move(dir));
  }
  pins.dir_ = std::move(*absolute);
  return pins;
}

// Walks down from "/" and requires that each object met belongs to root and that each directory
// denies writing to group and others. Mode 0775 & 022 leaves 020 and gives EACCES; a sticky bit
// makes no difference. Relative paths are refused before the walk. A symbolic link gives EACCES
// wherever it stands.
int check_root_controlled(const std::filesystem::path& path) {
  if (!path.is_absolute()) return EINVAL;
  auto absolute = absolute_private_path(path);
  if (!absolute) return absolute.error().code;
  File at(openat_retry(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
  if (!at.valid()) return errno;
  auto root_only = [](int fd, bool last) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (st.st_uid != 0) return EACCES;
    // A directory others may write could have any name swapped under it;
    // the last object may be a socket anyone connects to.
    if (S_ISDIR(st.st_mode)) return (st.st_mode & 022) == 0 ? 0 : EACCES;
    return last && !S_ISLNK(st.st_mode) ? 0 : EACCES;
  };
  if (int rc = root_only(at.fd(), absolute->relative_path().empty()); rc != 0) return rc;
  std::vector<std::string> parts;
  for (const auto& part : absolute->relative_path()) parts.push_back(part.string());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    int fd = openat_retry(at.fd(), parts[i].c_str(), O_PATH | O_NOFOLLOW);
    // A name that does not exist yet passes: the directory above it has been checked, and its mode
    // lets root alone create the name.
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    File next(fd);
    if (int rc = root_only(fd, i + 1 == parts.size()); rc != 0) return rc;
    at = std::move(next);
  }
  return 0;
}

bool filesystem_keeps_modes(long fs_type) {
  // statfs(2) magic numbers of file systems whose owners and modes are made
  // up at mount time or kept by another host.
  static constexpr std::array<std::uint32_t, 9> kWithoutModes{
      0x4d44,      // FAT (msdos, vfat)
      0x2011bab0,  // exFAT
      0x5346544e,  // NTFS (old kernel driver)
      0x7366746e,  // NTFS (ntfs3)
      0x517b,      // SMB
      0xfe534d42,  // SMB2
      0xff534d42,  // CIFS
      0x65735546,  // FUSE (ntfs-3g, sshfs and the like)
      0x786f4256,  // VirtualBox shared folders
  };
  // f_type may be signed, and a magic number with its top bit set, such as 0xff534d42, can arrive
  // sign-extended; cut to 32 bits it compares equal.
  const auto type = static_cast<std::uint32_t>(fs_type);
  for (auto refused : kWithoutModes) {
    if (type == refused) return false;
  }
  return true;
}

namespace {

// Whether every entry of a list gives access to the allowed accounts alone.
PrivateStatus check_private_entries(const std::vector<AclEntry>& entries, const std::function<bool(uid_t)>& allowed) {
  for (const auto& entry : entries) {
    switch (entry.tag) {
      case acl_tag::kUserObj:
      // The object's owner is checked by the caller, and a mask only limits other entries, so
      // neither can admit another account.
      case acl_tag::kMask:
        break;
      case acl_tag::kUser:
        if (!allowed(entry.id)) return refuse(kOtherUser);
        break;
      case acl_tag::kGroupObj:
      case acl_tag::kOther:
        if (entry.perm != 0) return refuse(kOtherUser);
        break;
      case acl_tag::kGroup:
        // A named group is refused even when it grants nothing, unlike the owning group, whose
        // entry may stand with no bits.
        return refuse(kOtherUser);
      default:
        return refuse(kUnsupportedEntry);
    }
  }
  return {};
}

}  // namespace

// Checks run from identity to access: kind and links, then the acting user and owner, then a
// directory's default list, then mode and access list. Everything is read through fd, so an O_PATH
// descriptor will do and the answer concerns that very object.
PrivateStatus verify_private_acl(int fd, const std::optional<PrivateStatePolicy>& policy) {
  auto info = object_info(fd);
  if (!info) return std::unexpected(info.error());
  // A second hard link is another name for the same data, possibly in a directory nobody checked.
  // Directories have a link count above one in normal use, so only regular files are held to it.
  if (info->kind == ObjectKind::SymbolicLink || (info->kind == ObjectKind::Regular && info->links > 1)) {
    return refuse(kLinked);
  }
  if (info->kind == ObjectKind::Other) return refuse(kNotFile);
  const uid_t me = current_user_id();
  std::function<bool(uid_t)> allowed = [&](uid_t uid) {
    return policy ? uid == policy->owner || uid == policy->service : uid == me;
  };
  // Root acts for either account of a policy, as it would for any user.
  const bool me_allowed = allowed(me) || (policy && me == 0);
  // Both must hold: the caller is allowed, and the object belongs to an allowed account. A file
  // owned by root is refused under a policy that names root nowhere, even when root asks.
  if (!me_allowed || !allowed(info->owner)) return refuse(kNotMine);
  if (info->kind == ObjectKind::Directory) {
    auto inherited = read_posix_acl(fd, AclKind::Default);
    if (!inherited) return sys(inherited.error());
    if (inherited->present) {
      if (!policy || inherited->malformed) return refuse(kInherited);
      if (auto ok = check_private_entries(inherited->entries, allowed); !ok) return refuse(kInherited);
    }
  }
  auto acl = read_posix_acl(fd, AclKind::Access);
  if (!acl) return sys(acl.error());
  if (acl->malformed) return refuse(kInvalidEntry);
  // With a list the group bits of the mode are its mask, which only a shared
  // object (under a policy) may open.
  const mode_t others = policy && acl->present ? 007 : 077;
  if ((info->mode & others) != 0) return refuse(kOtherUser);
  return check_private_entries(acl->entries, allowed);
}

PrivateResult<PrivateHandle> open_private_path(const std::filesystem::path& path, PrivateOpen use,
                                               const std::optional<PrivateStatePolicy>& policy) {
  auto at = pin_parent(path, true);
  if (!at) return std::unexpected(at.error());
  const int dirfd = at->parent.fd();
  // Neither use creates anything, so only the object is verified here, not its directory.
  if (use == PrivateOpen::Inspect || use == PrivateOpen::Read) return open_existing(dirfd, at->name, use, policy);

  // A new object is only as private as the directory it appears in.
  if (auto ok = verify_private_acl(dirfd, policy); !ok) return std::unexpected(ok.error());
  if (use == PrivateOpen::CreateNew) return create_new(dirfd, at->name, use, policy);
  // Open-always: create, or open what is there; a file removed between the
  // two tries is created again, a few times at most.
  for (int attempt = 0;; ++attempt) {
    // Attempts 0 to 3 give four rounds. EEXIST from creating leads to opening; ENOENT from opening
    // means the file vanished in between and starts the next round, while the last round returns
    // it.
    auto created = create_new(dirfd, at->name, use, policy);
    if (created || created.error().code != EEXIST) return created;
    auto existing = open_existing(dirfd, at->name, use, policy);
    if (existing || existing.error().code != ENOENT || attempt == 3) return existing;
  }
}

PrivateResult<PinnedDirs> verify_private_dir(const std::filesystem::path& dir,
                                             const std::optional<PrivateStatePolicy>& policy) {
  auto pins = open_ancestor_dirs(dir);
  if (!pins) return std::unexpected(pins.error());
  if (auto ok = check_filesystem(pins->fd()); !ok) return std::unexpected(ok.error());
  if (auto ok = verify_private_acl(pins->fd(), policy); !ok) return std::unexpected(ok.error());
  return pins;
}

// Makes the directory or accepts one already there; when the name is taken, what stands there is
// verified, not changed. The result pins the directory itself, not just its parent.
PrivateResult<PinnedDirs> create_private_dir(const std::filesystem::path& dir,
                                             const std::optional<PrivateStatePolicy>& policy) {
  auto at = pin_parent(dir, true);
  if (!at) return std::unexpected(at.error());
  const int dirfd = at->parent.fd();
  if (::mkdirat(dirfd, at->name.c_str(), 0700) == 0) {
    // mkdirat returns no descriptor, so the name is opened again and may by now be something else.
    auto made = open_as_itself(dirfd, at->name);
    if (!made) return sys(made.error());
    auto info = object_info(made->fd());
    if (!info) return std::unexpected(info.error());
    // Whatever took the name meanwhile is left alone; the checks below judge it.
    if (info->kind == ObjectKind::Directory && info->owner == ::geteuid()) {
      if (auto ok = make_new_private(made->fd(), ObjectKind::Directory, policy); !ok) {
        return std::unexpected(ok.error());
      }
    }
  } else if (errno != EEXIST) {
    return sys(errno);
  }
  struct stat st {};
  if (::fstatat(dirfd, at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys(errno);
  if (!S_ISDIR(st.st_mode)) return refuse(kNotDir);
  return verify_private_dir(at->parent.dir() / at->name, policy);
}

// Recurses upwards until a parent exists, then creates on the way back. With only "/a" present,
// "/a/b/c" first makes "/a/b", then itself. A parent already there is not checked for private
// access; the root ends the recursion.
PrivateResult<PinnedDirs> create_private_dir_all(const std::filesystem::path& dir,
                                                 const std::optional<PrivateStatePolicy>& policy) {
  auto absolute = absolute_private_path(dir);
  if (!absolute) return std::unexpected(absolute.error());
  std::optional<PinnedDirs> parent_pins;
  if (*absolute != absolute->root_path()) {
    const auto parent = absolute->parent_path();
    struct stat st {};
    if (::lstat(parent.c_str(), &st) != 0) {
      auto made = create_private_dir_all(parent, policy);
      if (!made) return std::unexpected(made.error());
      parent_pins = std::move(*made);
    }
  }
  return create_private_dir(*absolute, policy);
}

PrivateResult<std::string> read_private_file(const std::filesystem::path& path,
                                             const std::optional<PrivateStatePolicy>& policy) {
  auto handle = open_private_path(path, PrivateOpen::Read, policy);
  if (!handle) return std::unexpected(handle.error());
  std::string out;
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    auto n = read_some(handle->fd(), buf);
    if (!n) return sys(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

namespace {

// Moves `source` to `target` within their verified directory, over an
// existing target only when `replace` is set.
PrivateStatus move_private_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                const std::optional<PrivateStatePolicy>& policy, bool replace) {
  auto from = absolute_private_path(source);
  if (!from) return std::unexpected(from.error());
  auto to = absolute_private_path(target);
  if (!to) return std::unexpected(to.error());
  const auto placed_from = place(*from);
  const auto placed_to = place(*to);
  if (placed_from.parent != placed_to.parent) return invalid(kOneDir);
  auto pins = verify_private_dir(placed_to.parent, policy);
  if (!pins) return std::unexpected(pins.error());

  auto moving = open_as_itself(pins->fd(), placed_from.name);
  if (!moving) return sys(moving.error());
  if (auto ok = verify_private_acl(moving->fd(), policy); !ok) return std::unexpected(ok.error());
  moving->close();
  // The first write of a file has nothing to replace.
  if (auto replaced = open_as_itself(pins->fd(), placed_to.name); replaced) {
    if (auto ok = verify_private_acl(replaced->fd(), policy); !ok) return std::unexpected(ok.error());
  } else if (replaced.error() != ENOENT) {
    return sys(replaced.error());
  }

  // With RENAME_NOREPLACE the kernel tests for the target and renames in one step, so a target
  // created after the look above gives EEXIST and is kept.
  const unsigned flags = replace ? 0u : RENAME_NOREPLACE;
  if (::renameat2(pins->fd(), placed_from.name.c_str(), pins->fd(), placed_to.name.c_str(), flags) != 0) {
    return sys(errno);
  }
  // The rename is durable once the directory is on the device.
  int dirfd = openat_retry(pins->fd(), ".", O_RDONLY | O_DIRECTORY);
  if (dirfd < 0) return sys(errno);
  File dir(dirfd);
  if (int rc = sync_file(dirfd); rc != 0) return sys(rc);
  return {};
}

}  // namespace

PrivateStatus replace_private_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                   const std::optional<PrivateStatePolicy>& policy) {
  return move_private_file(source, target, policy, true);
}

PrivateStatus place_private_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                 const std::optional<PrivateStatePolicy>& policy) {
  return move_private_file(source, target, policy, false);
}

// A missing file counts as removed, but a missing directory on the way is returned as ENOENT. The
// file system and access are not checked; a symbolic link is removed itself, and a directory gives
// an error.
int remove_pinned_file(const std::filesystem::path& path) {
  auto at = pin_parent(path, false);
  if (!at) return at.error().code;
  if (::unlinkat(at->parent.fd(), at->name.c_str(), 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

SysResult<bool> is_symbolic_link(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return S_ISLNK(st.st_mode);
}

PrivateResult<ObjectInfo> object_info(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys(errno);
  ObjectInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = ObjectKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = ObjectKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = ObjectKind::SymbolicLink;
  }
  info.owner = st.st_uid;
  info.group = st.st_gid;
  info.mode = st.st_mode & 07777;
  info.links = st.st_nlink;
  return info;
}

// Reports on whatever has the name, links and sockets included, without judging its access or file
// system. The parent's pins travel with the object, so later calls can work beside it by name.
PrivateResult<PinnedObject> open_pinned_object(const std::filesystem::path& path) {
  auto at = pin_parent(path, false);
  if (!at) return std::unexpected(at.error());
  auto object = open_as_itself(at->parent.fd(), at->name);
  if (!object) return sys(object.error());
  auto info = object_info(object->fd());
  if (!info) return std::unexpected(info.error());
  return PinnedObject{std::move(at->parent), std::move(*object), *info};
}

PrivateResult<PinnedObject> open_child_object(int dirfd, const std::string& name) {
  // The name must stay inside dirfd: ".." or "a/b" would lead elsewhere, and "." is the directory
  // itself.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return invalid("not a name");
  auto object = open_as_itself(dirfd, name);
  if (!object) return sys(object.error());
  auto info = object_info(object->fd());
  if (!info) return std::unexpected(info.error());
  return PinnedObject{PinnedDirs(), std::move(*object), *info};
}

int give_to_account(int fd, uid_t account) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An account without a passwd entry, or whose entry cannot be read, gets the group with its own
  // number: uid 1000 gives gid 1000.
  const gid_t group =
      ::getpwuid_r(account, &entry, buffer.data(), buffer.size(), &found) == 0 && found ? found->pw_gid
                                                                                         : static_cast<gid_t>(account);
  return ::fchownat(fd, "", account, group, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// Order matters at the end: removing an access list leaves its mask in the mode's group bits, so
// the mode is set last. A file at 0660 through mask 6 ends at 0600.
PrivateStatus make_owner_only(int fd, ObjectKind kind, std::optional<uid_t> owner) {
  // The owner's group too: one left from another account means nothing
  // once that account is gone, or something to whoever gets its id next.
  if (owner) {
    if (int rc = give_to_account(fd, *owner); rc != 0) return sys(rc);
  }
  if (int rc = remove_posix_acl(fd, AclKind::Access); rc != 0) return sys(rc);
  if (kind == ObjectKind::Directory) {
    if (int rc = remove_posix_acl(fd, AclKind::Default); rc != 0) return sys(rc);
  }
  // fchmod refuses O_PATH descriptors; the /proc name is the same object.
  if (::chmod(ProcFdName(fd).text, kind == ObjectKind::Directory ? 0700 : 0600) != 0) return sys(errno);
  return {};
}

// For a file with owner 1000 and service 998 the sorted list is owner 6, user 998 with 6, user
// 1000 with 6, group 0, mask 6, other 0, and the mode reads 0660. The policy's owner is named too,
// so it keeps access to objects the service owns.
PrivateStatus make_shared_private(int fd, ObjectKind kind, const PrivateStatePolicy& policy,
                                  std::optional<uid_t> owner) {
  if (owner && ::fchownat(fd, "", *owner, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) return sys(errno);
  const std::uint16_t perm = kind == ObjectKind::Directory ? 7 : 6;
  std::vector<AclEntry> entries = {AclEntry{acl_tag::kUserObj, perm, 0}, AclEntry{acl_tag::kGroupObj, 0, 0},
                                   AclEntry{acl_tag::kOther, 0, 0}, AclEntry{acl_tag::kUser, perm, policy.owner}};
  if (policy.service != policy.owner) entries.push_back(AclEntry{acl_tag::kUser, perm, policy.service});
  normalize_posix_acl(entries);
  if (int rc = write_posix_acl(fd, AclKind::Access, entries); rc != 0) return sys(rc);
  if (kind == ObjectKind::Directory) {
    if (int rc = write_posix_acl(fd, AclKind::Default, entries); rc != 0) return sys(rc);
  }
  return {};
}

PrivateResult<std::string> read_file_prefix(int fd, std::size_t limit) {
  // The given descriptor may be an O_PATH one, such as PinnedObject holds, which cannot be read
  // from directly.
  auto data = reopen_fd(fd, O_RDONLY);
  if (!data) return sys(data.error());
  std::string out(limit, '\0');
  std::size_t got = 0;
  // A read may return less than asked, so it continues until the limit or the end. Limit 4096 on a
  // 100-byte file gives 100 bytes, without the zero padding.
  while (got < limit) {
    auto n = read_some(data->fd(), std::span(reinterpret_cast<std::uint8_t*>(out.data()) + got, limit - got));
    if (!n) return sys(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace tarnwick::platform
