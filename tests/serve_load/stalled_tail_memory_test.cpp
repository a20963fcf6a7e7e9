// Tails whose clients never read, on a pool of large messages, over both
// protocols of the real server: what each stream holds stays within about
// one message, however many messages are retained behind it.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/messages.hpp"
#include "support/load_probe.hpp"
#include "support/raw_client.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
using core::CreateOptions;
using core::Durability;
using core::PoolTarget;

using api::LocalClient;

namespace {

using namespace std::chrono_literals;

constexpr int kStalledReaders = 64;
constexpr std::size_t kLargeMessageBytes = 1 << 20;
constexpr int kLargeMessages = 40;

// An HTTP/1.1 tail on a socket whose receive buffer is tiny and never read.
int open_stalled_http1_tail(const std::string& address, const std::string& path) {
  const int fd = connect_loopback(address, 4096);
  send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\n\r\n");
  return fd;
}

// An HTTP/2 tail with prior knowledge whose stream window is zero: the
// server may send its headers but no byte of the body.
int open_stalled_http2_tail(const std::string& address, const std::string& path) {
  const int fd = connect_loopback(address);
  send_all(fd, h2_preface({{0x4, 0}}) + h2_request(1, "GET", path, address, true));  // INITIAL_WINDOW_SIZE = 0
  return fd;
}

TEST(StalledTailMemory, SixtyFourStalledReadersOfLargeMessagesHoldAboutOneMessageEachOnBothProtocols) {
  ServeEnv env;
  Server server(env, {"--bind", "127.0.0.1:0", "--remote-bind", "127.0.0.1:0", "--max-tail-concurrency",
                      std::to_string(2 * kStalledReaders), "--max-tail-timeout-ms", "600000"});
  ASSERT_TRUE(server.ready());
  LocalClient client(env.pools());
  ASSERT_TRUE(client.create_pool(PoolTarget::name("large"), CreateOptions{std::uint64_t{64} << 20, {}}));
  {
    auto pool = client.open_pool(PoolTarget::name("large"));
    ASSERT_TRUE(pool);
    const nlohmann::json data{{"f", std::string(kLargeMessageBytes, 'f')}};
    for (int i = 0; i < kLargeMessages; ++i) ASSERT_TRUE(api::append_json_now(*pool, data, {}, Durability::Fast));
  }
  const std::string path = "/v0/pools/large/tail?since_seq=1";
  // One tail read to its end first: the server's buffers and threads for
  // a stream exist before the baseline is taken.
  const Outcome warm = curl({"--max-time", "30", "-o", "/dev/null", server.local_url(path + "&max=" + std::to_string(kLargeMessages))});
  ASSERT_EQ(warm.code, 0) << warm.err;
  ASSERT_TRUE(quiet_within(server.pid(), 30s));
  const std::uint64_t idle_kib = rss_anon_kib(server.pid());

  struct Round {
    const char* protocol;
    int (*open)(const std::string&, const std::string&);
  };
  const std::array<Round, 2> rounds{{{"HTTP/1.1", open_stalled_http1_tail}, {"HTTP/2", open_stalled_http2_tail}}};
  std::uint64_t before_kib = idle_kib;
  std::vector<int> sockets;
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.protocol);
    for (int i = 0; i < kStalledReaders; ++i) sockets.push_back(round.open(server.local(), path));
    ASSERT_TRUE(quiet_within(server.pid(), 60s)) << "the stalled streams never came to rest";
    const std::uint64_t after_kib = rss_anon_kib(server.pid());
    const std::uint64_t per_stream_kib = (after_kib > before_kib ? after_kib - before_kib : 0) / kStalledReaders;
    std::cout << round.protocol << ": " << kStalledReaders << " stalled tails took the server from " << before_kib
              << " KiB to " << after_kib << " KiB, " << per_stream_kib << " KiB each\n";
#ifndef __SANITIZE_ADDRESS__
    // One message in the connection, one copied out of the ring for the
    // stream's next step, the channel's small budget and what the
    // allocator keeps of their buffers: four messages, where a channel of
    // sixteen chunks held sixteen and more.
    EXPECT_LT(per_stream_kib, 4 * kLargeMessageBytes / 1024) << "a stalled stream buffered several messages";
#endif
    before_kib = after_kib;
  }
  for (int fd : sockets) ::close(fd);
  EXPECT_EQ(server.stop().code, 0);
}

}  // namespace
}  // namespace tarnwick::testing
