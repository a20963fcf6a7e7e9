// POSIX access control lists as the kernel keeps them, in the extended
// attributes "system.posix_acl_access" (the object's own entries) and
// "system.posix_acl_default" (what a directory hands to new children).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/file.hpp"

namespace tarnwick::platform {

namespace acl_tag {
inline constexpr std::uint16_t kUserObj = 0x01;
inline constexpr std::uint16_t kUser = 0x02;
inline constexpr std::uint16_t kGroupObj = 0x04;
inline constexpr std::uint16_t kGroup = 0x08;
inline constexpr std::uint16_t kMask = 0x10;
inline constexpr std::uint16_t kOther = 0x20;
}  // namespace acl_tag

// Read, write and execute bits of an entry's `perm`.
inline constexpr std::uint16_t kAclWrite = 0x02;
inline constexpr std::uint16_t kAclExecute = 0x01;

struct AclEntry {
  std::uint16_t tag = 0;
  std::uint16_t perm = 0;
  std::uint32_t id = 0;  // a uid or gid for kUser and kGroup, else unused
  bool operator==(const AclEntry&) const = default;
};

enum class AclKind : std::uint8_t { Access, Default };

// What an object holds of one kind of list: nothing (no attribute, or a file
// system without lists), an attribute that does not parse, or its entries.
struct PosixAcl {
  bool present = false;
  bool malformed = false;
  std::vector<AclEntry> entries;
};

// The kernel's form: a little-endian header holding version 2, then 8 bytes
// per entry (tag, perm, id). Nothing when the bytes have another shape.
std::optional<std::vector<AclEntry>> parse_posix_acl(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_posix_acl(std::span<const AclEntry> entries);

// The list of `kind` on the object behind `fd` (an O_PATH descriptor will
// do), or errno.
SysResult<PosixAcl> read_posix_acl(int fd, AclKind kind);

// Removes the list of `kind` from the object behind `fd`; an object without
// one, or a file system without lists, is not a failure. 0 or errno.
int remove_posix_acl(int fd, AclKind kind);

// Writes the list of `kind` on the object behind `fd` (an O_PATH descriptor
// will do); for an access list the kernel sets the mode's permission bits
// from it. The entries must be in the kernel's order (normalize them). 0 or
// errno.
int write_posix_acl(int fd, AclKind kind, std::span<const AclEntry> entries);

// The owner, group and other entries a mode stands for.
std::vector<AclEntry> posix_acl_from_mode(mode_t mode);
// Puts the entries in the kernel's order (by tag, then id) and makes the
// mask the union of the group class: present exactly when there are named
// entries.
void normalize_posix_acl(std::vector<AclEntry>& entries);
// Whether the list holds only what a mode can say.
bool posix_acl_is_minimal(std::span<const AclEntry> entries);

// Whether the access list `entries` of an object owned by `owner` and
// `group` gives account `uid`, a member of `groups`, every bit of `wanted`,
// as the kernel decides it: the owner's entry, else the account's named
// entry under the mask, else the group entries that match (any one
// granting), else the others' entry.
bool posix_acl_grants(std::span<const AclEntry> entries, uid_t owner, gid_t group, uid_t uid,
                      std::span<const gid_t> groups, std::uint16_t wanted);

// Sets (`perm` given) or removes (none) the entry of user `uid` in the list
// of `kind` of the object behind `fd`, whose mode is `mode`. A missing list
// starts from the mode; a default list left minimal is removed, so that a
// grant and its revoke leave the object as it was. On a directory the change
// holds an exclusive flock(2) lock of it, so changes made at once by others
// that lock it too are all kept. 0 or errno.
int set_posix_acl_user(int fd, mode_t mode, AclKind kind, uid_t uid, std::optional<std::uint16_t> perm);

// Makes the named entries a new file (behind `fd`) took from the default
// list of its directory (behind `dirfd`, an O_PATH descriptor will do)
// effective for reading and writing. A file created with an owner-only mode
// inherits those entries under an empty mask, so nobody they name could use
// it; the file's owner keeps what it inherited, its owning group and others
// still get nothing. A directory without a default list, or one naming
// nobody, leaves the file as created. 0 or errno.
int grant_inherited_file_acl(int dirfd, int fd);

}  // namespace tarnwick::platform
