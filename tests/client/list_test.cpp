/*
 * Runs the pool directory listing against real temporary directories filled with files,
 * subdirectories and symlinks. list_pool_file_paths gives just the paths of regular files, while
 * list_pool_files keeps every entry type with a flag and takes a rule for directories that cannot
 * be opened. Both return a result holding either the listing or an error, so the tests check the
 * success state before they look inside.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "api/client.hpp"
#include "client_fixture.hpp"

namespace tarnwick {
using core::ErrorKind;

using api::UnopenedPoolDir;
using api::list_pool_file_paths;
using api::list_pool_files;

namespace {

namespace fs = std::filesystem;

TEST_F(PoolDirTest, ListsOnlyRegularFilesWithTheExactExtension) {
  // The extension match is case-sensitive and looks at the last suffix alone. A bare ".tarnwick"
  // is a name without an extension to std::filesystem, so it stays out as well.
  for (const char* name : {"a.tarnwick", "b.TARNWICK", ".tarnwick", "c.tarnwick.bak", "notes.txt", "d.tarnwick"}) {
    std::ofstream(dir / name) << "x";
  }
  fs::create_directory(dir / "sub.tarnwick");
  // Links are judged by their target: this one leads to a regular file and is listed, the dangling
  // one is not.
  fs::create_symlink(dir / "a.tarnwick", dir / "link.tarnwick");
  fs::create_symlink(dir / "gone", dir / "dangling.tarnwick");
  // Counted around the call so that a directory handle left open by the listing shows up.
  const auto before = open_descriptors();
  auto paths = list_pool_file_paths(dir);
  ASSERT_TRUE(paths) << paths.error().display();
  EXPECT_THAT(*paths, ::testing::UnorderedElementsAre(dir / "a.tarnwick", dir / "d.tarnwick", dir / "link.tarnwick"));
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(PoolDirTest, MissingDirectoryIsEmptyAndAFileIsAnIoError) {
  auto none = list_pool_file_paths(dir / "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  std::ofstream(dir / "plain") << "x";
  auto file = list_pool_file_paths(dir / "plain");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), ErrorKind::Io);
  EXPECT_EQ(file.error().message(), "failed to read pool directory");
  EXPECT_EQ(file.error().path(), dir / "plain");
}

TEST_F(PoolDirTest, UnreadableDirectoryIsAPermissionError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::none);
  auto r = list_pool_file_paths(dir / "locked");
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // directory locked.
  fs::permissions(dir / "locked", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Permission);
  EXPECT_EQ(r.error().path(), dir / "locked");
}

// The commands list every entry with the extension, whatever its type, and
// each says what a directory it cannot open means.
TEST_F(PoolDirTest, PoolFilesKeepEveryTypeAndEachRuleReadsAnUnopenedDirectory) {
  std::ofstream(dir / "a.tarnwick") << "x";
  fs::create_directory(dir / "sub.tarnwick");
  fs::create_symlink(dir / "gone", dir / "dangling.tarnwick");
  fs::create_symlink(dir / "a.tarnwick", dir / "link.tarnwick");
  std::ofstream(dir / ".tarnwick") << "x";
  auto files = list_pool_files(dir, UnopenedPoolDir::MissingIsEmptyElseIo);
  ASSERT_TRUE(files) << files.error().display();
  std::vector<std::pair<fs::path, bool>> got;
  // The flag follows symlinks too: true for the link to a.tarnwick, false for the dangling link
  // and the subdirectory.
  for (const auto& f : *files) got.emplace_back(f.path, f.regular);
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(std::pair{dir / "a.tarnwick", true},
                                                   std::pair{dir / "sub.tarnwick", false},
                                                   std::pair{dir / "dangling.tarnwick", false},
                                                   std::pair{dir / "link.tarnwick", true}));

  std::ofstream(dir / "plain") << "x";
  struct Case {
    fs::path dir;
    UnopenedPoolDir rule;
    std::optional<ErrorKind> kind;  // none: an empty listing
  } cases[] = {
      {dir / "missing", UnopenedPoolDir::MissingIsEmpty, std::nullopt},
      {dir / "missing", UnopenedPoolDir::MissingIsEmptyElseIo, std::nullopt},
      {dir / "missing", UnopenedPoolDir::Fails, ErrorKind::NotFound},
      {dir / "plain", UnopenedPoolDir::MissingIsEmpty, ErrorKind::Io},
      {dir / "plain", UnopenedPoolDir::MissingIsEmptyElseIo, ErrorKind::Io},
      {dir / "plain", UnopenedPoolDir::Fails, ErrorKind::NotFound},
  };
  // A missing directory is an empty success under two rules, but Fails reports NotFound, even for
  // a plain file that does exist.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string() + " rule " + std::to_string(static_cast<int>(c.rule)));
    auto r = list_pool_files(c.dir, c.rule);
    if (!c.kind) {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->empty());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), *c.kind);
    EXPECT_EQ(r.error().message(), "failed to read pool directory");
    EXPECT_EQ(r.error().path(), c.dir);
    // The underlying cause must stay attached whichever kind the rule picks.
    EXPECT_TRUE(r.error().source());
  }
}

}  // namespace
}  // namespace tarnwick
