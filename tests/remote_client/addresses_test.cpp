// The remote client's address rules, endpoint URLs, tail queries and error
// replies: pure functions, no server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/pool_info_wire.hpp"
#include "api/remote_client.hpp"
#include "api/remote_errors.hpp"
#include "api/remote_url.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::PoolTarget;

namespace {

// One row of the address table. The `ok` flag decides how `expected` is read: as the serialized
// URL when parsing succeeds, as the exact error message when it fails.
struct BaseCase {
  std::string text;
  std::string expected;  // normalised text, or the error message
  bool ok;
};

TEST(RemoteBaseUrl, AcceptsLocalHttpAndAnyHttpsOriginAndRefusesTheRest) {
  const std::vector<BaseCase> cases = {
      {"http://localhost:9700", "http://localhost:9700/", true},
      {"http://LOCALHOST:9700/", "http://localhost:9700/", true},
      {"http://127.1.2.3:9700", "http://127.1.2.3:9700/", true},
      {"http://[::1]:9700", "http://[::1]:9700/", true},
      {"https://192.0.2.10:443", "https://192.0.2.10/", true},
      {"http://[::ffff:127.0.0.1]:9700", "remote HTTP is allowed only for the local machine", false},
      {"http://localhost.:9700", "remote HTTP is allowed only for the local machine", false},
      {"http://192.0.2.10:9700", "remote HTTP is allowed only for the local machine", false},
      {"https://192.0.2.10:9743/x", "remote base url must not include a path", false},
      {"https://192.0.2.10:9743/?", "remote base url must not contain a query or fragment", false},
      {"https://192.0.2.10:9743/#", "remote base url must not contain a query or fragment", false},
      {"https://user@192.0.2.10:9743/", "remote base url must not contain credentials", false},
      {"udp://127.0.0.1:9743/", "remote base url must use http or https scheme", false},
      {"no url at all", "invalid remote base url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_remote_base_url(c.text);
    // Has to be an ASSERT: the branches below read the value or the error, and reading the one
    // that isn't there is invalid. A mismatch ends the whole test, so later rows are not run.
    ASSERT_EQ(url.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(url->serialize(), c.expected);
    } else {
      EXPECT_EQ(url.error().kind(), ErrorKind::Usage);
      EXPECT_EQ(url.error().message(), c.expected);
    }
  }
  // The table compares messages only, so the hint that goes with the plain HTTP refusal is checked
  // here.
  auto plain = parse_remote_base_url("http://192.0.2.10:9700");
  EXPECT_EQ(plain.error().hint(), "Use HTTPS for a server on another machine.");
  // Text that does not parse as a URL keeps the underlying reason as a cause beneath the general
  // message.
  EXPECT_FALSE(parse_remote_base_url("nonsense").error().cause_texts().empty());
}

// One row of the pool table: the client is built for `base` and asked to resolve `target`. As
// above, `ok` tells whether `expected` is a result or an error message.
struct PoolCase {
  std::string base;
  PoolTarget target;
  std::string expected;  // pool name, or the error message
  bool ok;
};

TEST(RemotePoolName, ResolvesNamesAndPoolUrisOfTheClientsServer) {
  const std::vector<PoolCase> cases = {
      {"https://192.0.2.10:9743", PoolTarget::remote("https://192.0.2.10:9743/alpha"), "alpha", true},
      {"https://192.0.2.10:9743", PoolTarget::remote("https://192.0.2.10:9743/pool/alpha"), "alpha", true},
      {"https://192.0.2.10:9743", PoolTarget::remote("https://192.0.2.10:9743/pools/alpha"), "alpha", true},
      {"https://192.0.2.10:9743", PoolTarget::remote("https://192.0.2.10:9743/v0/pools/alpha"), "alpha", true},
      {"https://192.0.2.10:9743", PoolTarget::remote("https://192.0.2.10:9743/a%20b"), "a%20b", true},
      {"https://192.0.2.10:9743", PoolTarget::remote("https://192.0.2.10:9743/"), "", true},
      {"https://192.0.2.10", PoolTarget::remote("https://192.0.2.10:443/alpha"), "alpha", true},
      {"https://192.0.2.10:9743", PoolTarget::name("a\\b"), "a\\b", true},
      {"https://192.0.2.10:9743", PoolTarget::name(""), "", true},
      {"https://192.0.2.10:9743", PoolTarget::name("C:x"), "C:x", true},
      {"https://192.0.2.10:9743", PoolTarget::name("a/b"), "remote pool names must not contain path separators", false},
      {"https://192.0.2.10:9743", PoolTarget::file("/tmp/x"),
       "remote pool refs must use pool names, not filesystem paths", false},
      {"https://192.0.2.10:9743", PoolTarget::remote("https://192.0.2.10:9743/api/pools/alpha"),
       "pool uri path must include pool name", false},
      {"https://192.0.2.10:9743", PoolTarget::remote("https://192.0.2.10:9743/a/b/c/d"),
       "pool uri path must include pool name", false},
      {"https://192.0.2.10:9743", PoolTarget::remote("https://192.0.2.10:9743/alpha?x#y"),
       "pool uri must not contain a fragment", false},
      {"https://192.0.2.10:9743", PoolTarget::remote("https://192.0.2.10:9743/alpha?"),
       "pool uri must not contain a query", false},
      {"https://192.0.2.10:9743", PoolTarget::remote("https://u:p@192.0.2.10:9743/alpha"),
       "pool uri must not contain credentials", false},
      {"http://localhost:9700", PoolTarget::remote("http://127.0.0.1:9700/alpha"), "pool URL names a different server",
       false},
      {"http://localhost:9700", PoolTarget::remote("http://192.0.2.1:9700/alpha"),
       "remote HTTP is allowed only for the local machine", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.target.text);
    // The base is dereferenced unchecked, so a new row needs one that parse_remote_base_url
    // accepts.
    auto client = new_remote_client(*parse_remote_base_url(c.base));
    auto resolved = resolve_remote_pool_name(*client, c.target);
    ASSERT_EQ(resolved.has_value(), c.ok);
    if (c.ok) {
      // The name is taken from the URI still percent-encoded ("a%20b" stays so), and an empty name
      // is passed through, not refused here.
      EXPECT_EQ(resolved->pool_name, c.expected);
      // What remains of the pool URI is the server's root, with the pool part of the path removed.
      EXPECT_EQ(resolved->server_url.path, "/");
    } else {
      EXPECT_EQ(resolved.error().kind(), ErrorKind::Usage);
      EXPECT_EQ(resolved.error().message(), c.expected);
      // Holds for the filesystem target too: "/tmp/x" is not attached to the error as its path.
      EXPECT_FALSE(resolved.error().path().has_value());
    }
  }
}

TEST(RemoteEndpointUrl, EncodesEachSegmentWholeAndDropsDotSegments) {
  const Url base = *parse_remote_base_url("https://192.0.2.10:9743");
  EXPECT_EQ(endpoint_url(base, {"v0", "pools", "a b", "info"})->serialize(), "https://192.0.2.10:9743/v0/pools/a%20b/info");
  // Segments are taken as raw text, so a percent sign is itself encoded: "a%20b" becomes
  // "a%2520b", not a name with a space.
  EXPECT_EQ(endpoint_url(base, {"v0", "pools", "a%20b"})->path, "/v0/pools/a%2520b");
  // Separators inside a name are escaped, so a name cannot add path levels or start a query or
  // fragment.
  EXPECT_EQ(endpoint_url(base, {"v0", "pools", "a/b\\c?#"})->path, "/v0/pools/a%2Fb%5Cc%3F%23");
  // The ".." is left out without removing the segment before it: "v0" stays.
  EXPECT_EQ(endpoint_url(base, {"v0", "..", "pools"})->path, "/v0/pools");
  // An empty segment is kept, which shows as a double slash; "info" does not move up into the
  // place of the name.
  EXPECT_EQ(endpoint_url(base, {"v0", "pools", "", "info"})->path, "/v0/pools//info");
}

TEST(RemoteFormQuery, EncodesLikeAFormSerializer) {
  // Form rules differ from the path rules above: a space becomes "+", not "%20". Repeated keys
  // stay in order, "*-._" are left as they are, and "é" is escaped as its two UTF-8 bytes.
  EXPECT_EQ(form_urlencode({{"tag", "b c"}, {"tag", "x*-._/é"}}), "tag=b+c&tag=x*-._%2F%C3%A9");
}

struct StatusCase {
  std::uint16_t status;
  std::string body;
  ErrorKind kind;
  // nullopt means the error carries no message at all, which is different from the generic "remote
  // error status N".
  std::optional<std::string> message;
};

// A body that is wholly one JSON document with an error kind wins over the status, and a message
// it omits stays absent. Without a kind, or with a second document after the first, the body is
// ignored: kind and message both come from the status, where 599 is still Internal but 600 is Io.
// A kind name that isn't known, or is in the wrong case, gives Internal and keeps the body's
// message.
TEST(RemoteErrorReplies, TakeTheKindByNameFromTheBodyElseFromTheStatus) {
  const std::vector<StatusCase> cases = {
      {404, R"({"error":{"kind":"NotFound","message":"no such pool","path":"orders"}})", ErrorKind::NotFound,
       "no such pool"},
      {409, R"({"error":{"kind":"AlreadyExists"}})", ErrorKind::AlreadyExists, std::nullopt},
      {404, R"({"error":{"kind":"Corrupt","message":"bad"}})", ErrorKind::Corrupt, "bad"},
      {410, R"({"error":{"kind":"RetentionGap","seq":7}})", ErrorKind::RetentionGap, std::nullopt},
      {410, "", ErrorKind::Io, "remote error status 410"},
      {423, "busy, try later", ErrorKind::Busy, "remote error status 423"},
      {413, "payload too large", ErrorKind::Usage, "remote error status 413"},
      {400, "bad", ErrorKind::Usage, "remote error status 400"},
      {401, "", ErrorKind::Permission, "remote error status 401"},
      {403, "", ErrorKind::Permission, "remote error status 403"},
      {415, "x", ErrorKind::Io, "remote error status 415"},
      {422, "x", ErrorKind::Io, "remote error status 422"},
      {502, "<html>bad gateway</html>", ErrorKind::Internal, "remote error status 502"},
      {599, "", ErrorKind::Internal, "remote error status 599"},
      {600, "", ErrorKind::Io, "remote error status 600"},
      {500, R"({"error":{"kind":"notfound","message":"m"}})", ErrorKind::Internal, "m"},
      {500, R"({"error":{"kind":"Timeout","message":"m"}})", ErrorKind::Internal, "m"},
      {404, R"({"error":{"message":"no kind"}})", ErrorKind::NotFound, "remote error status 404"},
      {404, R"({"error":{"kind":"Busy","causes":["x"]}})", ErrorKind::Busy, std::nullopt},
      {404, R"({"error":{"kind":"Busy"}} {"x":1})", ErrorKind::NotFound, "remote error status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Error e = error_from_status_and_body(c.status, c.body);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_FALSE(e.source());
  }
  // The checks from here on pick rows by position (0, 3 and 1), so a row inserted near the top of
  // the table shifts them.
  Error found = error_from_status_and_body(404, cases[0].body);
  EXPECT_EQ(found.path(), std::filesystem::path("orders"));
  // Fields the body doesn't mention stay unset; none is filled with a default.
  EXPECT_FALSE(found.hint() || found.seq() || found.offset());
  EXPECT_EQ(error_from_status_and_body(410, cases[3].body).seq(), 7u);
  // With no message in the body, the text shown falls back to the words for the kind.
  EXPECT_EQ(error_from_status_and_body(409, cases[1].body).message_or_short_text(), "already exists");

  // A refusal for want of a server's storage permit names that cause (no
  // pool lock is held); another Busy keeps no hint of its own.
  struct HintCase {
    std::string body;
    std::optional<std::string> hint;
    bool storage_busy;
  } hinted[] = {
      {R"({"error":{"kind":"Busy","message":"server storage executor is saturated"}})",
       "The server's storage is busy with other requests; no writer holds the pool's lock. Retry with backoff.", true},
      {R"({"error":{"kind":"Busy","message":"server storage is busy with this connection's other requests"}})",
       "The server's storage is busy with this connection's other requests; no writer holds the pool's lock. "
       "Retry once some of them complete.",
       true},
      {R"({"error":{"kind":"Busy","message":"too many concurrent tail requests"}})", std::nullopt, false},
      {R"({"error":{"kind":"Internal","message":"server storage executor is saturated"}})", std::nullopt, false},
  };
  // Both kind and message have to match: a Busy with another message gets no hint, nor does an
  // Internal with the saturation message. The status is 423 throughout, so the difference comes
  // from the body alone.
  for (const HintCase& c : hinted) {
    Error e = error_from_status_and_body(423, c.body);
    EXPECT_EQ(e.hint(), c.hint) << c.body;
    EXPECT_EQ(is_server_storage_busy(e), c.storage_busy) << c.body;
  }
}

TEST(RemotePoolInfoWire, ConvertsUsedShareAndFallsBackToThePoolName) {
  struct PercentCase {
    double percent;
    std::uint64_t hundredths;
  };
  // Percent becomes whole hundredths, rounded and held within 0 to 10000: 0.125 gives 12.5 and
  // rounds up to 13, 100.5 is capped at 10000, and -3 becomes 0. NaN needs its own row because it
  // passes ordinary range comparisons unnoticed and has no defined conversion to an integer.
  for (const auto& c : std::vector<PercentCase>{{0.125, 13}, {12.34, 1234}, {100.5, 10000}, {-3, 0},
                                                {std::nan(""), 0}}) {
    PoolInfoWire wire;
    // Metrics are optional on the wire and start out absent, so they must be created before the
    // share can be set.
    wire.metrics.emplace();
    wire.metrics->utilization.used_percent = c.percent;
    EXPECT_EQ(pool_info_from_wire("p", wire).metrics->used_percent_hundredths, c.hundredths) << c.percent;
  }
  PoolInfoWire wire;
  // The wire value has no path set here, so the name passed in stands for it.
  EXPECT_EQ(pool_info_from_wire("orders", wire).path, std::filesystem::path("orders"));
  // Absent metrics stay absent and are not turned into zeros, which would read as an empty pool.
  EXPECT_FALSE(pool_info_from_wire("orders", wire).metrics.has_value());
}

}  // namespace
}  // namespace tarnwick::api
