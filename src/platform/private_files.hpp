// Owner-only files and directories for secrets and server state.
//
// Every object is reached through its directory chain pinned from "/" with
// O_PATH descriptors, one component at a time and never through a symbolic
// link, and every later step works relative to the pinned parent, so a
// directory swapped on the way cannot redirect it. New objects are made
// owner-only the moment they exist (0600 files, 0700 directories, whatever
// the umask, inherited ACL entries removed); existing ones are checked
// through their descriptor and refused, never repaired, when anyone but
// their owner could use them. File systems that do not keep modes are
// refused outright.
//
// Failures carry an errno and, for refusals of this layer, a fixed text;
// refusals are EACCES, bad arguments EINVAL.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.hpp"

namespace tarnwick::platform {

struct PrivateError {
  int code = 0;      // errno value
  std::string text;  // our own reason; empty for the system's text of `code`
  // The reason as shown: `text`, else the system's text of `code`.
  std::string display() const;
};

template <typename T>
using PrivateResult = std::expected<T, PrivateError>;
using PrivateStatus = std::expected<void, PrivateError>;

// The two accounts that may own and use the private state of a pool served
// by an installed service: the pool's owner and the service's account.
struct PrivateStatePolicy {
  uid_t owner = 0;
  uid_t service = 0;
  bool operator==(const PrivateStatePolicy&) const = default;
};

// The account whose objects these are: the account an administrator works
// for (elevation.hpp), else the effective uid, read afresh.
uid_t current_user_id();

// Open O_PATH descriptors of a directory and of every directory above it,
// "/" first. Operations inside the directory go through fd().
class PinnedDirs {
 public:
  PinnedDirs() = default;
  PinnedDirs(PinnedDirs&&) noexcept = default;
  PinnedDirs& operator=(PinnedDirs&&) noexcept = default;

  // The pinned directory (the last one) and its descriptor.
  const std::filesystem::path& dir() const { return dir_; }
  int fd() const { return fds_.empty() ? -1 : fds_.back().fd(); }
  std::size_t size() const { return fds_.size(); }

 private:
  friend PrivateResult<PinnedDirs> open_ancestor_dirs(const std::filesystem::path& path);
  std::vector<File> fds_;
  std::filesystem::path dir_;
};

// An open file or directory whose owner and access passed the checks.
// Inspected objects hold an O_PATH descriptor; read and write handles a
// descriptor with that access.
class PrivateHandle {
 public:
  PrivateHandle() = default;
  explicit PrivateHandle(File file) : file_(std::move(file)) {}
  int fd() const { return file_.fd(); }
  bool valid() const { return file_.valid(); }
  void close() { file_.close(); }

