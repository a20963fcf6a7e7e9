// Both protocol front ends on both listeners, driven by the real curl (and
// nghttp2's clients): keep-alive, HTTP/2 with prior knowledge and by ALPN,
// HEAD, streamed bodies and their failures, connection information.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "serve_http/http_fixture.hpp"

namespace tarnwick::testing {

namespace {

using ::testing::HasSubstr;

// How a client reaches the server: protocol flags and the URL maker.
struct Route {
  const char* name;
  std::vector<std::string> flags;
  bool remote;
  const char* version;  // what curl's %{http_version} reports
  // curl 7.88 cannot reuse a connection it opened with prior knowledge
  // (its own fault, fixed in later releases): those routes skip reuse.
  bool reuses = true;
};

std::vector<Route> routes() {
  return {
      {"h1_local", {"--http1.1"}, false, "1.1"},
      {"h2c_local", {"--http2-prior-knowledge"}, false, "2", false},
      {"h1_tls", {"--http1.1"}, true, "1.1"},
      {"h2_tls_alpn", {"--http2"}, true, "2"},
      // Without ALPN the first bytes tell HTTP/2 on TLS too.
      {"h2_tls_preface", {"--no-alpn", "--http2-prior-knowledge"}, true, "2", false},
  };
}

class EveryRoute : public ::testing::TestWithParam<Route> {
 protected:
  std::string url(TestServer& server, const std::string& path) {
    return GetParam().remote ? server.remote_url(path) : server.local_url(path);
  }
  Outcome fetch(TestServer& server, std::vector<std::string> args) {
    std::vector<std::string> all = GetParam().flags;
    if (GetParam().remote) {
      all.push_back("--cacert");
      all.push_back(server.cert_file().string());
    }
    all.insert(all.end(), args.begin(), args.end());
    return curl(all);
  }
};

TEST_P(EveryRoute, RequestsOnOneConnectionAreAnsweredInTurn) {
  TestServer server;
  auto out = fetch(server, {"-w", "|%{http_code} %{http_version} %{num_connects}\n", "--data-binary", "hello",
                            url(server, "/echo?a=1&b")});
  auto second = fetch(server, {"-w", "|%{http_code} %{http_version} %{num_connects}\n", url(server, "/fixed"),
                               url(server, "/echo")});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, std::string("POST /echo?a=1&b\nhello|200 ") + GetParam().version + " 1\n");
  if (!GetParam().reuses) return;
  ASSERT_EQ(second.code, 0) << second.err;
  // The second transfer reuses the first one's connection.
  EXPECT_EQ(second.out, std::string("0123456789|200 ") + GetParam().version + " 1\nGET /echo\n|200 " +
                            GetParam().version + " 0\n");
}

TEST_P(EveryRoute, HeadSendsTheHeadersOfGetWithoutABody) {
  TestServer server;
  auto out = fetch(server, {"-I", url(server, "/fixed")});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_THAT(out.out, HasSubstr("content-length: 10"));
  EXPECT_THAT(out.out, ::testing::Not(HasSubstr("0123456789")));

  // A streamed reply on HEAD: the headers at once, the producer's body
  // dropped unread.
  auto streamed = fetch(server, {"-I", url(server, "/forever")});
  ASSERT_EQ(streamed.code, 0) << streamed.err;
  EXPECT_THAT(streamed.out, HasSubstr("200"));
  EXPECT_THAT(streamed.out, ::testing::Not(HasSubstr("tick")));
  EXPECT_TRUE(server.probe().wait_for("forever-closed"));
}

TEST_P(EveryRoute, StreamedBodyArrivesWholeThroughTheBoundedChannel) {
  TestServer server;
  auto out = fetch(server, {url(server, "/stream?n=2000")});
  ASSERT_EQ(out.code, 0) << out.err;
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(out.out, expected);
}

TEST_P(EveryRoute, FailedStreamIsCutWithoutItsProperEnd) {
  TestServer server;
  auto out = fetch(server, {url(server, "/broken")});
  EXPECT_NE(out.code, 0) << "a cut stream must not look complete";
  // curl may drop what it holds of an HTTP/2 stream that is reset.
  if (std::string(GetParam().version) == "2") {
    EXPECT_THAT(std::string("line 0\nline 1\n"), ::testing::StartsWith(out.out));
  } else {
    EXPECT_EQ(out.out, "line 0\nline 1\n");
  }
  // A body that fails before any byte still has its status sent first.
  auto at_once = fetch(server, {"-w", "%{http_code}", url(server, "/aborted")});
  EXPECT_NE(at_once.code, 0);
  EXPECT_EQ(at_once.out, "200") << at_once.err;
}

TEST_P(EveryRoute, RequestsCarryTheirConnectionInformation) {
  TestServer server;
  auto out = fetch(server, {url(server, "/info")});
  ASSERT_EQ(out.code, 0) << out.err;
  const std::string authority = "127.0.0.1:" + std::to_string(GetParam().remote ? server.remote_port() : server.local_port());
  const bool h2 = std::string(GetParam().version) == "2";
  EXPECT_EQ(out.out, std::string("version=") + GetParam().version + "\nlocal=" + (GetParam().remote ? "0" : "1") +
                         "\ntls=" + (GetParam().remote ? "1" : "0") + "\npeer=127.0.0.1\nauthority=" +
                         (h2 ? authority : "-") + "\nhost=" + (h2 ? "-" : authority) + "\n");
}

TEST_P(EveryRoute, FieldThatWouldSplitTheReplyIsNeverSent) {
  TestServer server;
  auto out = fetch(server, {"-i", url(server, "/split")});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_THAT(out.out, HasSubstr("x-fine: yes"));
  EXPECT_THAT(out.out, ::testing::Not(HasSubstr("evil")));
  EXPECT_THAT(out.out, ::testing::Not(HasSubstr("x-split")));
}

TEST_P(EveryRoute, LargeUploadPassesTheFlowControlWindows) {
  TestServer server;
  const TempDir dir;
  write_text(dir / "upload", std::string(200 * 1024, 'x'));
  auto out = fetch(server, {"--data-binary", "@" + (dir / "upload").string(), url(server, "/size")});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "size=204800");
}

