// Who holds the HTTPS listener: a keyless connection's reply goes out whole
// within a fixed time however slowly its client takes it, while a user's
// (a keyed HTTPS connection, every loopback one) takes as long as its
// client does; room for a newcomer is made by the oldest keyless connection
// of its own address when that address is at its share, else by the oldest
// keyless connection of all when the listener is full, and never by a user
// or by a connection still within its grace. The limits are shortened in
// settings.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "serve_http/http_fixture.hpp"

namespace tarnwick::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string keyed_field() { return h2_literal(23, std::string(kTestCredential)); }

// ---- the time of a keyless reply ----------------------------------------

struct SlowClientCase {
  const char* name;
  bool tls;
  bool http2;
  bool keyed;
  bool cut;  // within the reply time
};

// One client that takes its reply (HTTP/2: a window opened a byte at a
// time) or sends its body (HTTP/1.1: a byte at a time) slowly but steadily,
// so that it never stalls; then, where it is not cut, quickly.
class SlowClient {
 public:
  SlowClient(TestServer& server, const SlowClientCase& c) : c_(c) {
    const std::uint16_t port = c.tls ? server.remote_port() : server.local_port();
    if (c.http2) {
      h2_ = std::make_unique<H2Peer>(server.host(), port, c.tls);
      h2_->send(h2_preface({{0x4, 1}}) +
                h2_request(1, "GET", "/stream?n=400", "x", true, c.keyed ? keyed_field() : std::string()));
    } else {
      tls_ = std::make_unique<TlsClient>(server.host(), port, "http/1.1");
      tls_->send(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n") +
                 (c.keyed ? "Authorization: " + std::string(kTestCredential) + "\r\n" : "") + "\r\n");
    }
  }
  bool connected() const { return h2_ ? h2_->connected() : tls_->connected(); }
  bool closed() const { return closed_; }
  std::size_t taken() const { return taken_; }

  // One step: a byte more of window or of body, and what has come.
  void step() {
    if (h2_) {
      h2_->send(h2_frame(kH2WindowUpdate, 0, 1, std::string{0, 0, 0, 1}));
      while (auto frame = h2_->next(20ms)) {
        if (frame->type == kH2Data && frame->stream == 1) taken_ += frame->payload.size();
        if (frame->type == kH2Data && (frame->flags & kH2EndStream)) ended_ = true;
      }
      closed_ = h2_->closed();
      return;
    }
    if (sent_ < 99) {
      tls_->send("x");
      ++sent_;
    }
    const auto read = tls_->read_some(20ms);
    reply_ += read.data;
    closed_ = closed_ || read.closed;
  }
  // The rest at once: the whole window, or the body's last byte; whether
  // the whole reply then came.
  bool finish() {
    if (h2_) {
      h2_->send(h2_frame(kH2WindowUpdate, 0, 1, std::string{0, 0x10, 0, 0}));
      const auto end = Clock::now() + 10s;
      while (!ended_ && Clock::now() < end) step();
      return ended_ && taken_ == stream_bytes();
    }
    tls_->send(std::string(100 - sent_, 'x'));
    const auto end = Clock::now() + 10s;
    while (reply_.find("POST /echo\n" + std::string(100, 'x')) == std::string::npos && Clock::now() < end) step();
    return reply_.find("POST /echo\n" + std::string(100, 'x')) != std::string::npos;
  }

 private:
  // The bytes of the 400 lines "line <i>\n" of /stream?n=400.
  static std::size_t stream_bytes() {
    std::size_t all = 0;
    for (int i = 0; i < 400; ++i) all += ("line " + std::to_string(i) + "\n").size();
    return all;
  }

  SlowClientCase c_;
  std::unique_ptr<H2Peer> h2_;
  std::unique_ptr<TlsClient> tls_;
  std::size_t taken_ = 0;
  std::size_t sent_ = 0;
  bool ended_ = false;
  bool closed_ = false;
  std::string reply_;
};

TEST(KeylessReplyTime, IsAFixedTimeHoweverSlowlyTheClientMovesOnAndNoneForAUser) {
  const SlowClientCase cases[] = {
      {"https_h2_keyless_window", true, true, false, true},
      {"https_h2_keyed_window", true, true, true, false},
      {"loopback_h2c_window", false, true, false, false},
      {"https_http1_keyless_body", true, false, false, true},
      {"https_http1_keyed_body", true, false, true, false},
  };
  ServerOptions options;
  options.remote.connection.keyless_reply_time = 500ms;
  TestServer server(options);
  for (const SlowClientCase& c : cases) {
    SCOPED_TRACE(c.name);
    SlowClient client(server, c);
    ASSERT_TRUE(client.connected());
    const auto start = Clock::now();
    // Four reply times of steady progress, a byte each 20 to 40 ms.
    while (!client.closed() && Clock::now() - start < 2s) client.step();
    if (c.cut) {
      EXPECT_TRUE(client.closed());
      EXPECT_GE(Clock::now() - start, 450ms);
      continue;
    }
    EXPECT_FALSE(client.closed());
    EXPECT_TRUE(client.finish()) << "the reply did not come whole";
  }
}

