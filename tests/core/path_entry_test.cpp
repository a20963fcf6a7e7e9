// What a path names, seen without following a symbolic link: a link to a
// directory is a link and not a directory, a dangling link still exists,
// and only a missing entry reads as nothing; other failures stay errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/file.hpp"
#include "platform/unix_socket.hpp"
#include "support/engine_support.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

TEST(PathEntry, KindsOfEntries) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "dir";
  const fs::path file = tmp.path() / "file";
  fs::create_directory(dir);
  std::ofstream(file) << "x";
  fs::create_directory_symlink(dir, tmp.path() / "dir-link");
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  ASSERT_TRUE(platform::listen_unix_socket(tmp.path() / "socket", 0600, 1));

  struct Case {
    const char* name;
    bool exists;
    bool directory;
    bool link;
    bool socket;
  };
  const Case cases[] = {
      {"dir", true, true, false, false},      {"file", true, false, false, false},
      {"dir-link", true, false, true, false}, {"dangling", true, false, true, false},
      {"socket", true, false, false, true},   {"missing", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = platform::path_entry(tmp.path() / c.name);
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->has_value(), c.exists);
    EXPECT_EQ(platform::path_entry_exists(tmp.path() / c.name), c.exists);
    if (!c.exists) continue;
    EXPECT_EQ((*entry)->directory, c.directory);
    EXPECT_EQ((*entry)->link, c.link);
    EXPECT_EQ((*entry)->socket, c.socket);
  }
}

TEST(PathEntry, AFailureOtherThanAbsenceIsAnError) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  const auto under_file = platform::path_entry(tmp.path() / "file" / "inside");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), ENOTDIR);
  EXPECT_FALSE(platform::path_entry_exists(tmp.path() / "file" / "inside"));
}

}  // namespace
}  // namespace tarnwick::testing
