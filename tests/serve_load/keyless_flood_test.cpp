// Keyless HTTP/2 floods of the real server's HTTPS listener from one
// address, each reopening at once every connection the server cuts, while a
// client with a key asks for a pool's information once a second, on a new
// connection each time as a command would: the floods never hold the
// listener against it, and a keyless connection holds its place for a
// bounded time whatever its client does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "support/raw_client.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How a flood connection moves on, if it does.
enum class Move { None, Window, Body };

struct Flood {
  const char* name;
  int connections;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> settings;
  std::string method;
  std::string path;
  std::string fields;
  bool ends;                 // END_STREAM on the HEADERS frame
  Clock::duration every;  // how often each connection moves on
  Move move;              // by a 1-byte WINDOW_UPDATE of stream 1, or a byte of body
  Clock::duration length;
  // Where given, the longest a connection may have held its place.
  std::optional<Clock::duration> most_held;
};

// What the client with a key saw.
struct Asks {
  int made = 0;
  int answered = 0;  // 200 within the limit
  Clock::duration slowest{};
};

// Asks for `url` once a second on a new connection, each within `limit`,
// until `stop`.
Asks ask_every_second(const std::string& url, const std::string& cacert, const std::string& secret,
                      Clock::duration limit, const std::atomic<bool>& stop) {
  Asks asks;
  auto next = Clock::now();
  while (!stop) {
    std::this_thread::sleep_until(next);
    next += 1s;
    const auto start = Clock::now();
    const Outcome out =
        run_program("curl", {"-q", "-sS", "-f", "--http2", "--max-time", "3", "--cacert", cacert, "-H",
                             "Authorization: Bearer " + secret, "-o", "/dev/null", url});
    const auto took = Clock::now() - start;
    ++asks.made;
    if (out.code == 0 && took <= limit) ++asks.answered;
    asks.slowest = std::max(asks.slowest, took);
  }
  return asks;
}

TEST(KeylessFlood, AClientWithAKeyIsAnsweredWhateverOneAddressHoldsOpen) {
  const std::string issuer = "https://127.0.0.1:9743";  // the OAuth routes are served
  const std::string json = h2_literal(31, "application/json") + h2_literal(28, "100000");
  const std::string form = h2_literal(31, "application/x-www-form-urlencoded") + h2_literal(28, "100000");
  const Flood floods[] = {
      // A page whose window opens a byte every 3 s: 38 hours for /ui.
      {"window_opened_a_byte_at_a_time", 128, {{0x4, 1}}, "GET", "/ui", "", true, 3s, Move::Window, 40s, {}},
      // A request that never ends, its body never sent.
      {"half_open_reopened_at_once", 140, {}, "POST", "/oauth/token", form, false, {}, Move::None, 40s, {}},
      // A client registration trickled a byte a second, by fewer
      // connections than the address may hold.
      {"registration_trickled", 12, {}, "POST", "/oauth/register", json, false, 1s, Move::Body, 30s, 15s},
  };
  std::signal(SIGPIPE, SIG_IGN);  // a flood connection may write to one the server has just closed
  ServeEnv env;
  const std::string key = prepare_server_with_key(env);
  ASSERT_TRUE(api::LocalClient(env.pools()).create_pool(core::PoolTarget::name("p1"), core::CreateOptions{1 << 20, {}}));
  Server server(env, loopback_serve_options({issuer}));
  ASSERT_TRUE(server.ready());
  const std::string https = server.https();
  const auto port = static_cast<std::uint16_t>(std::stoi(https.substr(https.rfind(':') + 1)));
  const std::string cacert = server.cacert();

  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    struct Holder {
      std::unique_ptr<H2Peer> peer;
      Clock::time_point opened;
      Clock::time_point moved;
    };
    std::vector<Holder> holders(static_cast<std::size_t>(flood.connections));
    const std::string opening =
        h2_preface(flood.settings) + h2_request(1, flood.method, flood.path, "127.0.0.1", flood.ends, flood.fields);
    int opened = 0;
    Clock::duration held{};
    const auto open = [&](Holder& h) {
      h.peer = std::make_unique<H2Peer>("127.0.0.1", port, true);
      h.opened = h.moved = Clock::now();
      if (h.peer->connected()) {
        h.peer->send(opening);
        ++opened;
      }
    };
    for (Holder& h : holders) open(h);

    std::atomic<bool> stop{false};
    Asks asks;
    std::thread asker([&] { asks = ask_every_second(server.https_url("/v0/pools/p1/info"), cacert, access_secret_of(key), 3s, stop); });
    const auto end = Clock::now() + flood.length;
    while (Clock::now() < end) {
      for (Holder& h : holders) {
        if (!h.peer->connected() || h.peer->closed()) {
          if (h.peer->connected()) held = std::max(held, Clock::now() - h.opened);
          open(h);  // at once
          continue;
        }
        while (h.peer->next(0ms)) {
        }
        if (flood.move != Move::None && Clock::now() - h.moved >= flood.every) {
          h.moved = Clock::now();
          h.peer->send(flood.move == Move::Window ? h2_frame(kH2WindowUpdate, 0, 1, std::string{0, 0, 0, 1})
                                                  : h2_frame(kH2Data, 0, 1, "x"));
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    for (Holder& h : holders) {
      if (h.peer->connected() && !h.peer->closed()) held = std::max(held, Clock::now() - h.opened);
    }
    stop = true;
    asker.join();
    holders.clear();
    std::cout << flood.name << ": " << asks.answered << " of " << asks.made << " asks answered within 3 s (slowest "
              << std::chrono::duration_cast<std::chrono::milliseconds>(asks.slowest).count() << " ms); " << opened
              << " flood connections opened, the longest held "
              << std::chrono::duration_cast<std::chrono::milliseconds>(held).count() << " ms\n";
    ASSERT_GT(asks.made, 0);
    EXPECT_GE(asks.answered * 100, asks.made * 95);
    if (flood.most_held) {
      EXPECT_LE(held, *flood.most_held);
    }
  }
  EXPECT_EQ(server.stop().code, 0);
}

}  // namespace
}  // namespace tarnwick::testing
