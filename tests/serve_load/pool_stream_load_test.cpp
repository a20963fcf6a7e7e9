// The pools page's change stream of the real server under 500 readers over
// 300 pools (a document of about 140 KB): 500 that connect at once share one
// first snapshot, so the pool routes keep answering meanwhile; 500 that never
// read hold about one document each while the pools keep changing, and give
// their memory back once they have gone.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "api/messages.hpp"
#include "support/load_probe.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
using core::CreateOptions;
using core::Durability;
using core::PoolTarget;

using api::LocalClient;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPools = 300;
constexpr int kReaders = 500;
constexpr std::uint64_t kMiB = 1024;  // in KiB
#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string pool_name(int i) {
  char name[8];
  std::snprintf(name, sizeof name, "p%03d", i);
  return name;
}

// The first bytes a reader got within `limit`: its status line, or less.
std::string status_line_of(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
  char head[12];
  const ssize_t n = ::recv(fd, head, sizeof head, 0);
  return n > 0 ? std::string(head, static_cast<std::size_t>(n)) : std::string();
}

TEST(PoolStreamLoad, FiveHundredReadersShareOneFirstSnapshotAndHoldAboutOneDocumentEach) {
  ServeEnv env;
  LocalClient client(env.pools());
  const nlohmann::json data{{"text", std::string(64, 't')}};
  for (int i = 0; i < kPools; ++i) {
    ASSERT_TRUE(client.create_pool(PoolTarget::name(pool_name(i)), CreateOptions{std::uint64_t{64} << 10, {}}));
    auto pool = client.open_pool(PoolTarget::name(pool_name(i)));
    ASSERT_TRUE(pool);
    ASSERT_TRUE(api::append_json_now(*pool, data, {}, Durability::Fast));
  }
  Server server(env);
  ASSERT_TRUE(server.ready());
  const Outcome document = curl({server.local_url("/v0/ui/pools")});
  ASSERT_EQ(document.code, 0) << document.err;
  std::cout << "the pool snapshot document: " << document.out.size() << " bytes\n";
  // One stream opened and closed first: the watcher's buffers exist before
  // the baseline is taken.
  curl({"--max-time", "1", "-o", "/dev/null", server.local_url("/v0/ui/pools/stream")});
  ASSERT_TRUE(quiet_within(server.pid(), 30s));
  const std::uint64_t idle_kib = rss_anon_kib(server.pid());

  // 500 readers at once, with tiny receive buffers they never empty: all
  // connected and accepted first, then their requests sent together.
  const std::size_t before_readers = open_descriptors(server.pid());
  std::vector<int> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(connect_loopback(server.local(), 4096));
  for (const auto until = Clock::now() + 20s;
       open_descriptors(server.pid()) < before_readers + kReaders && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  // Meanwhile the pool routes answer as ever, none refused for want of a
  // storage permit.
  int answered = 0;
  int busy = 0;
  std::thread routes([&] {
    const auto start = Clock::now();
    while (Clock::now() - start < 3s) {
      const Outcome info = curl({"-o", "/dev/null", "-w", "%{http_code}", server.local_url("/v0/pools/p000/info")});
      const Outcome append = curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "content-type: application/json",
                                   "--data", R"({"data":{"n":1}})", server.local_url("/v0/pools/p001/append")});
      for (const Outcome* o : {&info, &append}) {
        ++answered;
        if (o->out == "423") ++busy;
        EXPECT_TRUE(o->out == "200" || o->out == "423") << o->out << o->err;
      }
    }
  });
  const std::string request = "GET /v0/ui/pools/stream HTTP/1.1\r\nHost: " + server.local() + "\r\n\r\n";
  for (int fd : readers) send_all(fd, request);
  routes.join();
  EXPECT_GT(answered, 0);
  EXPECT_EQ(busy, 0) << "of " << answered << " pool requests";
  int streaming = 0;
  for (int fd : readers) streaming += status_line_of(fd, 10s) == "HTTP/1.1 200";
  EXPECT_EQ(streaming, kReaders);

  // The listener's streams have a limit of their own: 512, then Busy.
  std::vector<int> more;
  for (int i = kReaders; i < 512; ++i) {
    more.push_back(connect_loopback(server.local(), 4096));
    send_all(more.back(), "GET /v0/ui/pools/stream HTTP/1.1\r\nHost: " + server.local() + "\r\n\r\n");
    EXPECT_EQ(status_line_of(more.back(), 10s), "HTTP/1.1 200");
  }
  const Outcome refused = curl({"-i", server.local_url("/v0/ui/pools/stream")});
  EXPECT_EQ(status_of(refused.out), 423) << refused.out;
  EXPECT_NE(body_of(refused.out).find(R"("message":"too many concurrent pool-change streams")"), std::string::npos)
      << refused.out;
  for (int fd : more) ::close(fd);

  // The pools change under the stalled readers: a new document every tick.
  {
    auto pool = client.open_pool(PoolTarget::name(pool_name(2)));
    ASSERT_TRUE(pool);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(api::append_json_now(*pool, data, {}, Durability::Fast));
      std::this_thread::sleep_for(250ms);
    }
  }
  // Under the sanitizers the watcher's snapshots alone keep the server busy.
  const bool rested = quiet_within(server.pid(), kSanitized ? 5s : 60s);
  EXPECT_TRUE(rested || kSanitized) << "the stalled streams never came to rest";
  const std::uint64_t stalled_kib = rss_anon_kib(server.pid());
  const std::size_t without_readers = open_descriptors(server.pid()) - kReaders;
  for (int fd : readers) ::close(fd);
  EXPECT_LE(wait_for_descriptors(server.pid(), without_readers), without_readers);
  // The last stream's departure gives back what they held, at the watcher's next tick.
  std::uint64_t after_kib = rss_anon_kib(server.pid());
  for (const auto until = Clock::now() + 10s; after_kib >= idle_kib + 20 * kMiB && Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    after_kib = rss_anon_kib(server.pid());
  }
  std::cout << kReaders << " stalled pool-change streams took the server from " << idle_kib << " KiB to "
            << stalled_kib << " KiB; " << after_kib << " KiB once they had gone\n";
  if (!kSanitized) {
    EXPECT_LT(stalled_kib, idle_kib + 100 * kMiB);
    EXPECT_LT(after_kib, idle_kib + 20 * kMiB);
  }
  const Outcome stopped = server.stop();
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

}  // namespace
}  // namespace tarnwick::testing
