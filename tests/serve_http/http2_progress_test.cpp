// HTTP/2 streams that wait on their client, on both listeners: a reply that
// is complete before its request ends the stream with a NO_ERROR reset once
// the client has had it, and a keyless connection whose streams all wait for
// a client that moves none of them on is ended, whatever it answers to
// pings; a user's (every loopback connection, a keyed HTTPS one) waits for
// its client as long as it takes. Streams that wait for the server, and
// clients that keep taking bytes, are left alone. The limits are shortened
// in settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "serve_http/http_fixture.hpp"

namespace tarnwick::testing {

namespace {

using Clock = std::chrono::steady_clock;

struct H2Listener {
  const char* name;
  bool tls;
  bool keyed;  // every request carries the test credential
  bool user() const { return !tls || keyed; }
};

class Http2Progress : public ::testing::TestWithParam<H2Listener> {
 protected:
  std::uint16_t port(const TestServer& server) const {
    return GetParam().tls ? server.remote_port() : server.local_port();
  }
  // A request's HEADERS frame as h2_request makes it, with the credential
  // where the connection is keyed.
  std::string request(std::uint32_t stream, const std::string& method, const std::string& path, bool ends,
                      const std::string& more_fields = {}) const {
    const std::string credential = GetParam().keyed ? h2_literal(23, std::string(kTestCredential)) : "";
    return h2_request(stream, method, path, "x", ends, credential + more_fields);
  }
};

// Stalls end after 300 ms; the server pings every 100 ms, which the peers
// answer, so that pings alone are seen not to keep a connection.
ServerOptions short_h2_stall() {
  ServerOptions options;
  for (serve::ConnectionSettings* c : {&options.local.connection, &options.remote.connection}) {
    c->http2_stall_timeout = 300ms;
    c->http2_ping_interval = 100ms;
    c->http2_ping_timeout = 2s;
  }
  return options;
}

std::string reset_ping_opaque(std::uint32_t stream) {
  std::string opaque(8, '\0');
  const std::int32_t id = static_cast<std::int32_t>(stream);
  std::memcpy(opaque.data(), &id, sizeof id);
  return opaque;
}

TEST_P(Http2Progress, ReplyCompleteBeforeTheRequestEndsIsResetWithNoErrorOnceTheClientHasIt) {
  TestServer server;
  H2Peer peer(server.host(), port(server), GetParam().tls);
  ASSERT_TRUE(peer.connected());
  peer.answer_pings = false;
  peer.send(h2_preface() + request(1, "GET", "/fixed", false));
  const auto data = peer.next_of(kH2Data, 1, 5s);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, "0123456789");
  EXPECT_TRUE(data->flags & kH2EndStream);

  // The reset waits for the answer to a PING sent after the reply.
  std::optional<H2Frame> ping;
  while (auto frame = peer.next(2s)) {
    ASSERT_NE(frame->type, kH2RstStream) << "reset before the client had the reply";
    if (frame->type == kH2Ping && frame->payload == reset_ping_opaque(1)) {
      ping = frame;
      break;
    }
  }
  ASSERT_TRUE(ping);
  const auto early = peer.next(300ms);
  EXPECT_FALSE(early && early->type == kH2RstStream);
  peer.send(h2_frame(kH2Ping, kH2Ack, 0, ping->payload));
  const auto reset = peer.next_of(kH2RstStream, 1, 5s);
  ASSERT_TRUE(reset);
  EXPECT_EQ(h2_error_code(*reset), 0u);

