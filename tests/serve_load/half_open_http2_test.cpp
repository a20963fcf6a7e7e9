// 128 HTTP/2 connections on the real server's HTTPS listener, each holding
// one stream open without a key in one of three ways while answering the
// server's pings: a request that never ends, a reply the client gives no
// window for, a form body trickled a byte a second. Their one address
// holds no more than its share of the listener (16), each newcomer taking
// the place of its oldest; a new client is served at once all the same.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_client.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHolders = 128;
constexpr std::size_t kShare = 16;  // keyless connections of one address

std::uint16_t half_open_port(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

struct HalfOpenKind {
  const char* name;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> settings;
  std::string method;
  std::string path;
  std::string fields;
  bool ends;       // END_STREAM on the HEADERS frame
  bool trickles;   // a byte of body every second
};

TEST(HalfOpenHttp2, OneHundredTwentyEightHeldStreamsKeepTheHttpsListenerShutForAtMostTwentySeconds) {
  const std::string issuer = "https://127.0.0.1:9743";
  const HalfOpenKind kinds[] = {
      {"request_never_ended", {}, "GET", "/healthz", "", false, false},
      {"zero_window", {{0x4, 0}}, "GET", "/ui", "", true, false},
      {"trickled_token_form", {}, "POST", "/oauth/token",
       h2_literal(31, "application/x-www-form-urlencoded") + h2_literal(28, "100000"), false, true},
  };
  std::signal(SIGPIPE, SIG_IGN);  // a holder may write to a connection the server has just closed
  ServeEnv env;
  Server server(env, loopback_serve_options({issuer}));
  ASSERT_TRUE(server.ready());
  const std::uint16_t port = half_open_port(server.https());
  const std::string cacert = server.cacert();
  const auto served = [&] {
    const Outcome out = curl({"--http2", "--max-time", "3", "--cacert", cacert, server.https_url("/healthz")});
    return out.code == 0 && out.out == R"({"ok":true})";
  };
  ASSERT_TRUE(served());
  const std::size_t idle_descriptors = open_descriptors(server.pid());

  for (const HalfOpenKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::vector<std::unique_ptr<H2Peer>> holders;
    for (int i = 0; i < kHolders; ++i) {
      auto peer = std::make_unique<H2Peer>("127.0.0.1", port, true);
      ASSERT_TRUE(peer->connected()) << "holder " << i;
      peer->send(h2_preface(kind.settings) + h2_request(1, kind.method, kind.path, "127.0.0.1", kind.ends, kind.fields));
      holders.push_back(std::move(peer));
    }
    const auto start = Clock::now();

    // The holders read what comes (answering pings) and trickle their
    // bytes, once a second; a new client tries in between.
    bool in = false;
    auto elapsed = 0s;
    while (!in && Clock::now() - start < 30s) {
      const auto round = Clock::now();
      for (auto& peer : holders) {
        if (kind.trickles && !peer->closed()) peer->send(h2_frame(kH2Data, 0, 1, "x"));
        while (peer->next(0ms)) {
        }
      }
      in = served();
      elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
      const auto rest = 1s - (Clock::now() - round);
      if (!in && rest > 0s) std::this_thread::sleep_for(rest);
    }
    std::cout << kind.name << ": a new client was served after " << elapsed.count() << " s\n";
    EXPECT_TRUE(in);
    EXPECT_LE(elapsed, 20s);
    // The server has closed all but the address's share of them.
    std::size_t open = holders.size();
    const auto until = Clock::now() + 10s;
    while (open > kShare && Clock::now() < until) {
      open = 0;
      for (auto& peer : holders) {
        while (peer->next(0ms)) {
        }
        if (!peer->closed()) ++open;
      }
    }
    EXPECT_LE(open, kShare);
    holders.clear();
    EXPECT_LE(wait_for_descriptors(server.pid(), idle_descriptors), idle_descriptors);
  }
  EXPECT_EQ(server.stop().code, 0);
}

}  // namespace
}  // namespace tarnwick::testing
