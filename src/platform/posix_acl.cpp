/*
 * Translates access control lists between the kernel's extended attribute bytes and AclEntry
 * vectors, and edits them on open objects. Reads go through getxattr and the parser, writes
 * through the encoder and setxattr, both addressing the object by its /proc descriptor name so
 * that O_PATH descriptors work. An edit reads the list, changes its entries and writes it back.
 * Encoding keeps the order it is given, so a list built by hand must be normalized before it is
 * written.
 */
#include "platform/posix_acl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>

#include "platform/proc_fd.hpp"

namespace tarnwick::platform {

namespace {

constexpr std::uint32_t kAclVersion = 2;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntrySize = 8;

const char* attribute_name(AclKind kind) {
  return kind == AclKind::Access ? "system.posix_acl_access" : "system.posix_acl_default";
}

// Assembles the value byte by byte, so the host's own byte order does not matter: 02 00 00 00
// gives 2, and 10 00 read with width 2 gives 0x10, the mask tag. The caller has checked that at +
// width lies within the bytes.
std::uint32_t load_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  return v;
}

void store_le(std::vector<std::uint8_t>& out, std::uint32_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

bool no_list(int code) { return code == ENODATA || code == EOPNOTSUPP || code == ENOTSUP; }

}  // namespace

std::optional<std::vector<AclEntry>> parse_posix_acl(std::span<const std::uint8_t> bytes) {
  // Exact sizes only: 28 bytes are a header and three entries, 30 are refused. A bare header
  // passes and gives an empty vector, which differs from nullopt.
  if (bytes.size() < kHeaderSize || (bytes.size() - kHeaderSize) % kEntrySize != 0) return std::nullopt;
  if (load_le(bytes, 0, 4) != kAclVersion) return std::nullopt;
  std::vector<AclEntry> entries;
  for (std::size_t at = kHeaderSize; at < bytes.size(); at += kEntrySize) {
    entries.push_back(AclEntry{static_cast<std::uint16_t>(load_le(bytes, at, 2)),
                               static_cast<std::uint16_t>(load_le(bytes, at + 2, 2)), load_le(bytes, at + 4, 4)});
  }
  return entries;
}

std::vector<std::uint8_t> encode_posix_acl(std::span<const AclEntry> entries) {
  std::vector<std::uint8_t> out;
  store_le(out, kAclVersion, 4);
  for (const auto& e : entries) {
    store_le(out, e.tag, 2);
    store_le(out, e.perm, 2);
    store_le(out, e.id, 4);
  }
  return out;
}

SysResult<PosixAcl> read_posix_acl(int fd, AclKind kind) {
  // fgetxattr refuses O_PATH descriptors; the /proc name reaches the same
  // object without a second lookup of its path.
  const ProcFdName name(fd);
  std::vector<std::uint8_t> buf(kHeaderSize + 16 * kEntrySize);
  for (;;) {
    // The first buffer holds 16 entries, 132 bytes, which spares the size query for shorter lists.
    // ERANGE means the list is longer.
    ssize_t n = ::getxattr(name.text, attribute_name(kind), buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    if (no_list(errno)) return PosixAcl{};
    if (errno != ERANGE) return std::unexpected(errno);
    ssize_t need = ::getxattr(name.text, attribute_name(kind), nullptr, 0);
    if (need < 0) {
      if (no_list(errno)) return PosixAcl{};
      return std::unexpected(errno);
    }
    // One entry of slack, since the list may grow between the size query and the next read; if it
    // outgrows that too, the loop asks again.
    buf.resize(static_cast<std::size_t>(need) + kEntrySize);
  }
  PosixAcl acl;
  acl.present = true;
  auto entries = parse_posix_acl(buf);
  if (!entries) {
    acl.malformed = true;
  } else {
    acl.entries = std::move(*entries);
  }
  return acl;
}

int remove_posix_acl(int fd, AclKind kind) {
  const ProcFdName name(fd);
  if (::removexattr(name.text, attribute_name(kind)) == 0 || no_list(errno)) return 0;
  return errno;
}

int write_posix_acl(int fd, AclKind kind, std::span<const AclEntry> entries) {
  const ProcFdName name(fd);
  const auto bytes = encode_posix_acl(entries);
  if (::setxattr(name.text, attribute_name(kind), bytes.data(), bytes.size(), 0) == 0) return 0;
  return errno;
}

std::vector<AclEntry> posix_acl_from_mode(mode_t mode) {
  return {AclEntry{acl_tag::kUserObj, static_cast<std::uint16_t>((mode >> 6) & 7), 0},
          AclEntry{acl_tag::kGroupObj, static_cast<std::uint16_t>((mode >> 3) & 7), 0},
          AclEntry{acl_tag::kOther, static_cast<std::uint16_t>(mode & 7), 0}};
}

// An old mask is dropped and rebuilt from the group class. Owner 6, group 4 and user 1000 with 6
// give mask 4 | 6 = 6, and sorting by tag yields owner, user 1000, group, mask, other. Without
// named entries no mask is added.
void normalize_posix_acl(std::vector<AclEntry>& entries) {
  std::erase_if(entries, [](const AclEntry& e) { return e.tag == acl_tag::kMask; });
  std::uint16_t group_class = 0;
  bool named = false;
  for (auto& e : entries) {
    if (e.tag != acl_tag::kUser && e.tag != acl_tag::kGroup) e.id = 0;
    if (e.tag == acl_tag::kUser || e.tag == acl_tag::kGroup) named = true;
    if (e.tag == acl_tag::kUser || e.tag == acl_tag::kGroup || e.tag == acl_tag::kGroupObj) group_class |= e.perm;
  }
  if (named) entries.push_back(AclEntry{acl_tag::kMask, group_class, 0});
  std::sort(entries.begin(), entries.end(),
            [](const AclEntry& a, const AclEntry& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
}

bool posix_acl_is_minimal(std::span<const AclEntry> entries) {
  return std::all_of(entries.begin(), entries.end(), [](const AclEntry& e) {
    return e.tag == acl_tag::kUserObj || e.tag == acl_tag::kGroupObj || e.tag == acl_tag::kOther;
  });
}

// The first class that fits the account decides, and later ones are not consulted. With user 1000
// holding 7 under mask 4, a wanted 2 is refused: 7 & 4 = 4 lacks the write bit, even if others
// hold 7.
bool posix_acl_grants(std::span<const AclEntry> entries, uid_t owner, gid_t group, uid_t uid,
                      std::span<const gid_t> groups, std::uint16_t wanted) {
  auto has = [&](std::uint16_t perm) { return (perm & wanted) == wanted; };
  std::optional<std::uint16_t> mask;
  for (const auto& e : entries) {
    if (e.tag == acl_tag::kMask) mask = e.perm;
  }
  const std::uint16_t limit = mask.value_or(0x07);
  auto member = [&](gid_t gid) { return std::find(groups.begin(), groups.end(), gid) != groups.end(); };
  if (uid == owner) {
    for (const auto& e : entries) {
      if (e.tag == acl_tag::kUserObj) return has(e.perm);
    }
    return false;
  }
  for (const auto& e : entries) {
    if (e.tag == acl_tag::kUser && e.id == uid) return has(e.perm & limit);
  }
  bool matched = false;
  for (const auto& e : entries) {
    const bool matches = (e.tag == acl_tag::kGroupObj && member(group)) || (e.tag == acl_tag::kGroup && member(e.id));
    if (!matches) continue;
    matched = true;
    // One entry must hold all wanted bits by itself; two matching groups with 4 and 2 do not add
    // up to 6.
    if (has(e.perm & limit)) return true;
  }
  // An account that belongs to a listed group but got nothing from it must not fall through to the
  // others' entry.
  if (matched) return false;
  for (const auto& e : entries) {
    if (e.tag == acl_tag::kOther) return has(e.perm);
  }
  return false;
}

int set_posix_acl_user(int fd, mode_t mode, AclKind kind, uid_t uid, std::optional<std::uint16_t> perm) {
  // Installs for other pool directories change the list of a parent they
  // share, maybe at the same moment: the read, the change and the write go
  // under an exclusive lock of the directory, or one of them would be lost.
  File locked;
  if (S_ISDIR(mode)) {
    auto dir = reopen_fd(fd, O_RDONLY | O_DIRECTORY);
    if (!dir) return dir.error();
    if (int rc = lock_exclusive(dir->fd()); rc != 0) return rc;
    locked = std::move(*dir);
  }
  auto current = read_posix_acl(fd, kind);
  if (!current) return current.error();
  if (current->malformed) return EINVAL;
  std::vector<AclEntry> entries = current->present ? current->entries : posix_acl_from_mode(mode);
  if (current->present && kind == AclKind::Access) {
    // With a mask the mode's group bits are the mask; the owning group's
    // own entry is in the list.
    const bool has_group = std::any_of(entries.begin(), entries.end(),
                                       [](const AclEntry& e) { return e.tag == acl_tag::kGroupObj; });
    if (!has_group) return EINVAL;
  }
  const auto before = entries;
  std::erase_if(entries, [&](const AclEntry& e) { return e.tag == acl_tag::kUser && e.id == uid; });
  if (perm) entries.push_back(AclEntry{acl_tag::kUser, *perm, static_cast<std::uint32_t>(uid)});
  normalize_posix_acl(entries);
  // Removing from an absent list is already done; writing here would create a list out of the mode
  // alone.
  if (!current->present && !perm) return 0;
  if (current->present && entries == before) return 0;
  if (kind == AclKind::Default && posix_acl_is_minimal(entries)) return remove_posix_acl(fd, kind);
  return write_posix_acl(fd, kind, entries);
}

// Rebuilds the file's access list from the directory's default one. A default of owner 7, user
// 1000 with 7, group 5, mask 7, other 0 becomes owner 6, user 1000 with 7, group 0, mask 6, other
// 0, so the user effectively gets 6 and no execute bit.
int grant_inherited_file_acl(int dirfd, int fd) {
  auto inherited = read_posix_acl(dirfd, AclKind::Default);
  if (!inherited) return inherited.error();
  if (!inherited->present) return 0;
  if (inherited->malformed) return EINVAL;
  if (posix_acl_is_minimal(inherited->entries)) return 0;
  constexpr std::uint16_t kReadWrite = 0x04 | kAclWrite;
  std::vector<AclEntry> entries = std::move(inherited->entries);
  for (auto& e : entries) {
    if (e.tag == acl_tag::kUserObj || e.tag == acl_tag::kMask) e.perm &= kReadWrite;
    if (e.tag == acl_tag::kGroupObj || e.tag == acl_tag::kOther) e.perm = 0;
  }
  return write_posix_acl(fd, AclKind::Access, entries);
}

}  // namespace tarnwick::platform
