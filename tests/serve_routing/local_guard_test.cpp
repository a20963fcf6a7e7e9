/*
 * Runs check_local_request over requests whose Host, Origin and HTTP/2 authority vary, and checks
 * who is admitted and what a refused caller gets. A table row becomes headers plus a separate
 * authority argument; an empty result means admitted, while a refusal carries the error, the
 * finished reply and the limits for draining the body. The two later tests pin what the table
 * leaves out: repeated fields, and the exact reply.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "serve/local_guard.hpp"

namespace tarnwick::serve {
using core::ErrorKind;

namespace {

// Expected when there is no usable host name to judge: no field at all, an empty authority, or a
// Host with a byte such as 0x7f or non-ASCII text.
constexpr const char* kNoHost = "local request requires a Host header";
// Expected when a host was read but is not loopback, or when the Origin does not match it. An
// empty Host field lands here too, because it was sent.
constexpr const char* kUntrustedLocal = "untrusted local request origin";

struct Case {
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> authority;  // HTTP/2 :authority
  const char* refusal;                   // nullptr: admitted
};

// Leaves out a field whose optional is empty, so a row can tell a missing Host from an empty one.
// The authority is not a header, so the caller passes it on its own.
RequestHeaders headers_of_case(const Case& c) {
  RequestHeaders h;
  if (c.host) h.add("host", *c.host);
  if (c.origin) h.add("origin", *c.origin);
  return h;
}

std::string describe(const Case& c) {
  return "host=" + c.host.value_or("<none>") + " origin=" + c.origin.value_or("<none>") +
         " authority=" + c.authority.value_or("<none>");
}

TEST(LocalGuard, HostAndOriginTable) {
  const std::vector<Case> cases = {
      // Hosts that name this machine, with any port, in any case.
      {"localhost:9000", {}, {}, nullptr},
      {"localhost", {}, {}, nullptr},
      {"LOCALHOST", {}, {}, nullptr},
      {"LocalHost:1", {}, {}, nullptr},
      {"127.45.6.7", {}, {}, nullptr},
      {"127.0.0.1:65535", {}, {}, nullptr},
      {"[::1]:8080", {}, {}, nullptr},
      {"[::1]", {}, {}, nullptr},
      {"[0:0:0:0:0:0:0:1]", {}, {}, nullptr},
      {"2130706433", {}, {}, nullptr},  // 127.0.0.1 in the one-number form
      {"0x7f.1", {}, {}, nullptr},
      // Hosts that do not.
      {"localhost.", {}, {}, kUntrustedLocal},
      {"[::ffff:127.0.0.1]", {}, {}, kUntrustedLocal},
      {"0.0.0.0", {}, {}, kUntrustedLocal},
      {"128.0.0.1", {}, {}, kUntrustedLocal},
      {"example.com", {}, {}, kUntrustedLocal},
      {"localhost.example.com", {}, {}, kUntrustedLocal},
      {"127.0.0.1.example.com", {}, {}, kUntrustedLocal},
      {"[::2]", {}, {}, kUntrustedLocal},
      {"", {}, {}, kUntrustedLocal},
      {"localhost:99999", {}, {}, kUntrustedLocal},
      {"[::1", {}, {}, kUntrustedLocal},
      // The usual loopback forms, at the edges of what their port may be.
      {"127.0.0.1:", {}, {}, nullptr},
      {"localhost:0080", {}, {}, nullptr},
      {"[::1]:65535", {}, {}, nullptr},
      {"127.0.0.1:65536", {}, {}, kUntrustedLocal},
      {"127.0.0.1:80a", {}, {}, kUntrustedLocal},
      {"127.0.0.1::80", {}, {}, kUntrustedLocal},
      {"localhost9000", {}, {}, kUntrustedLocal},
      {"[::1]x", {}, {}, kUntrustedLocal},
      {"127.0.0.1:9000", "http://evil.example", {}, kUntrustedLocal},
      // User information before a loopback host.
      {"user@localhost", {}, {}, kUntrustedLocal},
      {"user:pw@127.0.0.1", {}, {}, kUntrustedLocal},
      {":pw@localhost", {}, {}, kUntrustedLocal},
      // Origins against the Host localhost:9000.
      {"localhost:9000", "http://localhost:9000", {}, nullptr},
      {"localhost:9000", "http://LOCALHOST:9000", {}, nullptr},
      {"localhost:9000", "http://127.0.0.1:9000", {}, kUntrustedLocal},
      {"localhost:9000", "https://localhost:9000", {}, kUntrustedLocal},
      {"localhost:9000", "http://localhost:9001", {}, kUntrustedLocal},
      {"localhost:9000", "http://localhost", {}, kUntrustedLocal},
      {"localhost:9000", "null", {}, kUntrustedLocal},
      {"localhost:9000", "", {}, kUntrustedLocal},
      {"localhost:9000", "http://localhost:9000\x01", {}, kUntrustedLocal},
      // The default port stands in for a missing one.
      {"localhost", "http://localhost:80", {}, nullptr},
      {"localhost:80", "http://localhost", {}, nullptr},
      {"[::1]:8080", "http://[::1]:8080", {}, nullptr},
      {"[::1]:8080", "http://[0::1]:8080", {}, nullptr},
      // A foreign Host stays refused whatever the Origin.
      {"example.com", "http://example.com", {}, kUntrustedLocal},
      // No usable Host at all.
      {{}, {}, {}, kNoHost},
      {{}, "http://localhost", {}, kNoHost},
      {"local\x7fhost", {}, {}, kNoHost},
      {"localhost\xc3\xa9", {}, {}, kNoHost},
      // HTTP/2: :authority stands in for a missing Host, under the same rules.
      {{}, {}, "localhost:9000", nullptr},
      {{}, "http://localhost:9000", "localhost:9000", nullptr},
      {{}, "http://localhost:9001", "localhost:9000", kUntrustedLocal},
      {{}, {}, "[::1]:443", nullptr},
      {{}, {}, "evil.example", kUntrustedLocal},
      {{}, {}, "", kNoHost},
      // A Host that is sent is the one judged.
      {"evil.example", {}, "localhost", kUntrustedLocal},
      {"localhost", {}, "evil.example", nullptr},
  };
  for (const Case& c : cases) {
    auto refusal = check_local_request(headers_of_case(c), c.authority);
    if (!c.refusal) {
      EXPECT_FALSE(refusal) << describe(c) << ": " << (refusal ? refusal->reply.body : "");
      // An admitted row has no refusal to look into, so the checks below must be skipped.
      continue;
    }
    // Fatal, because the next lines dereference the refusal; the first row wrongly admitted
    // therefore ends the whole table.
    ASSERT_TRUE(refusal) << describe(c);
    EXPECT_EQ(refusal->error.kind(), ErrorKind::Permission) << describe(c);
    EXPECT_EQ(refusal->error.message(), c.refusal) << describe(c);
  }
}

TEST(LocalGuard, OnlyTheFirstHostAndOriginCount) {
  RequestHeaders h;
  h.add("host", "localhost");
  h.add("host", "evil.example");
  h.add("origin", "http://localhost");
  h.add("origin", "http://evil.example");
  // The later evil.example values would be refused if either were read, so admission shows that
  // they are ignored.
  EXPECT_FALSE(check_local_request(h));

  RequestHeaders other;
  other.add("host", "evil.example");
  other.add("host", "localhost");
  // The same two hosts in the other order: a later loopback Host cannot rescue a foreign first
  // one.
  EXPECT_TRUE(check_local_request(other));
}

TEST(LocalGuard, RefusalIsA403WithTheErrorBodyAndADrain) {
  RequestHeaders h;
  h.add("host", "example.com");
  auto refusal = check_local_request(h);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->reply.status, 403u);
  EXPECT_EQ(refusal->reply.content_type, "application/json");
  // Compared as whole text, so key order and spacing in the JSON are part of what callers can rely
  // on.
  EXPECT_EQ(refusal->reply.body, R"({"error":{"kind":"Permission","message":"untrusted local request origin"}})");
  EXPECT_EQ(refusal->reply.headers.find("tarnwick-version"), "0");
  EXPECT_FALSE(refusal->error.hint());
  // The drain bounds how much of the refused request's body is still read, here 64 KiB or one
  // second.
  EXPECT_EQ(refusal->drain.max_bytes, 65536u);
  EXPECT_EQ(refusal->drain.max_time, std::chrono::seconds(1));

  // With neither Host nor authority the status is still 403; only the message tells the two
  // refusals apart.
  auto no_host = check_local_request(RequestHeaders{});
  ASSERT_TRUE(no_host);
  EXPECT_EQ(no_host->reply.status, 403u);
  EXPECT_THAT(no_host->reply.body, ::testing::HasSubstr("local request requires a Host header"));
}

}  // namespace
}  // namespace tarnwick::serve
