// The exact bytes the real `serve` answers with over HTTP/1, for a table of
// requests sent whole on one connection each: status lines and fields,
// framing by length or by chunks, HEAD, HTTP/1.0, keep-alive and close,
// pipelined requests and the front end's own refusals. Each expected text
// is what the program sent before its reply writer was rewritten; only the
// time of a stored message is masked (and so the size line of the chunk
// that holds it).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/raw_client.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {

namespace {

std::uint16_t reply_port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Everything the server sends on one connection for `request`, until it
// closes it.
std::string reply_exchange(const Server& server, const std::string& request) {
  RawClient client("127.0.0.1", reply_port_of(server.local()));
  EXPECT_TRUE(client.connected());
  client.send(request);
  RawClient::Read read = client.read_until_closed();
  EXPECT_TRUE(read.closed);
  return read.data;
}

std::string reply_masked(std::string reply) {
  static const std::regex time(R"("time":"[^"]*")");
  static const std::regex chunk(R"(\r\n[0-9a-f]+\r\n\{"data")");
  reply = std::regex_replace(reply, time, R"("time":"T")");
  return std::regex_replace(reply, chunk, "\r\nN\r\n{\"data\"");
}

const std::string kReplyHost = "Host: 127.0.0.1\r\n";
const std::string kReplyClose = "Connection: close\r\n";
const std::string kHealthy =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntarnwick-version: 0\r\ncontent-length: 11\r\n";
const std::string kTailHead = "HTTP/1.1 200 OK\r\ncontent-type: application/jsonl\r\ntarnwick-version: 0\r\n";
const std::string kMessageLine = R"({"data":{"n":1},"meta":{"tags":[]},"seq":1,"time":"T"})" "\n";

struct ReplyCase {
  const char* name;
  std::string request;
  std::string reply;
};

}  // namespace

TEST(ServeReplyBytes, EveryReplyIsTheBytesTheServerHasAlwaysSent) {
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());
  // One stored message for the streamed replies.
  const std::string create = "POST /v0/pools HTTP/1.1\r\n" + kReplyHost + kReplyClose +
                             "Content-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"pool\":\"p\"}";
  ASSERT_EQ(reply_exchange(server, create).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const std::string append = "POST /v0/pools/p/append HTTP/1.1\r\n" + kReplyHost + kReplyClose +
                             "Content-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"data\":{\"n\":1}}";
  ASSERT_EQ(reply_exchange(server, append).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  const std::string get = "GET /healthz HTTP/1.1\r\n" + kReplyHost;
  const std::string tail = "GET /v0/pools/p/tail?since_seq=0&max=1 ";
  const std::vector<ReplyCase> cases = {
      {"get_close", get + kReplyClose + "\r\n", kHealthy + "connection: close\r\n\r\n{\"ok\":true}"},
      {"head_close", "HEAD /healthz HTTP/1.1\r\n" + kReplyHost + kReplyClose + "\r\n", kHealthy + "connection: close\r\n\r\n"},
      {"pipelined_keep_alive_then_close",
       get + "\r\nGET /nope HTTP/1.1\r\n" + kReplyHost + "\r\nHEAD /healthz HTTP/1.1\r\n" + kReplyHost + kReplyClose + "\r\n",
       kHealthy + "\r\n{\"ok\":true}" +
           "HTTP/1.1 404 Not Found\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 23\r\n\r\n"
           "no route for this path\n" +
           kHealthy + "connection: close\r\n\r\n"},
      {"http10_closes", "GET /healthz HTTP/1.0\r\n" + kReplyHost + "\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: application/json\r\ntarnwick-version: 0\r\ncontent-length: 11\r\n"
       "connection: close\r\n\r\n{\"ok\":true}"},
      {"http10_keep_alive", "GET /healthz HTTP/1.0\r\n" + kReplyHost + "Connection: keep-alive\r\n\r\n" + get + kReplyClose + "\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: application/json\r\ntarnwick-version: 0\r\ncontent-length: 11\r\n"
       "connection: keep-alive\r\n\r\n{\"ok\":true}" +
           kHealthy + "connection: close\r\n\r\n{\"ok\":true}"},
      {"not_found_http10", "GET /nope HTTP/1.0\r\n" + kReplyHost + "\r\n",
       "HTTP/1.0 404 Not Found\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 23\r\n"
       "connection: close\r\n\r\nno route for this path\n"},
      {"method_not_allowed", "DELETE /healthz HTTP/1.1\r\n" + kReplyHost + kReplyClose + "\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\ncontent-type: text/plain; charset=utf-8\r\nallow: GET, HEAD\r\n"
       "content-length: 33\r\nconnection: close\r\n\r\nmethod not allowed for this path\n"},
      {"guard_refusal", "GET /healthz HTTP/1.1\r\nHost: evil.example\r\n" + kReplyClose + "\r\n",
       "HTTP/1.1 403 Forbidden\r\ncontent-type: application/json\r\ntarnwick-version: 0\r\ncontent-length: 74\r\n"
       "connection: close\r\n\r\n{\"error\":{\"kind\":\"Permission\",\"message\":\"untrusted local request origin\"}}"},
      {"body_over_the_limit",
       "POST /v0/pools/p/append HTTP/1.1\r\n" + kReplyHost + "Content-Type: application/json\r\nContent-Length: 999999999\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 56\r\n"
       "connection: close\r\n\r\nFailed to buffer the request body: length limit exceeded"},
      {"not_http", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      {"header_too_large", get + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      {"coding_not_implemented", "POST /healthz HTTP/1.1\r\n" + kReplyHost + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
      {"streamed_then_pipelined", tail + "HTTP/1.1\r\n" + kReplyHost + "\r\n" + get + kReplyClose + "\r\n",
       kTailHead + "transfer-encoding: chunked\r\n\r\nN\r\n" + kMessageLine + "\r\n0\r\n\r\n" + kHealthy +
           "connection: close\r\n\r\n{\"ok\":true}"},
      {"streamed_close", tail + "HTTP/1.1\r\n" + kReplyHost + kReplyClose + "\r\n",
       kTailHead + "transfer-encoding: chunked\r\nconnection: close\r\n\r\nN\r\n" + kMessageLine + "\r\n0\r\n\r\n"},
      {"streamed_http10_to_the_close", tail + "HTTP/1.0\r\n" + kReplyHost + "\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: application/jsonl\r\ntarnwick-version: 0\r\nconnection: close\r\n\r\n" +
           kMessageLine},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_masked(reply_exchange(server, c.request)), c.reply);
  }
}

}  // namespace tarnwick::testing
