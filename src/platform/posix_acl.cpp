#include "platform/posix_acl.hpp"

#include <sys/xattr.h>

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

}  // namespace tarnwick::platform