INSTANTIATE_TEST_SUITE_P(Protocols, EveryRoute, ::testing::ValuesIn(routes()),
                         [](const auto& info) { return std::string(info.param.name); });

// h2load's requests over `connections` connections with `streams` at once
// on each: whether all succeeded.
void expect_load_served(const std::string& url, int requests, int connections, int streams) {
  auto load = run_program("h2load", {"-n", std::to_string(requests), "-c", std::to_string(connections), "-m",
                                     std::to_string(streams), url});
  ASSERT_EQ(load.code, 0) << load.err;
  EXPECT_THAT(load.out, HasSubstr(std::to_string(requests) + " succeeded")) << load.out;
}

TEST(Http2, OneConnectionWithoutTlsServesRequestsInTurn) {
  TestServer server;
  expect_load_served(server.local_url("/fixed"), 3, 1, 1);
}

TEST(Http2, ServerAnnouncesOneHundredConcurrentStreamsAndServesThem) {
  TestServer server;
  auto frames = run_program("nghttp", {"-nv", server.local_url("/fixed")});
  ASSERT_EQ(frames.code, 0) << frames.err;
  EXPECT_THAT(frames.out, HasSubstr("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100"));

  // 100 streams at once on one connection, 1000 requests in all.
  expect_load_served(server.local_url("/fixed"), 1000, 1, 100);
}