  // The connection serves on.
  peer.send(request(3, "GET", "/fixed", true));
  const auto next = peer.next_of(kH2Data, 3, 5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, "0123456789");
}

TEST_P(Http2Progress, ReplyToATrickledBodyThatTimedOutIsFollowedByAReset) {
  ServerOptions options;
  options.body_timeout = 2s;
  options.body_total_timeout = 300ms;
  TestServer server(options);
  H2Peer peer(server.host(), port(server), GetParam().tls);
  ASSERT_TRUE(peer.connected());
  peer.send(h2_preface() + request(1, "POST", "/echo", false, h2_literal(28, "1000")));
  // A byte every 50 ms, well within the idle time, until the reply comes.
  std::optional<H2Frame> head;
  std::optional<H2Frame> reset;
  for (int i = 0; i < 100 && !head; ++i) {
    peer.send(h2_frame(kH2Data, 0, 1, "x"));
    while (auto frame = peer.next(50ms)) {
      if (frame->stream != 1) continue;
      if (frame->type == kH2Headers) head = frame;
      if (frame->type == kH2RstStream) reset = frame;
    }
  }
  ASSERT_TRUE(head) << "no reply while the body trickled";
  EXPECT_EQ(static_cast<unsigned char>(head->payload.at(0)), 0x8c) << "not :status 400";
  if (!reset) reset = peer.next_of(kH2RstStream, 1, 5s);
  ASSERT_TRUE(reset) << "the stream stayed open for the rest of the body";
  EXPECT_EQ(h2_error_code(*reset), 0u);
}

struct H2StallCase {
  const char* name;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> settings;
  std::string request;
  bool answer_pings;
  // What moves the stream on at last (for a user), and the frame that then
  // comes on stream 1.
  std::string move_on;
  std::uint8_t then;
};

TEST_P(Http2Progress, ConnectionWhoseStreamsAllWaitForAClientThatMovesNoneOnIsEndedUnlessItIsAUser) {
  const H2StallCase cases[] = {
      // The reply can never be sent: the client gives no window.
      {"zero_window", {{0x4, 0}}, request(1, "GET", "/fixed", true), true,
       h2_frame(kH2WindowUpdate, 0, 1, std::string{0, 0, 0, 10}), kH2Data},
      // The handler waits for a body that never comes.
      {"body_never_sent", {}, request(1, "POST", "/echo", false, h2_literal(28, "10")), true,
       h2_frame(kH2Data, kH2EndStream, 1, "0123456789"), kH2Data},
      // The reply is out, and the reset waits for a ping the client never
      // answers; nor does it answer the keep-alive pings.
      {"reset_never_answered", {}, request(1, "GET", "/fixed", false), false,
       h2_frame(kH2Ping, kH2Ack, 0, reset_ping_opaque(1)), kH2RstStream},
  };
  TestServer server(short_h2_stall());
  for (const H2StallCase& c : cases) {
    SCOPED_TRACE(c.name);
    H2Peer peer(server.host(), port(server), GetParam().tls);
    ASSERT_TRUE(peer.connected());
    peer.answer_pings = c.answer_pings;
    const auto start = Clock::now();
    peer.send(h2_preface(c.settings) + c.request);
    std::optional<H2Frame> goaway;
    // A user waits past ten stall times and a keep-alive ping's time to be
    // answered.
    const auto watched = GetParam().user() ? 3s : 5s;
    while (!peer.closed() && Clock::now() - start < watched) {
      if (auto frame = peer.next(100ms); frame && frame->type == kH2GoAway) goaway = frame;
    }
    if (!GetParam().user()) {
      EXPECT_TRUE(peer.closed());
      EXPECT_GE(Clock::now() - start, 250ms);
      ASSERT_TRUE(goaway);
      EXPECT_EQ(h2_error_code(*goaway), 0u);
      continue;
    }
    EXPECT_FALSE(peer.closed());
    EXPECT_FALSE(goaway);
    peer.send(c.move_on);
    EXPECT_TRUE(peer.next_of(c.then, 1, 5s)) << "the stream did not go on";
  }
}

TEST_P(Http2Progress, StreamsThatWaitForTheServerOrMoveOnSlowlyAreNotCut) {
  TestServer server(short_h2_stall());
  H2Peer peer(server.host(), port(server), GetParam().tls);
  ASSERT_TRUE(peer.connected());
  // A stream window of 16 bytes, opened by 16 more every 100 ms: the reply
  // of stream 1 moves on slowly, for well beyond the stall time. Stream 3
  // is a quiet stream that waits for the server.
  peer.send(h2_preface({{0x4, 16}}) + request(1, "GET", "/stream?n=400", true) +
            request(3, "GET", "/forever", true));
  const std::string grant{0, 0, 0, 16};
  std::size_t received = 0;
  const auto start = Clock::now();
  // At least 1.5 s of slow progress; on a busy machine the 160 bytes may
  // take longer to come.
  while (Clock::now() - start < 1500ms || (received < 160 && Clock::now() - start < 10s)) {
    while (auto frame = peer.next(100ms)) {
      ASSERT_NE(frame->type, kH2GoAway);
      if (frame->type == kH2Data && frame->stream == 1) received += frame->payload.size();
    }
    peer.send(h2_frame(kH2WindowUpdate, 0, 1, grant));
  }
  EXPECT_FALSE(peer.closed());
  EXPECT_GE(received, 160u);

  // Stream 1 taken whole: only the quiet stream is left, well beyond the
  // stall time, and the connection still serves.
  peer.send(h2_frame(kH2WindowUpdate, 0, 1, std::string{0, 0x01, 0, 0}));
  std::this_thread::sleep_for(1s);
  peer.send(request(5, "GET", "/slow", true));
  const auto slow = peer.next_of(kH2Data, 5, 5s);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->payload, "slow done");
  EXPECT_FALSE(peer.closed());
}

INSTANTIATE_TEST_SUITE_P(BothListeners, Http2Progress,
                         ::testing::Values(H2Listener{"loopback_h2c", false, false},
                                           H2Listener{"https_h2_keyless", true, false},
                                           H2Listener{"https_h2_keyed", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::testing
