// The HTTP/1 reply writer on its own, for the replies no route of the real
// server sends: body-less statuses, fields the front end decides itself,
// fields that would split the reply, and a status beyond the table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serve/connection.hpp"
#include "serve/http1_reply.hpp"

namespace tarnwick::testing {

namespace {

using serve::Response;
using serve::detail::Http1Framing;

struct HeadCase {
  const char* name;
  unsigned status;
  std::vector<std::pair<std::string, std::string>> fields;
  bool http10;
  bool keep_alive;
  Http1Framing framing;
  std::size_t length;
  std::string head;
};

}  // namespace

TEST(Http1ReplyWriter, WritesTheHeadTheFrontEndHasAlwaysWritten) {
  const std::vector<HeadCase> cases = {
      {"no_content", 204, {{"x-a", "1"}}, false, true, Http1Framing::None, 0,
       "HTTP/1.1 204 No Content\r\nx-a: 1\r\n\r\n"},
      {"not_modified_close", 304, {{"etag", "\"e\""}}, false, false, Http1Framing::None, 0,
       "HTTP/1.1 304 Not Modified\r\netag: \"e\"\r\nconnection: close\r\n\r\n"},
      // The handler's framing fields are replaced, whatever their case; its
      // connection field is kept once while the connection goes on.
      {"framing_replaced",
       200,
       {{"Content-Length", "5"}, {"transfer-encoding", "gzip"}, {"connection", "upgrade"}, {"connection", "x"}},
       false,
       true,
       Http1Framing::Length,
       1234567,
       "HTTP/1.1 200 OK\r\nconnection: upgrade\r\ncontent-length: 1234567\r\n\r\n"},
      {"connection_dropped_on_close", 200, {{"Connection", "upgrade"}}, false, false, Http1Framing::Chunked, 0,
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n"},
      {"http10_keep_alive", 200, {}, true, true, Http1Framing::Length, 0,
       "HTTP/1.0 200 OK\r\ncontent-length: 0\r\nconnection: keep-alive\r\n\r\n"},
      {"http10_own_connection_field", 200, {{"connection", "keep-alive"}}, true, true, Http1Framing::Length, 2,
       "HTTP/1.0 200 OK\r\nconnection: keep-alive\r\ncontent-length: 2\r\n\r\n"},
      {"unsendable_fields", 400, {{"x-split", "a\r\nb"}, {"bad:name", "v"}, {"", "v"}, {"x-nul", std::string("a\0b", 3)}, {"x-fine", "yes"}},
       false, false, Http1Framing::Length, 3,
       "HTTP/1.1 400 Bad Request\r\nx-fine: yes\r\ncontent-length: 3\r\nconnection: close\r\n\r\n"},
      {"beyond_the_table", 1000, {}, false, false, Http1Framing::None, 0,
       "HTTP/1.1 1000 <unknown-status>\r\nconnection: close\r\n\r\n"},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Response response;
    response.status = c.status;
    for (const auto& [name, value] : c.fields) response.headers.add(name, value);
    // Written behind what the buffer already holds (a held reply).
    std::string out = "held";
    serve::detail::append_http1_head(out, response, c.http10, c.keep_alive, c.framing, c.length);
    EXPECT_EQ(out, "held" + c.head);
  }
}

TEST(Http1ReplyWriter, ChunkSizesAreLowerCaseHex) {
  std::string out;
  for (std::size_t size : {1u, 15u, 16u, 65536u}) serve::detail::append_chunk_size(out, size);
  EXPECT_EQ(out, "1\r\nf\r\n10\r\n10000\r\n");
}

// The field check's one-compare path against the plain rule, for every
// byte, at each place of a name and of a value.
TEST(Http1ReplyWriter, FieldCheckAgreesWithThePlainRuleOnEveryByte) {
  auto breaks = [](unsigned char c, bool name) { return c == '\r' || c == '\n' || c == '\0' || (name && c == ':'); };
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    for (const std::string& around : {std::string("x-"), std::string("application/json")}) {
      const std::string with = around + c + around;
      EXPECT_EQ(serve::detail::sendable({with, "v"}), !breaks(static_cast<unsigned char>(b), true)) << b;
      EXPECT_EQ(serve::detail::sendable({"x", with}), !breaks(static_cast<unsigned char>(b), false)) << b;
      EXPECT_EQ(serve::detail::sendable({std::string(1, c), std::string(1, c)}),
                !breaks(static_cast<unsigned char>(b), true))
          << b;
    }
  }
  EXPECT_FALSE(serve::detail::sendable({"", "v"}));
}

}  // namespace tarnwick::testing