// Each stream's header block is kept in the stream while its request is
// served: streams at once on one connection, a field larger than one frame
// (a HEADERS frame and its CONTINUATION), and bodies that arrive after the
// headers of the other streams, must leave every field of each request
// where its service sees it.
TEST(Http2, FieldsOfEachStreamOutlastTheOtherStreamsAndTheirBodies) {
  TestServer server;
  TempDir dir;
  const std::filesystem::path body = dir.path() / "body";
  std::ofstream(body) << std::string(100000, 'z');
  std::string big;
  while (big.size() < 30000) big += "0123456789";
  constexpr int kStreams = 5;
  std::vector<std::string> args{"--http2", "--parallel", "--cacert", server.cert_file().string(), "-H",
                                "x-big: " + big, "-H", "x-after: after-value", "--data-binary", "@" + body.string()};
  for (int i = 0; i < kStreams; ++i) {
    args.push_back(server.remote_url("/fields?stream=" + std::to_string(i)));
    args.push_back("-o");
    args.push_back((dir.path() / std::to_string(i)).string());
  }
  const auto out = curl(args);
  ASSERT_EQ(out.code, 0) << out.err;
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    std::ifstream file(dir.path() / std::to_string(i));
    const std::string reply{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // (Not printed whole: the big field would drown the report.)
    EXPECT_TRUE(reply.starts_with("POST /fields?stream=" + std::to_string(i) + "\n")) << reply.substr(0, 200);
    EXPECT_NE(reply.find("\nx-big=" + big + "\nx-after=after-value\n"), std::string::npos) << reply.substr(0, 200);
    EXPECT_THAT(reply, HasSubstr("\ncontent-length=100000\n"));
    EXPECT_THAT(reply, ::testing::EndsWith("\nbody=100000\n"));
    EXPECT_EQ(reply.find(':'), std::string::npos) << "pseudo-fields among the fields";
  }
}

TEST(Http2, ManyStreamsOverTls) {
  TestServer server;
  expect_load_served(server.remote_url("/echo"), 400, 4, 50);
}

// Every one of `parts` is in `data`, each after the one before it.
void expect_in_order(const std::string& data, std::initializer_list<std::string_view> parts) {
  std::size_t last = 0;
  bool first = true;
  for (std::string_view part : parts) {
    const std::size_t at = data.find(part);
    ASSERT_NE(at, std::string::npos) << part << " missing from:\n" << data;
    if (!first) {
      EXPECT_LT(last, at) << part << " out of order in:\n" << data;
    }
    last = at;
    first = false;
  }
}

