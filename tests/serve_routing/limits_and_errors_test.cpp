/*
 * Pins down which broken listener limit is reported first, which HTTP status each error kind gets,
 * and how an Error becomes a JSON reply. The tests call these functions directly on values built
 * in memory, so no listener is started.
 */
#include <gtest/gtest.h>

#include <string>

#include "serve/error_reply.hpp"
#include "serve/listener_config.hpp"

namespace tarnwick::serve {
using core::Error;
using core::ErrorKind;
using core::error_kind_name;

namespace {

// A baseline that passes: no TLS paths, and each limit at 1, the smallest value above zero.
ListenerConfig valid_config() {
  ListenerConfig c;
  c.pool_dir = "/tmp/pools";
  c.bind = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  c.max_body_bytes = 1;
  c.max_tail_timeout_ms = 1;
  c.max_tail_concurrency = 1;
  return c;
}

// The order is TLS, body size, tail timeout, then concurrency. Rows with several broken limits
// prove it: a key without a certificate and all three limits at 0 must report TLS, while a body
// and timeout of 0 must report the body.
TEST(CheckServeLimits, FirstFailingRuleInOrder) {
  constexpr const char* kTls = "TLS requires both --tls-cert and --tls-key";
  constexpr const char* kBody = "--max-body-bytes must fit in memory and be greater than zero";
  constexpr const char* kTimeout = "--max-tail-timeout-ms must be greater than zero";
  constexpr const char* kConcurrency = "--max-tail-concurrency must be greater than zero";
  struct Case {
    // Whether each path is set; only both or neither is accepted.
    bool cert, key;
    std::size_t body;
    std::uint64_t timeout;
    std::size_t concurrency;
    const char* message;  // nullptr: passes
  };
  const Case cases[] = {
      {false, false, 1, 1, 1, nullptr},
      {true, true, 1, 1, 1, nullptr},
      {true, false, 1, 1, 1, kTls},
      {false, true, 0, 0, 0, kTls},
      {false, false, 0, 0, 1, kBody},
      {false, false, 1, 0, 0, kTimeout},
      {false, false, 1, 1, 0, kConcurrency},
      {true, true, 0, 1, 1, kBody},
  };
  for (const Case& c : cases) {
    ListenerConfig config = valid_config();
    if (c.cert) config.tls_cert = "/tmp/cert.pem";
    if (c.key) config.tls_key = "/tmp/key.pem";
    config.max_body_bytes = c.body;
    config.max_tail_timeout_ms = c.timeout;
    config.max_tail_concurrency = c.concurrency;
    auto r = check_serve_limits(config);
    if (!c.message) {
      EXPECT_TRUE(r) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(r.error().hint());
  }
}

TEST(StatusForKind, EveryKind) {
  // Permission maps to 401, so a reply that needs 403 has to pass its status explicitly, as the
  // last check of ErrorReply does.
  const std::pair<ErrorKind, unsigned> table[] = {
      {ErrorKind::Internal, 500}, {ErrorKind::Usage, 400},      {ErrorKind::NotFound, 404},
      {ErrorKind::AlreadyExists, 409}, {ErrorKind::Busy, 423},  {ErrorKind::Permission, 401},
      {ErrorKind::Corrupt, 500},  {ErrorKind::Io, 500},         {ErrorKind::RetentionGap, 410},
  };
  for (auto [kind, status] : table) EXPECT_EQ(status_for_kind(kind), status) << error_kind_name(kind);
}

TEST(ErrorReply, BodyMembersInRecordOrderAndOnlyThosePresent) {
  Error busy = Error(ErrorKind::Busy)
                   .with_message("server storage executor is saturated")
                   .with_hint("Retry after an in-flight storage request completes.");
  // The hint set above is left out of the body.
  EXPECT_EQ(error_body_json(busy), R"({"error":{"kind":"Busy","message":"server storage executor is saturated"}})");

  // An error without a message gets the text "error", so the member is present even then.
  EXPECT_EQ(error_body_json(Error(ErrorKind::Internal)), R"({"error":{"kind":"Internal","message":"error"}})");

  // The byte 0xff is not valid UTF-8, so the body carries the replacement character U+FFFD, bytes
  // ef bf bd, in its place. The I/O source is not written to the body.
  Error full = Error(ErrorKind::Corrupt)
                   .with_message("bad \"frame\"")
                   .with_path("/pools/a\xff.tarnwick")
                   .with_seq(7)
                   .with_offset(4096)
                   .with_io_source(5);
  EXPECT_EQ(error_body_json(full),
            "{\"error\":{\"kind\":\"Corrupt\",\"message\":\"bad \\\"frame\\\"\","
            "\"path\":\"/pools/a\xef\xbf\xbd.tarnwick\",\"seq\":7,\"offset\":4096}}");

  Rejection reply = error_response_for_kind(busy);
  EXPECT_EQ(reply.status, 423u);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.headers.find("tarnwick-version"), "0");
  // An explicit status replaces the one derived from the kind: Busy gives 423 above but 403 here.
  EXPECT_EQ(error_response(busy, 403).status, 403u);
}

}  // namespace
}  // namespace tarnwick::serve
