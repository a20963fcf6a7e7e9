// The real `serve` against requests whose framing could be read two ways: a
// Transfer-Encoding that does not end in chunked, one beside a
// Content-Length, codings it does not implement and two Host fields. Each
// is refused and its connection closed on both listeners, so that no body
// ever runs as a request of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/raw_client.hpp"
#include "support/run_program.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {

namespace {

std::uint16_t framing_port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

std::size_t replies_in(const std::string& data) {
  std::size_t n = 0;
  for (std::size_t at = data.find("HTTP/1.1 "); at != std::string::npos; at = data.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

// `text` as the one chunk of a chunked body, with the last chunk.
std::string framing_chunked(const std::string& text) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx", text.size());
  return std::string(size) + "\r\n" + text + "\r\n0\r\n\r\n";
}

// A request that, read as having no body, leaves this behind as the next.
const std::string kSmuggled = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

struct FramingCase {
  const char* name;
  std::string fields;  // after Host, each ending in CRLF
  std::string body;
  const char* status_line;
};

TEST(ServeFraming, AmbiguousFramingIsRefusedAndTheConnectionClosedOnBothListeners) {
  const std::string chunked_smuggle = framing_chunked(kSmuggled);
  const std::vector<FramingCase> cases = {
      {"identity", "Transfer-Encoding: identity\r\n", kSmuggled, "HTTP/1.1 400 "},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", kSmuggled, "HTTP/1.1 400 "},
      {"chunked_then_identity", "Transfer-Encoding: chunked, identity\r\n", kSmuggled, "HTTP/1.1 400 "},
      {"chunked_twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked_smuggle,
       "HTTP/1.1 400 "},
      {"gzip_then_chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked_smuggle, "HTTP/1.1 501 "},
      {"two_fields_gzip_chunked", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked_smuggle,
       "HTTP/1.1 501 "},
      {"identity_with_length", "Transfer-Encoding: identity\r\nContent-Length: 0\r\n", kSmuggled, "HTTP/1.1 400 "},
      {"length_with_chunked", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", kSmuggled, "HTTP/1.1 400 "},
      {"chunked_with_length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked_smuggle,
       "HTTP/1.1 400 "},
      {"two_hosts", "Host: 127.0.0.1\r\n", "", "HTTP/1.1 400 "},
  };
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());
  const std::string cacert = server.cacert();
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = "POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields + "\r\n" + c.body;

    RawClient local("127.0.0.1", framing_port_of(server.local()));
    ASSERT_TRUE(local.connected());
    local.send(request);
    const RawClient::Read read = local.read_until_closed();
    EXPECT_TRUE(read.closed);
    EXPECT_EQ(read.data.rfind(c.status_line, 0), 0u) << read.data;
    EXPECT_EQ(replies_in(read.data), 1u) << read.data;

    TlsClient remote("127.0.0.1", framing_port_of(server.https()), "http/1.1");
    ASSERT_TRUE(remote.connected());
    remote.send(request);
    EXPECT_TRUE(remote.read_until_closed());
    EXPECT_EQ(remote.received().rfind(c.status_line, 0), 0u) << remote.received();
    EXPECT_EQ(replies_in(remote.received()), 1u) << remote.received();
  }

  // A plain chunked body is framed as always: the next request on the
  // connection is the one that follows it.
  RawClient kept("127.0.0.1", framing_port_of(server.local()));
  const std::string open = R"({"pool":"nosuch"})";
  kept.send("POST /v0/pools/open HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: Chunked\r\n\r\n" +
            framing_chunked(open) + kSmuggled);
  const std::string both = kept.read_until("{\"ok\":true}");
  EXPECT_EQ(both.rfind("HTTP/1.1 404 ", 0), 0u) << both;
  EXPECT_EQ(replies_in(both), 2u) << both;
  EXPECT_EQ(server.stop().code, 0);
}

// An HTTP/1.1 request must name its host: on the HTTPS listener one without
// a Host field is refused with 400 and its connection closed. HTTP/1.0 has
// no such rule, and on the loopback listener the guard keeps its own reply.
TEST(ServeFraming, Http11RequestWithoutHostIsRefusedOnTheHttpsListener) {
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());
  struct Case {
    const char* name;
    bool https;
    std::string request;
    const char* status_line;
    bool closed;
  } cases[] = {
      {"https_http11", true, "GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", true},
      {"https_http11_absolute_target", true, "GET https://127.0.0.1/healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ",
       true},
      {"https_http10", true, "GET /healthz HTTP/1.0\r\n\r\n", "HTTP/1.0 200 ", true},
      {"https_with_host", true, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 ", true},
      {"loopback_http11", false, "GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 403 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string received;
    if (c.https) {
      TlsClient remote("127.0.0.1", framing_port_of(server.https()), "http/1.1");
      ASSERT_TRUE(remote.connected());
      remote.send(c.request);
      EXPECT_EQ(remote.read_until_closed(std::chrono::seconds(5)), c.closed);
      received = remote.received();
    } else {
      RawClient local("127.0.0.1", framing_port_of(server.local()));
      ASSERT_TRUE(local.connected());
      local.send(c.request);
      received = local.read_until("local request requires a Host header", std::chrono::seconds(5));
    }
    EXPECT_EQ(received.rfind(c.status_line, 0), 0u) << received;
  }
  EXPECT_EQ(server.stop().code, 0);
}

// Over HTTP/2 the local guard decides on the Host field when there is one:
// one that names another authority than ":authority" answers 400, and two
// Host fields are a malformed request that the stream's reset ends; only
// an agreeing pair reaches the routes.
TEST(ServeFraming, Http2HostFieldsThatDisagreeNeverReachTheGuard) {
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());
  const std::string url = server.local_url("/v0/pools");
  const std::string host = "host: " + server.local();
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    std::string status;  // empty: no reply, the stream is reset
  } cases[] = {
      {"agreeing", {host}, "200"},
      {"agreeing_in_other_case", {":authority: LOCALHOST:" + std::to_string(framing_port_of(server.local())),
                                  "host: localhost:" + std::to_string(framing_port_of(server.local()))}, "200"},
      {"authority_of_another_site", {":authority: evil.example", host}, "400"},
      {"two_hosts", {host, "host: evil.example"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-v"};
    for (const std::string& field : c.fields) args.insert(args.end(), {"-H", field});
    args.push_back(url);
    Outcome r = run_program("nghttp", args);
    const std::size_t at = r.out.find(":status: ");
    if (c.status.empty()) {
      EXPECT_EQ(at, std::string::npos) << r.out;
      EXPECT_NE(r.out.find("RST_STREAM"), std::string::npos) << r.out;
    } else {
      ASSERT_NE(at, std::string::npos) << r.out << r.err;
      EXPECT_EQ(r.out.substr(at + 9, 3), c.status) << r.out;
    }
  }
  EXPECT_EQ(server.stop().code, 0);
}

}  // namespace
}  // namespace tarnwick::testing