// ---- who makes room -----------------------------------------------------

// A connection with a request that waits (GET /hang), keyed or not; it
// waits until the server has judged it.
std::unique_ptr<H2Peer> hanging(TestServer& server, bool keyed) {
  const int before = server.probe().count("hang-started");
  auto peer = std::make_unique<H2Peer>(server.host(), server.remote_port(), true);
  EXPECT_TRUE(peer->connected());
  peer->send(h2_preface() + h2_request(1, "GET", "/hang", "x", true, keyed ? keyed_field() : std::string()));
  const auto end = Clock::now() + 10s;
  while (server.probe().count("hang-started") <= before && Clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_GT(server.probe().count("hang-started"), before);
  return peer;
}

bool still_open(H2Peer& peer) {
  peer.next(10ms);
  return !peer.closed();
}

// A listener of `most` connections, `per_address` of them keyless from
// one address, whose connections stay within their grace until they send
// a request.
ServerOptions admission(std::size_t per_address, std::size_t most = 128) {
  ServerOptions options;
  options.remote.max_keyless_per_address = per_address;
  options.remote.max_connections = most;
  options.remote.keyless_grace = 60s;
  return options;
}

bool served(TestServer& server) {
  const auto out = curl({"--cacert", server.cert_file().string(), server.remote_url("/fixed")});
  return out.code == 0 && out.out == "0123456789";
}

TEST(Admission, AnAddressAtItsShareMakesRoomByItsOwnOldestKeylessConnection) {
  TestServer server(admission(3));
  std::vector<std::unique_ptr<H2Peer>> keyless;
  for (int i = 0; i < 3; ++i) keyless.push_back(hanging(server, false));
  auto user = hanging(server, true);  // not counted among the keyless

  // A fourth keyless one takes the place of the first.
  keyless.push_back(hanging(server, false));
  EXPECT_TRUE(keyless[0]->until_closed(5s));
  for (std::size_t i = 1; i < keyless.size(); ++i) EXPECT_TRUE(still_open(*keyless[i])) << i;
  EXPECT_TRUE(still_open(*user));
}

TEST(Admission, AConnectionWithinItsGraceIsNotReplaced) {
  TestServer server(admission(2));
  // Two connections that have sent nothing yet: the address is at its
  // share, and neither may make room.
  TlsClient first(server.host(), server.remote_port(), "h2");
  TlsClient second(server.host(), server.remote_port(), "h2");
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(second.connected());
  EXPECT_FALSE(served(server));
  EXPECT_FALSE(first.read_some(50ms).closed);

  // Once one has shown a request without a key, it makes room.
  const std::string preface = h2_preface() + h2_request(1, "GET", "/hang", "x", true);
  first.send(preface);
  ASSERT_TRUE(server.probe().wait_for("hang-started"));
  EXPECT_TRUE(served(server));
  EXPECT_TRUE(first.read_until_closed(5s));
  EXPECT_FALSE(second.read_some(50ms).closed);
}

TEST(Admission, AFullListenerMakesRoomByItsOldestKeylessConnectionAndNeverByAUser) {
  TestServer server(admission(128, 4));
  std::vector<std::unique_ptr<H2Peer>> users;
  auto keyless = hanging(server, false);
  for (int i = 0; i < 3; ++i) users.push_back(hanging(server, true));

  EXPECT_TRUE(served(server));
  EXPECT_TRUE(keyless->until_closed(5s));

  // The listener has room again once it has seen curl's connection end: a
  // fourth user connects until it is let in.
  const auto end = Clock::now() + 10s;
  std::unique_ptr<H2Peer> fourth;
  while (Clock::now() < end) {
    fourth = std::make_unique<H2Peer>(server.host(), server.remote_port(), true);
    if (fourth->connected()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fourth && fourth->connected());
  const int before = server.probe().count("hang-started");
  fourth->send(h2_preface() + h2_request(1, "GET", "/hang", "x", true, keyed_field()));
  while (server.probe().count("hang-started") == before && Clock::now() < end) std::this_thread::sleep_for(5ms);
  users.push_back(std::move(fourth));

  // All four are users: a newcomer finds no room.
  EXPECT_FALSE(served(server));
  for (auto& peer : users) EXPECT_TRUE(still_open(*peer));
}

}  // namespace
}  // namespace tarnwick::testing
