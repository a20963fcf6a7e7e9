// The engine's limits: the body size limit and its 413, the refused-body
// drain, the body idle and total timeouts, the HTTP/1 header limit, the TLS
// handshake limit, plain HTTP on the TLS port, the 128 HTTPS connections
// (who makes room among them: admission_test.cpp) and the HTTP/2 keep-alive
// pings and idle time. Every limit is shortened in settings so the
// tests wait for signs, not for the production values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "serve_http/http_fixture.hpp"

namespace tarnwick::testing {

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;

const char* const kWritten = "|%{http_code} %{num_connects}\n";

// Sends `bytes` on a new plain connection and waits for the server to end
// it, which it must not do before `at_least`; what came back.
std::string sent_then_cut(const TestServer& server, std::uint16_t port, const std::string& bytes,
                          std::chrono::milliseconds at_least) {
  const auto start = Clock::now();
  RawClient client(server.host(), port);
  client.send(bytes);
  const auto read = client.read_until_closed();
  EXPECT_TRUE(read.closed);
  EXPECT_GE(Clock::now() - start, at_least);
  return read.data;
}

std::string file_of(const TempDir& dir, const std::string& name, std::size_t size) {
  write_text(dir / name, std::string(size, 'x'));
  return "@" + (dir / name).string();
}

// ---- body size limit ----------------------------------------------------

struct LimitCase {
  const char* name;
  std::vector<std::string> flags;
  std::size_t body;
  bool remote;
  const char* first;      // what the first transfer writes
  // num_connects of a second transfer; none without one (curl 7.88 cannot
  // reuse a connection it opened with HTTP/2 prior knowledge).
  const char* reconnect;
};

class BodyLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(BodyLimit, OverTheLimitIs413AndItsRestNeverReachesTheNextRequest) {
  ServerOptions options;
  options.body_limit = 1024;
  TestServer server(options);
  const TempDir dir;
  const LimitCase& c = GetParam();
  const std::string body = file_of(dir, "body", c.body);
  auto url = [&](const std::string& path) { return c.remote ? server.remote_url(path) : server.local_url(path); };
  std::vector<std::string> first = c.flags;
  std::vector<std::string> common = {"--cacert", server.cert_file().string(), "-w", kWritten};
  first.insert(first.end(), common.begin(), common.end());
  std::vector<std::string> args = first;
  args.insert(args.end(), {"--data-binary", body, url("/size")});
  if (c.reconnect) {
    args.push_back("--next");
    args.insert(args.end(), first.begin(), first.end());
    args.push_back(url("/fixed"));
  }
  auto out = curl(args);
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, std::string(c.first) + (c.reconnect ? std::string("0123456789|200 ") + c.reconnect + "\n" : ""));
}