 private:
  File file_;
};

// The four uses of open_private_path.
enum class PrivateOpen : std::uint8_t {
  Inspect,     // an existing file or directory, no data access
  Read,        // an existing file, for reading
  OpenAlways,  // a lock file: read and write, created when missing
  CreateNew,   // a new file for writing (the temporary file of a replace)
};

// `path` made absolute against the current directory, "." and ".."
// resolved by text and a trailing separator dropped. EINVAL for an empty
// path or one holding a NUL character.
PrivateResult<std::filesystem::path> absolute_private_path(const std::filesystem::path& path);

// Pins `path` and its ancestors. A component that is missing, not a
// directory or a symbolic link fails with "failed to pin directory " + that
// directory + ": " + the reason.
PrivateResult<PinnedDirs> open_ancestor_dirs(const std::filesystem::path& path);

// Whether a file system of this statfs(2) type keeps owners and modes the
// way the checks here rely on (FAT, exFAT, NTFS, SMB and FUSE mounts do not).
bool filesystem_keeps_modes(long fs_type);

// Checks the object behind `fd` (an O_PATH descriptor will do): a directory
// or a regular file with one link; owned by an allowed account (the current
// user, or either account of `policy`, which must include the current user
// unless that is root); no access for the owning group or others; no ACL
// entry for anyone else; and, for a directory, no default ACL handed to new
// children, except, under a policy, one for the policy's accounts alone.
// New objects under a policy are created in the shared form (see
// make_shared_private); when root creates them they belong to the pool's
// owner.
PrivateStatus verify_private_acl(int fd, const std::optional<PrivateStatePolicy>& policy);

PrivateResult<PrivateHandle> open_private_path(const std::filesystem::path& path, PrivateOpen use,
                                               const std::optional<PrivateStatePolicy>& policy);

// The pins of an existing private directory.
PrivateResult<PinnedDirs> verify_private_dir(const std::filesystem::path& dir,
                                             const std::optional<PrivateStatePolicy>& policy);
// Creates `dir` owner-only, or accepts it when it already exists and is
// private; its parent must exist.
PrivateResult<PinnedDirs> create_private_dir(const std::filesystem::path& dir,
                                             const std::optional<PrivateStatePolicy>& policy);
// The same, creating missing parents owner-only first; existing parents only
// need to be real directories.
PrivateResult<PinnedDirs> create_private_dir_all(const std::filesystem::path& dir,
                                                 const std::optional<PrivateStatePolicy>& policy);

PrivateResult<std::string> read_private_file(const std::filesystem::path& path,
                                             const std::optional<PrivateStatePolicy>& policy);

// Moves `source` over `target` in one rename within their shared, verified
// directory, then syncs that directory. A missing target is fine.
PrivateStatus replace_private_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                   const std::optional<PrivateStatePolicy>& policy);
// The same, but never over an existing target (EEXIST then): a file that
// must keep the content of whoever created it first.
PrivateStatus place_private_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                 const std::optional<PrivateStatePolicy>& policy);

// Makes `account` and its primary group (its uid as a group when it has
// no entry) the owner of the object open at `fd`. 0 or errno.
int give_to_account(int fd, uid_t account);

// Whether only root can change what `path` names and where it leads: "/"
// and every directory on the way owned by root and writable by nobody
// else, no symbolic link, and the object itself (when it exists) root's.
// A missing tail is fine: root creates it in a place of its own. EACCES
// when another account could change it, or errno.
int check_root_controlled(const std::filesystem::path& path);

// Removes the file `path` names inside its pinned parent, never through a
// symbolic link on the way; a missing name is not a failure. 0 or errno.
int remove_pinned_file(const std::filesystem::path& path);

// Whether `path` itself (not what it points to) is a symbolic link, or errno.
SysResult<bool> is_symbolic_link(const std::filesystem::path& path);

// Building blocks of the service permission checks.

enum class ObjectKind : std::uint8_t { Regular, Directory, SymbolicLink, Other };

struct ObjectInfo {
  ObjectKind kind = ObjectKind::Other;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;  // permission bits only
  nlink_t links = 0;
};

PrivateResult<ObjectInfo> object_info(int fd);

// The object `path` names, opened as itself (a symbolic link is not
// followed) inside its pinned parent ("." when it has none).
struct PinnedObject {
  PinnedDirs parent;
  File object;  // O_PATH
  ObjectInfo info;
};
PrivateResult<PinnedObject> open_pinned_object(const std::filesystem::path& path);
// `name` inside the directory open at `dirfd`, opened as itself; the
// caller keeps the directory open (no pins of its own).
PrivateResult<PinnedObject> open_child_object(int dirfd, const std::string& name);

// Gives a file or directory access for its owner alone: 0600 or 0700, no
// ACL of either kind, and `owner` as its owner when given.
PrivateStatus make_owner_only(int fd, ObjectKind kind, std::optional<uid_t> owner);

// Gives a file or directory to both accounts of `policy` without changing
// its owner (unless `owner` is given): read and write, for a directory also
// search, for its owner, the pool's owner and the service account through
// named ACL entries, none for the owning group or others; a directory hands
// the same list down to what is created in it.
PrivateStatus make_shared_private(int fd, ObjectKind kind, const PrivateStatePolicy& policy,
                                  std::optional<uid_t> owner);

// At most `limit` bytes from the start of the regular file behind `fd`.
PrivateResult<std::string> read_file_prefix(int fd, std::size_t limit);

}  // namespace tarnwick::platform
