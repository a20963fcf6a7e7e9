// Small helpers for the private-state tests: modes, owners, ACLs and files
// set up behind the layer's back, as another tool would.
#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix_acl.hpp"
#include "support/engine_support.hpp"

namespace tarnwick::testing {

// Accounts that no test process runs as.
inline constexpr uid_t kStranger = 12345;
inline constexpr uid_t kOtherStranger = 12346;

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline uid_t owner_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

inline void write_text(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void make_dir(const std::filesystem::path& path, mode_t mode = 0700) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The minimal entries of a list that the kernel accepts, plus `extra`
// (a named user or group needs the mask, given here as rwx).
inline std::vector<platform::AclEntry> acl_with(std::vector<platform::AclEntry> extra, std::uint16_t mask = 7) {
  namespace tag = platform::acl_tag;
  std::vector<platform::AclEntry> entries{{tag::kUserObj, 6, 0xffffffffu}};
  for (const auto& e : extra) {
    if (e.tag == tag::kUser) entries.push_back(e);
  }
  entries.push_back({tag::kGroupObj, 0, 0xffffffffu});
  for (const auto& e : extra) {
    if (e.tag == tag::kGroup) entries.push_back(e);
  }
  if (!extra.empty()) entries.push_back({tag::kMask, mask, 0xffffffffu});
  entries.push_back({tag::kOther, 0, 0xffffffffu});
  return entries;
}

// Sets a list directly, as setfacl would; false when the file system keeps
// no lists (the caller skips).
inline bool set_acl(const std::filesystem::path& path, platform::AclKind kind,
                    const std::vector<platform::AclEntry>& entries) {
  const auto bytes = platform::encode_posix_acl(entries);
  const char* name = kind == platform::AclKind::Access ? "system.posix_acl_access" : "system.posix_acl_default";
  if (::setxattr(path.c_str(), name, bytes.data(), bytes.size(), 0) == 0) return true;
  EXPECT_TRUE(errno == EOPNOTSUPP || errno == ENOTSUP) << "setxattr " << path << ": " << errno;
  return false;
}

inline bool has_acl(const std::filesystem::path& path, platform::AclKind kind) {
  const char* name = kind == platform::AclKind::Access ? "system.posix_acl_access" : "system.posix_acl_default";
  return ::getxattr(path.c_str(), name, nullptr, 0) >= 0;
}

}  // namespace tarnwick::testing