TEST(Http1, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server;
  RawClient client(server.host(), server.local_port());
  ASSERT_TRUE(client.connected());
  client.send("GET /fixed HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
              "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto read = client.read_until_closed();
  EXPECT_TRUE(read.closed);
  expect_in_order(read.data, {"0123456789", "POST /echo\nabc", "GET /echo\n"});
}

// A connection's requests share its state: none may see a part of the one
// before it (its query, authority, host, body).
TEST(Http1, EachRequestOfAConnectionCarriesOnlyItsOwnParts) {
  TestServer server;
  RawClient client(server.host(), server.local_port());
  ASSERT_TRUE(client.connected());
  client.send("GET http://a.example/info HTTP/1.1\r\nHost: a.example\r\n\r\n"
              "POST /echo?q=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
              "GET /info HTTP/1.1\r\nHost: y\r\n\r\n"
              "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto read = client.read_until_closed();
  EXPECT_TRUE(read.closed);
  expect_in_order(read.data,
                  {"authority=a.example\nhost=a.example\n", "\r\n\r\nPOST /echo?q=1\nabc", "authority=-\nhost=y\n"});
  EXPECT_THAT(read.data, ::testing::EndsWith("\r\n\r\nGET /echo\n"));
}

// A request's text is read in place in the connection's buffer: a header
// larger than one read, a body that comes only once it is wanted (after
// "100 Continue") and is read through the same buffer, and the next request
// behind it must leave every field of the first where the service sees it.
TEST(Http1, FieldsOfARequestOutlastItsBodyAndTheNextRequest) {
  TestServer server;
  RawClient client(server.host(), server.local_port());
  ASSERT_TRUE(client.connected());
  const std::string big(30000, 'b');
  const std::string head = "POST /fields?a=1 HTTP/1.1\r\nHost: x\r\nX-Big: " + big +
                           "\r\nContent-Length: 200000\r\nExpect: 100-continue\r\nX-After: after-value\r\n\r\n";
  client.send(head);
  ASSERT_THAT(client.read_until("\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 100 Continue\r\n"));
  client.send(std::string(200000, 'z') + "GET /fields HTTP/1.1\r\nHost: y\r\nX-Two: second\r\n\r\n" +
              "GET /fields HTTP/1.1\r\nHost: w\r\nConnection: close\r\n\r\n");
  const auto read = client.read_until_closed();
  EXPECT_TRUE(read.closed);
  expect_in_order(read.data, {"\r\n\r\nPOST /fields?a=1\nhost=x\nx-big=" + big +
                                  "\ncontent-length=200000\nexpect=100-continue\nx-after=after-value\nbody=200000\n",
                              "\r\n\r\nGET /fields\nhost=y\nx-two=second\nbody=0\n",
                              "\r\n\r\nGET /fields\nhost=w\nconnection=close\nbody=0\n"});
}

// A body too large to copy behind its head is written from where it is, and
// the socket takes it piece by piece: every byte of it comes once, in order,
// and the replies behind it start right after its last byte.
TEST(Http1, ALargeBodyWrittenInPiecesIsWholeAndTheNextReplyFollowsIt) {
  ServerOptions options;
  options.body_limit = 64 * 1024 * 1024;
  TestServer server(options);
  RawClient client(server.host(), server.local_port());
  ASSERT_TRUE(client.connected());
  std::string body(32 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
              "GET /fixed HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto read = client.read_until_closed(std::chrono::seconds(60));
  ASSERT_TRUE(read.closed);
  const std::string first = "POST /echo\n" + body;
  const std::size_t head_end = read.data.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_THAT(read.data.substr(0, head_end), ::testing::HasSubstr("content-length: " + std::to_string(first.size())));
  const std::size_t body_at = head_end + 4;
  ASSERT_GE(read.data.size(), body_at + first.size());
  EXPECT_TRUE(read.data.compare(body_at, first.size(), first) == 0) << "the large body's bytes differ";
  const std::string rest = read.data.substr(body_at + first.size());
  EXPECT_THAT(rest, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  expect_in_order(rest, {"0123456789", "\r\n\r\nGET /echo\n"});
}

// A service that waits is told when its client leaves, as one that answers
// at once is not watched at all: the watch starts only while it waits, and
// ends with it, so the connection's next request is read as usual.
TEST(Http1, AServiceThatWaitsLearnsTheClientLeft) {
  TestServer server;
  {
    RawClient client(server.host(), server.local_port());
    ASSERT_TRUE(client.connected());
    client.send("GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(client.read_until("0123456789"), ::testing::EndsWith("0123456789"));
    client.send("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(server.probe().wait_for("hang-started"));
    client.close();
  }
  EXPECT_TRUE(server.probe().wait_for("hang-gone"));
  // A slow answer, watched while it waits, then the next request.
  RawClient client(server.host(), server.local_port());
  ASSERT_TRUE(client.connected());
  client.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /fixed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto read = client.read_until_closed();
  EXPECT_TRUE(read.closed);
  expect_in_order(read.data, {"slow done", "0123456789"});
}

TEST(Http1, MalformedRequestGetsBadRequestAndTheConnectionEnds) {
  TestServer server;
  RawClient client(server.host(), server.local_port());
  client.send("GET / HTTP/1.1\r\nHost x\r\n\r\n");
  const auto read = client.read_until_closed();
  EXPECT_TRUE(read.closed);
  EXPECT_THAT(read.data, ::testing::StartsWith("HTTP/1.1 400 "));
}

TEST(Http1, Http10ClientGetsAStreamEndedByTheClose) {
  TestServer server;
  auto out = curl({"--http1.0", "-i", server.local_url("/stream?n=3")});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_THAT(out.out, ::testing::StartsWith("HTTP/1.0 200 OK"));
  EXPECT_THAT(out.out, ::testing::Not(HasSubstr("transfer-encoding")));
  EXPECT_THAT(out.out, ::testing::EndsWith("line 0\nline 1\nline 2\n"));
}

TEST(Ipv6, BothListenersServeOnTheIpv6Loopback) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  ServerOptions options;
  options.ipv6 = true;
  TestServer server(options);
  auto plain = curl({"--http2-prior-knowledge", server.local_url("/info")});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_THAT(plain.out, HasSubstr("peer=::1\n"));
  auto secure = curl({"--cacert", server.cert_file().string(), server.remote_url("/fixed")});
  ASSERT_EQ(secure.code, 0) << secure.err;
  EXPECT_EQ(secure.out, "0123456789");
}

}  // namespace
}  // namespace tarnwick::testing
