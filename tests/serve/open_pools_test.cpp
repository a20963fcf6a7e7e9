// The server's kept pools: one open per path while the path names the same
// file, a fresh open (and its error) once it does not, and the bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "api/client.hpp"
#include "serve/open_pools.hpp"
#include "support/engine_support.hpp"

namespace tarnwick::serve {
using core::CreateOptions;
using core::ErrorKind;
using core::PoolTarget;

using api::LocalClient;

namespace {

TEST(OpenPools, KeepsOnePoolPerPathUntilThePathNamesAnotherFile) {
  testing::TempDir dir;
  LocalClient client(dir.path());
  ASSERT_TRUE(client.create_pool(PoolTarget::name("a"), CreateOptions{1 << 20, {}}));
  OpenPools pools(dir.path());

  auto first = pools.open("a");
  ASSERT_TRUE(first) << first.error().display();
  auto again = pools.open("a.tarnwick");
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get()) << "the name with its extension is the same path";

  ASSERT_TRUE(client.delete_pool(PoolTarget::name("a")));
  auto gone = pools.open("a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), client.open_pool(PoolTarget::name("a")).error().kind());
  EXPECT_EQ(pools.size(), 0u);

  ASSERT_TRUE(client.create_pool(PoolTarget::name("a"), CreateOptions{1 << 20, {}}));
  auto recreated = pools.open("a");
  ASSERT_TRUE(recreated);
  EXPECT_NE(recreated->get(), first->get());

  // A name no path can hold fails as the client's open does.
  auto bad = pools.open("x/y");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), client.open_pool(PoolTarget::name("x/y")).error().kind());
}

TEST(OpenPools, TheLeastRecentlyUsedIsClosedFirstOnceItsUsersLetGo) {
  testing::TempDir dir;
  LocalClient client(dir.path());
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(client.create_pool(PoolTarget::name(name), CreateOptions{1 << 20, {}}));
  }
  OpenPools pools(dir.path(), 2);
  std::weak_ptr<OpenPool> a = *pools.open("a");
  std::weak_ptr<OpenPool> b = *pools.open("b");
  ASSERT_TRUE(pools.open("a"));  // a is now the more recent
  std::weak_ptr<OpenPool> c = *pools.open("c");
  EXPECT_EQ(pools.size(), 2u);
  EXPECT_TRUE(b.expired()) << "b was the least recently used";
  EXPECT_FALSE(a.expired());
  EXPECT_FALSE(c.expired());

  // One in use stays open while it is used, closed or not.
  OpenPoolRef held = *pools.open("b");
  ASSERT_TRUE(pools.open("c"));
  ASSERT_TRUE(pools.open("a"));
  EXPECT_EQ(pools.size(), 2u);
  EXPECT_TRUE(held->pool.map().size() > 0);
  pools.forget("a");
  EXPECT_EQ(pools.size(), 1u);
}

// An append finds its pool by kept(), which makes the key without a
// path: it must find what open() kept under every spelling of the name,
// with the directory given with or without its last separator.
TEST(OpenPools, KeptFindsWhatOpenKeptUnderEverySpellingOfTheName) {
  testing::TempDir dir;
  LocalClient client(dir.path());
  ASSERT_TRUE(client.create_pool(PoolTarget::name("a"), CreateOptions{1 << 20, {}}));
  for (const std::filesystem::path& spelled : {dir.path(), dir.path() / ""}) {
    SCOPED_TRACE(spelled.native());
    OpenPools pools(spelled);
    EXPECT_EQ(pools.kept("a"), nullptr) << "nothing is kept before an open";
    auto opened = pools.open("a");
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(pools.kept("a"), *opened);
    EXPECT_EQ(pools.kept("a.tarnwick"), *opened);
    EXPECT_EQ(pools.kept("b"), nullptr);
    EXPECT_EQ(pools.kept("x/a"), nullptr) << "a name no path can hold finds nothing";
    EXPECT_EQ(pools.kept(""), nullptr);
    pools.forget("a.tarnwick");
    EXPECT_EQ(pools.kept("a"), nullptr);
    EXPECT_EQ(pools.size(), 0u);
  }
}

}  // namespace
}  // namespace tarnwick::serve