const char* const kOver = "Failed to buffer the request body: length limit exceeded|413 1\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyLimit,
    ::testing::Values(
        LimitCase{"h1_exactly_the_limit", {"--http1.1"}, 1024, false, "size=1024|200 1\n", "0"},
        LimitCase{"h1_declared_length_over", {"--http1.1"}, 1025, false, kOver, "1"},
        LimitCase{"h1_chunked_over", {"--http1.1", "-H", "Transfer-Encoding: chunked"}, 5000, false, kOver, "1"},
        LimitCase{"h1_expecting_continue_over", {"--http1.1", "-H", "Expect: 100-continue"}, 300000, false, kOver, "1"},
        LimitCase{"h1_expecting_continue_within", {"--http1.1", "-H", "Expect: 100-continue"}, 1000, false,
                  "size=1000|200 1\n", "0"},
        LimitCase{"h1_tls_over", {"--http1.1"}, 300000, true, kOver, "1"},
        // On HTTP/2 only the stream ends; the connection serves on.
        LimitCase{"h2c_over", {"--http2-prior-knowledge"}, 300000, false, kOver, nullptr},
        LimitCase{"h2_tls_over", {"--http2"}, 300000, true, kOver, "0"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- refused bodies -----------------------------------------------------

TEST(RefusedBody, IsDrainedBrieflyAndItsConnectionIsNotReused) {
  TestServer server;
  const TempDir dir;
  const std::string small = file_of(dir, "small", 10 * 1024);
  auto out = curl({"--http1.1", "-w", kWritten, "--data-binary", small, server.local_url("/refuse"), "--next",
                   "--http1.1", "-w", kWritten, server.local_url("/fixed")});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "refused|403 1\n0123456789|200 1\n");

  // A body far over the drain limit still gets its reply, without the
  // rest being waited for.
  const std::string large = file_of(dir, "large", 8 * 1024 * 1024);
  auto big = curl({"--http1.1", "-w", kWritten, "--data-binary", large, server.local_url("/refuse")});
  EXPECT_EQ(big.out, "refused|403 1\n") << big.err;
}

TEST(RefusedBody, SlowBodyIsCutAfterTheDrainTimeAndStillAnswered) {
  TestServer server;
  RawClient client(server.host(), server.local_port());
  client.send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x'));
  // The client stalls: the drain gives up after its second, then replies.
  EXPECT_THAT(client.read_until("refused"), StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_TRUE(client.read_until_closed().closed);
}

TEST(RefusedBody, OnHttp2OnlyItsStreamEnds) {
  TestServer server;
  const TempDir dir;
  const std::string large = file_of(dir, "large", 1024 * 1024);
  const std::string cacert = server.cert_file().string();
  auto out = curl({"--http2", "--cacert", cacert, "-w", kWritten, "--data-binary", large, server.remote_url("/refuse"),
                   "--next", "--http2", "--cacert", cacert, "-w", kWritten, server.remote_url("/fixed")});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "refused|403 1\n0123456789|200 0\n");
}

// ---- body idle timeout --------------------------------------------------

TEST(BodyTimeout, StalledBodyFailsTheReadAndIsAnsweredAsTheFrameworkDoes) {
  ServerOptions options;
  options.body_timeout = 300ms;
  TestServer server(options);
  RawClient client(server.host(), server.local_port());
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  const auto read = client.read_until_closed();
  EXPECT_TRUE(read.closed);
  EXPECT_THAT(read.data, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(read.data, HasSubstr("\r\n\r\nFailed to buffer the request body: request body timed out"));
  EXPECT_THAT(read.data, HasSubstr("connection: close"));
}

TEST(BodyTimeout, EachPieceRestartsTheClock) {
  ServerOptions options;
  options.body_timeout = 400ms;
  TestServer server(options);
  RawClient client(server.host(), server.local_port());
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
  // Four pieces, each well inside the limit, together well beyond it.
  for (char c : std::string("abcd")) {
    std::this_thread::sleep_for(200ms);
    client.send(std::string(1, c));
  }
  const auto read = client.read_until_closed();
  EXPECT_THAT(read.data, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(read.data, HasSubstr("POST /echo\nabcd"));
}

TEST(BodyTimeout, TrickledBodyFailsOnceItsTotalTimeHasPassed) {
  ServerOptions options;
  options.body_timeout = 2s;
  options.body_total_timeout = 300ms;
  TestServer server(options);
  RawClient client(server.host(), server.local_port());
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  // A byte well within the idle time each, for longer than the whole body
  // may take: the reply comes while the body is still arriving.
  std::string got;
  for (int i = 0; i < 1000 && got.find("timed out") == std::string::npos; ++i) {
    client.send("x");
    got = client.read_until("timed out", 20ms);
  }
  EXPECT_THAT(got, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(got, HasSubstr("\r\n\r\nFailed to buffer the request body: request body timed out"));
  EXPECT_TRUE(client.read_until_closed().closed);
}

// ---- header and handshake limits ----------------------------------------

TEST(HeaderTimeout, SlowHttp1HeaderIsCutOnBothListeners) {
  ServerOptions options;
  options.local.connection.http1_header_timeout = 300ms;
  options.remote.connection.http1_header_timeout = 300ms;
  TestServer server(options);

  EXPECT_EQ(sent_then_cut(server, server.local_port(), "GET /fixed HTTP/1.1\r\nHost: x\r\n", 250ms), "");

  const auto tls_start = Clock::now();
  TlsClient secure(server.host(), server.remote_port(), "http/1.1");
  ASSERT_TRUE(secure.connected());
  secure.send("GET /fixed HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(secure.read_until_closed());
  EXPECT_EQ(secure.received(), "");
  EXPECT_GE(Clock::now() - tls_start, 250ms);

  // A whole header in time is served as usual.
  auto out = curl({"--cacert", server.cert_file().string(), server.remote_url("/fixed")});
  EXPECT_EQ(out.out, "0123456789");
}

TEST(HandshakeTimeout, TlsClientThatSendsNothingIsCutSilently) {
  ServerOptions options;
  options.remote.tls_handshake_timeout = 300ms;
  TestServer server(options);
  EXPECT_EQ(sent_then_cut(server, server.remote_port(), "", 250ms), "");
}

TEST(TlsPort, PlainHttpIsClosedWithoutAnHttpReply) {
  TestServer server;
  RawClient client(server.host(), server.remote_port());
  client.send("GET /fixed HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto read = client.read_until_closed();
  EXPECT_TRUE(read.closed);
  EXPECT_THAT(read.data, ::testing::Not(HasSubstr("HTTP/")));

  auto out = curl({"-w", "%{http_code}", "http://127.0.0.1:" + std::to_string(server.remote_port()) + "/fixed"});
  EXPECT_NE(out.code, 0);
  EXPECT_EQ(out.out, "000");
}

TEST(ConnectionLimit, The129thHttpsConnectionIsClosedAtOnceUntilOneEnds) {
  ServerOptions options;
  options.remote.tls_handshake_timeout = 60s;  // the 128 wait in their handshakes
  options.remote.keyless_grace = 60s;          // and may not be replaced meanwhile
  options.remote.max_keyless_per_address = 128;
  TestServer server(options);
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 128; ++i) {
    open.push_back(std::make_unique<RawClient>(server.host(), server.remote_port()));
    ASSERT_TRUE(open.back()->connected());
  }
  RawClient extra(server.host(), server.remote_port());
  const auto read = extra.read_until_closed();
  EXPECT_TRUE(read.closed);
  EXPECT_EQ(read.data, "");

  // Once one of the 128 has ended, the next is served.
  open.front()->close();
  bool served = false;
  const auto end = Clock::now() + 10s;
  while (!served && Clock::now() < end) {
    auto out = curl({"--cacert", server.cert_file().string(), server.remote_url("/fixed")});
    served = out.code == 0 && out.out == "0123456789";
  }
  EXPECT_TRUE(served);
}

// ---- HTTP/2 keep-alive --------------------------------------------------

TEST(Http2KeepAlive, PeerThatNeverAnswersThePingIsDisconnected) {
  ServerOptions options;
  options.local.connection.http2_ping_interval = 200ms;
  options.local.connection.http2_ping_timeout = 200ms;
  TestServer server(options);
  // The client preface and an empty SETTINGS frame, then silence.
  const std::string read = sent_then_cut(
      server, server.local_port(), std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9),
      350ms);
  // The server's PING frame (type 6, 8 bytes) was among what it sent.
  EXPECT_NE(read.find(std::string("\0\0\x08\x06\0", 5)), std::string::npos);
}

TEST(Http2Idle, ConnectionWithNoOpenStreamIsSentAwayOnBothListeners) {
  ServerOptions options;
  options.local.connection.http1_header_timeout = 300ms;
  options.remote.connection.http1_header_timeout = 300ms;
  TestServer server(options);
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  // The server's GOAWAY frame (type 7, 8 bytes) comes before the close.
  const std::string goaway("\0\0\x08\x07\0", 5);
  const std::string plain = sent_then_cut(server, server.local_port(), preface, 250ms);
  EXPECT_NE(plain.find(goaway), std::string::npos);

  TlsClient secure(server.host(), server.remote_port(), "h2");
  ASSERT_TRUE(secure.connected());
  secure.send(preface);
  EXPECT_TRUE(secure.read_until_closed());
  EXPECT_NE(secure.received().find(goaway), std::string::npos);

  // An open stream is not idle, however long it takes.
  auto out = curl({"--http2-prior-knowledge", server.local_url("/slow")});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "slow done");
}

TEST(Http2KeepAlive, LiveClientOutlastsManyPings) {
  ServerOptions options;
  options.remote.connection.http2_ping_interval = 100ms;
  options.remote.connection.http2_ping_timeout = 100ms;
  TestServer server(options);
  auto out = curl({"--http2", "--cacert", server.cert_file().string(), server.remote_url("/slow")});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "slow done");
}

}  // namespace
}  // namespace tarnwick::testing
