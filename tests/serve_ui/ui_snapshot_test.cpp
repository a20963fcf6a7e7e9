// The snapshot behind the UI's pool list and its change detection: what a
// kept cache spares (unchanged pools are not opened again) and what counts
// as a change (the pools listed, any fact but the message ages).
#include <gtest/gtest.h>

#include <fstream>

#include "api/client.hpp"
#include "api/messages.hpp"
#include "serve/ui_snapshot.hpp"
#include "support/engine_support.hpp"

namespace tarnwick::testing {
using core::CreateOptions;
using core::Durability;
using core::PoolTarget;

using api::LocalClient;
using api::append_json_now;

using serve::PoolSnapshotCache;
using serve::snapshot_pool_directory;

namespace {

void create_snapshot_pool(const LocalClient& client, const std::string& name) {
  auto created = client.create_pool(PoolTarget::name(name), CreateOptions{1 << 16, {}});
  ASSERT_TRUE(created) << created.error().display();
}

void append_to_snapshot_pool(const LocalClient& client, const std::string& name) {
  auto pool = client.open_pool(PoolTarget::name(name));
  ASSERT_TRUE(pool);
  ASSERT_TRUE(append_json_now(*pool, nlohmann::json{{"n", 1}}, {}, Durability::Fast));
}

TEST(UiSnapshot, AKeptCacheReportsOnlyRealChanges) {
  TempDir dir;
  const LocalClient client(dir.path());
  PoolSnapshotCache cache;
  auto none = snapshot_pool_directory(dir.path() / "missing", cache);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->document.dump(), R"({"pools":[]})");
  EXPECT_FALSE(none->changed);

  create_snapshot_pool(client, "a");
  append_to_snapshot_pool(client, "a");
  auto first = snapshot_pool_directory(dir.path(), cache);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->changed);
  ASSERT_EQ(cache.size(), 1u);

  // Unchanged but for the ages: the cached ring is reused, even a null one,
  // since an unchanged pool is not opened again.
  cache.begin()->second.ring = nullptr;
  auto second = snapshot_pool_directory(dir.path(), cache);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->changed);
  EXPECT_TRUE(second->document["pools"][0]["ring"].is_null());
  EXPECT_TRUE(second->document["pools"][0]["metrics"]["age"]["newest_age_ms"].is_number());

  // A new message is a change, and the ring is read afresh.
  append_to_snapshot_pool(client, "a");
  auto third = snapshot_pool_directory(dir.path(), cache);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->changed);
  EXPECT_EQ(third->document["pools"][0]["ring"]["frames"].size(), 2u);

  // One pool gone and another come, the count the same: a change, and the
  // cache holds only the pool listed now.
  ASSERT_TRUE(client.delete_pool(PoolTarget::name("a")));
  create_snapshot_pool(client, "b");
  auto fourth = snapshot_pool_directory(dir.path(), cache);
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(fourth->changed);
  ASSERT_EQ(fourth->document["pools"].size(), 1u);
  EXPECT_EQ(fourth->document["pools"][0]["name"], "b");
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.begin()->first.filename(), "b.tarnwick");
}

TEST(UiSnapshot, AListingFailureLeavesTheCache) {
  TempDir dir;
  const LocalClient client(dir.path());
  create_snapshot_pool(client, "a");
  PoolSnapshotCache cache;
  ASSERT_TRUE(snapshot_pool_directory(dir.path(), cache));
  // A pool file that fails validation fails the whole listing.
  {
    std::ofstream broken(dir.path() / "broken.tarnwick", std::ios::binary);
    broken << std::string(8192, 'x');
  }
  auto failed = snapshot_pool_directory(dir.path(), cache);
  ASSERT_FALSE(failed);
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.begin()->first.filename(), "a.tarnwick");
}

}  // namespace
}  // namespace tarnwick::testing
