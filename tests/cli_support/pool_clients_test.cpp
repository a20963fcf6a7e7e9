// Which client serves a reference, and the refusals of the clients this
// build does not have.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/pool_clients.hpp"

namespace tarnwick::cli {
using core::Durability;
using core::Error;
using core::ErrorKind;
using core::PoolTarget;

using api::LocalClient;
using api::PoolClient;

namespace {

namespace fs = std::filesystem;

template <typename R>
std::optional<Error> error_of(R result) {
  if (result) return std::nullopt;
  return std::move(result.error());
}

TEST(PoolClients, LocalReferenceIsServedByTheLocalClientOfThePoolDirectory) {
  auto ref = parse_pool_ref("logs", "pools");
  ASSERT_TRUE(ref);
  auto served = pool_client_for(*ref, "fetch", "pools");
  ASSERT_TRUE(served) << served.error().display();
  const auto* local = dynamic_cast<const LocalClient*>(served->client.get());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->pool_dir(), fs::path("pools"));
  EXPECT_EQ(served->target.kind, PoolTarget::Kind::Path);
  EXPECT_EQ(served->target.path, fs::path("pools/logs.tarnwick"));
}

// A server's pools are no files: the client of a server refuses to create,
// open or delete one as a file, before anything is sent.
TEST(PoolClients, TheFileOperationsOfAServersPoolAreRefused) {
  auto ref = parse_pool_ref("https://127.0.0.1:9743/logs", "pools");
  ASSERT_TRUE(ref);
  auto served = pool_client_for(*ref, "duplex", "pools");
  ASSERT_TRUE(served) << served.error().display();
  const PoolClient& c = *served->client;
  const PoolTarget& t = served->target;
  const std::vector<std::function<std::optional<Error>()>> operations{
      [&] { return error_of(c.create_pool(t, {})); },
      [&] { return error_of(c.open_pool(t)); },
      [&] { return error_of(c.delete_pool(t)); },
  };
  for (std::size_t i = 0; i < operations.size(); ++i) {
    std::optional<Error> e = operations[i]();
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->kind(), ErrorKind::Usage) << i;
    EXPECT_EQ(e->message(), "remote pools cannot be created, opened as files or deleted") << i;
  }
}

// pool info, fetch, feed, follow, duplex and the listing of a server reach the server: with no
// saved connection an HTTPS server is refused before anything is sent.
TEST(PoolClients, ServedCommandsNeedASavedConnectionForHttps) {
  auto ref = parse_pool_ref("https://127.0.0.1:9743/logs", "pools");
  ASSERT_TRUE(ref);
  auto server = server_client_for("https://127.0.0.1:9743");
  ASSERT_TRUE(server) << server.error().display();
  for (std::string command : {"pool info", "fetch", "feed", "follow", "duplex"}) {
    auto served = pool_client_for(*ref, command, "pools");
    ASSERT_TRUE(served) << served.error().display();
    const PoolClient& c = *served->client;
    const std::vector<std::function<std::optional<Error>()>> operations{
        [&] { return error_of(c.pool_info(served->target)); },
        [&] { return error_of(c.fetch(served->target, 1)); },
        [&] { return error_of((*server)->list_pools()); },
        [&] { return error_of(c.append(served->target, {}, Durability::Fast)); },
        [&] { return error_of(c.tail(served->target, {})); },
        [&] { return error_of(c.tail_frames(served->target, {})); },
    };
    for (std::size_t i = 0; i < operations.size(); ++i) {
      std::optional<Error> e = operations[i]();
      ASSERT_TRUE(e) << command << i;
      EXPECT_EQ(e->kind(), ErrorKind::Permission) << i;
      EXPECT_EQ(e->message(), "no saved connection to https://127.0.0.1:9743/") << i;
    }
  }
  auto refused = server_client_for("http://192.0.2.1:9700");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "remote HTTP is allowed only for the local machine");
}

// No pool client serves a UDP address: feed, follow and duplex take it on
// their own UDP branch, and everything else refuses it.
TEST(PoolClients, UdpAddressIsRefusedByEveryPoolClient) {
  auto ref = parse_pool_ref("udp://127.0.0.1:9701/logs", "pools");
  ASSERT_TRUE(ref);
  for (std::string command : {"fetch", "pool info"}) {
    auto served = pool_client_for(*ref, command, "pools");
    ASSERT_FALSE(served) << command;
    EXPECT_EQ(served.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(served.error().message(), "this command does not support UDP pool refs");
    EXPECT_EQ(served.error().hint(), "Use udp://HOST:PORT/POOL with feed, follow, or duplex.");
  }
}

}  // namespace
}  // namespace tarnwick::cli
