/*
 * Checks how access key records are kept in keys.json, using real files under a temporary
 * directory. Records go out through a file object or a path-based function and come back through
 * the same routes, and the raw bytes and permission bits are inspected in between. The state
 * directory has to exist with owner-only mode before a test body runs, which the fixture sees to.
 * Refusals are compared by error kind and message, for the first load and for a later reread.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "access_store/key_file.hpp"
#include "support/engine_support.hpp"

namespace tarnwick::access_store {
using core::ErrorKind;

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored for an exact comparison. A file that cannot be opened
// gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class KeyFileTest : public ::testing::Test {
 protected:
  KeyFileTest() : state_dir_(tmp_ / ".tarnwick-serve") { EXPECT_EQ(::mkdir(state_dir_.c_str(), 0700), 0); }
  fs::path keys() const { return state_dir_ / "keys.json"; }

  // Must stay declared before state_dir_, which is built from it; members are initialized in
  // declaration order.
  testing::TempDir tmp_;
  fs::path state_dir_;
};

TEST_F(KeyFileTest, AMissingFileHoldsNoKeysForTheOpeningAndForARereadAlike) {
  auto opened = load_access_keys(state_dir_);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(opened->empty());
  auto reread = state_access_key_file(state_dir_)->read();
  ASSERT_TRUE(reread) << reread.error().display();
  EXPECT_TRUE(reread->empty());
  // Neither read may create the file as a side effect.
  EXPECT_FALSE(fs::exists(keys()));
}

TEST_F(KeyFileTest, RecordsRoundTripAsOneCompactArray) {
  const std::vector<AccessRecord> records = {{"laptop", std::string(64, 'a'), false, 1700000000},
                                             {"old", std::string(64, 'b'), true, std::nullopt}};
  auto file = state_access_key_file(state_dir_);
  ASSERT_TRUE(file->write(records));
  EXPECT_EQ(read_text(keys()),
            "[{\"name\":\"laptop\",\"verifier\":\"" + std::string(64, 'a') +
                "\",\"revoked\":false,\"created_at\":1700000000},{\"name\":\"old\",\"verifier\":\"" +
                std::string(64, 'b') + "\",\"revoked\":true,\"created_at\":null}]");
  struct stat st {};
  ASSERT_EQ(::lstat(keys().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so an
  // extra one would show.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(file->read().value(), records);
  EXPECT_EQ(read_access_keys_state(keys()).value(), records);
}

TEST_F(KeyFileTest, AKeyFileIsCheckedBeforeItIsRead) {
  ASSERT_TRUE(write_access_keys_state(keys(), {}));
  // Adds read permission for group and others, which is enough for a refusal although the content
  // is still valid.
  ASSERT_EQ(::chmod(keys().c_str(), 0644), 0);
  auto widened = load_access_keys(state_dir_);
  ASSERT_FALSE(widened);
  EXPECT_EQ(widened.error().kind(), ErrorKind::Permission);
  EXPECT_EQ(widened.error().message(), "server state must be private to its owner");

  // The name has to be free, because creating a symbolic link fails where an entry already exists.
  fs::remove(keys());
  // A dangling link is a name too: refused, not taken for a missing file.
  fs::create_symlink(tmp_ / "elsewhere.json", keys());
  for (auto result : {load_access_keys(state_dir_), state_access_key_file(state_dir_)->read()}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Permission);
    EXPECT_EQ(result.error().message(), "server state must not be a symbolic link");
    EXPECT_EQ(result.error().path(), keys());
  }
}

}  // namespace
}  // namespace tarnwick::access_store
