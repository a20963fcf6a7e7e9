// The append worker's kept pool: a run of appends to one pool opens it once,
// and a pool deleted or replaced under it is found again by its name, as a
// fresh open would find it.
#include <gtest/gtest.h>

#include <string>

#include "api/client.hpp"
#include "api/messages.hpp"
#include "core/pool.hpp"
#include "support/engine_support.hpp"
#include "udp_input/udp_input.hpp"
#include "api/udp_wire.hpp"

namespace tarnwick::udptest {
using core::CreateOptions;
using core::ErrorKind;
using core::PoolTarget;

using api::LocalClient;

namespace {

constexpr std::uint64_t kPoolSize = 1 << 20;

api::UdpBytes json_append(const std::string& pool, int n) {
  const std::string text = R"({"data":{"n":)" + std::to_string(n) + "}}";
  return *api::encode_udp_append(pool, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::uint64_t> newest(const LocalClient& client, const std::string& pool) {
  auto info = client.pool_info(PoolTarget::name(pool));
  return info ? info->newest : std::nullopt;
}

TEST(UdpPoolCache, KeepsThePoolAcrossAppendsAndFindsAReplacedOneAgain) {
  testing::TempDir dir;
  LocalClient client(dir.path());
  ASSERT_TRUE(client.create_pool(PoolTarget::name("a"), CreateOptions{kPoolSize, {}}));
  ASSERT_TRUE(client.create_pool(PoolTarget::name("b"), CreateOptions{kPoolSize, {}}));

  udp_input::UdpPoolCache cache;
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(udp_input::append_udp_datagram(client, json_append("a", n), &cache));
  ASSERT_TRUE(udp_input::append_udp_datagram(client, json_append("b", 1), &cache));
  ASSERT_TRUE(udp_input::append_udp_datagram(client, json_append("a", 4), &cache));
  EXPECT_EQ(newest(client, "a"), 4u);
  EXPECT_EQ(newest(client, "b"), 1u);

  // Deleted: the kept pool is not written to; the name is not found.
  ASSERT_TRUE(client.delete_pool(PoolTarget::name("a")));
  auto gone = udp_input::append_udp_datagram(client, json_append("a", 5), &cache);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);

  // Made again under the same name: the new file takes the append.
  ASSERT_TRUE(client.create_pool(PoolTarget::name("a"), CreateOptions{kPoolSize, {}}));
  ASSERT_TRUE(udp_input::append_udp_datagram(client, json_append("a", 6), &cache));
  EXPECT_EQ(newest(client, "a"), 1u);
}

}  // namespace
}  // namespace tarnwick::udptest
