// The reply writers of both protocols on their own, for the replies no route
// of the real server sends: body-less statuses, fields the front end decides
// itself, fields that would split the reply, and a status beyond the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "serve/connection.hpp"
#include "serve/http1_reply.hpp"
#include "serve/http2_reply.hpp"
#include "serve/reply_fields.hpp"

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

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Http2HeadCase {
  const char* name;
  unsigned status;
  Fields fields;
  std::optional<std::size_t> length;
  Fields head;
};

Fields head_of(const serve::detail::Http2ReplyHead& head) {
  Fields out;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const nghttp2_nv& nv = head.fields()[i];
    out.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                     std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
  }
  return out;
}

}  // namespace

TEST(Http2ReplyWriter, GivesNghttp2TheFieldsTheFrontEndHasAlwaysSent) {
  Fields many, many_sent{{":status", "200"}};
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    many.emplace_back(i % 2 ? "X-Field-" + n : "x-field-" + n, "Value " + n);
    many_sent.emplace_back("x-field-" + n, "Value " + n);
  }
  many_sent.emplace_back("content-length", "7");
  const std::vector<Http2HeadCase> cases = {
      {"no_content", 204, {{"x-a", "1"}}, 0, {{":status", "204"}, {"x-a", "1"}}},
      {"not_modified", 304, {{"etag", "\"e\""}}, 10, {{":status", "304"}, {"etag", "\"e\""}}},
      // Framing fields are replaced and fields that belong to one HTTP/1
      // connection are dropped, whatever their case.
      {"framing_and_connection_dropped",
       200,
       {{"Content-Length", "5"}, {"transfer-encoding", "gzip"}, {"connection", "upgrade"}, {"Keep-Alive", "x"},
        {"proxy-connection", "x"}, {"Upgrade", "h2c"}, {"TE", "trailers"}, {"x-kept", "1"}},
       1234567,
       {{":status", "200"}, {"x-kept", "1"}, {"content-length", "1234567"}}},
      {"streamed_has_no_length", 200, {{"content-type", "application/jsonl"}}, std::nullopt,
       {{":status", "200"}, {"content-type", "application/jsonl"}}},
      {"unsendable_fields", 400,
       {{"x-split", "a\r\nb"}, {"bad:name", "v"}, {"", "v"}, {"x-nul", std::string("a\0b", 3)}, {"x-fine", "yes"}}, 3,
       {{":status", "400"}, {"x-fine", "yes"}, {"content-length", "3"}}},
      // Names lowered, values as they are; more fields than the head holds
      // without an allocation.
      {"many_mixed_case", 200, many, 7, many_sent},
      {"beyond_the_table", 1000, {}, 0, {{":status", "1000"}, {"content-length", "0"}}},
  };
  for (const Http2HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Response response;
    response.status = c.status;
    for (const auto& [name, value] : c.fields) response.headers.add(name, value);
    const serve::detail::Http2ReplyHead head(response, c.length);
    EXPECT_EQ(head_of(head), c.head);
  }
  for (unsigned status = 100; status < 1000; ++status) {
    Response response;
    response.status = status;
    const serve::detail::Http2ReplyHead head(response, std::nullopt);
    ASSERT_EQ(head_of(head), (Fields{{":status", std::to_string(status)}}));
  }
}

// The word-at-a-time check against the plain one: every byte value at
// every place of names up to three words long.
TEST(Http2ReplyWriter, UpperCaseCheckAgreesWithTheBytewiseOne) {
  auto plain = [](std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  };
  for (std::size_t size = 1; size <= 24; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string name(size, 'a');
        name[at] = static_cast<char>(byte);
        // No sum may carry into the next byte: '@' would become a letter.
        if (at + 1 < size) name[at + 1] = '@';
        ASSERT_EQ(serve::detail::has_upper_case(name), plain(name)) << size << " " << at << " " << byte;
      }
    }
  }
  EXPECT_FALSE(serve::detail::has_upper_case(""));
}

}  // namespace tarnwick::testing
