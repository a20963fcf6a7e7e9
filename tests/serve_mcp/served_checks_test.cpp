// The pieces of POST /mcp that the real server cannot reach today: the
// HTTPS listener's Origin rule (its requests are refused before it without
// an authorization server), the OAuth bearer seam in the handler's test and
// the guard, and the revocation guards of the served dispatcher; and the
// pure rules that the endpoint tests only sample.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/access_grant.hpp"
#include "api/client.hpp"
#include "platform/clock.hpp"
#include "serve/mcp_routes.hpp"
#include "serve/mcp_served.hpp"
#include "serve/oauth_bearer.hpp"
#include "serve/remote_guard.hpp"
#include "serve_routing/routing_state.hpp"
#include "support/engine_support.hpp"
#include "support/memory_keys.hpp"

namespace tarnwick::serve {
using core::CreateOptions;
using core::PoolTarget;

using api::LocalClient;

namespace {

using nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Calls the functions behind the endpoint directly, with hand-made headers, documents and states,
// and compares what they return. For the checks an empty optional means that the request passes,
// and a Rejection is flattened by summary() into one line for the tables. OneTokenServer stands
// behind the OAuthBearerState interface, first handed straight to the bearer check and then placed
// in the HttpState that the guard reads. The ServedGuards tests share a directory and a key whose
// revocation in the store must reach grants given out before. Two tests use a second thread to end
// a pause or a wait that would otherwise last a minute.
RequestHeaders headers_of(const Fields& fields) {
  RequestHeaders headers;
  for (const auto& [name, value] : fields) headers.add(name, value);
  return headers;
}

// The kind and message of an error reply, or the whole body otherwise.
std::string summary(const Rejection& r) {
  // Parsing does not throw, so a plain text body ends up in the last return. JSON-RPC errors hold
  // a code but no kind and come out whole too, as in `400 {"error":{"code":-32600,...`, while the
  // other errors shrink to status and message.
  json body = json::parse(r.body, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].contains("kind")) {
    return std::to_string(r.status) + " " + body["error"]["message"].get<std::string>();
  }
  return std::to_string(r.status) + " " + r.body;
}

TEST(McpOrigin, RulesOnTheHttpsListener) {
  constexpr const char* kHost = "pools.example:8443";
  const std::string invalid = "403 forbidden: invalid Origin header";
  const std::string foreign = "403 forbidden: MCP Origin does not match Host";
  struct Case {
    std::optional<std::string> origin;
    std::string expected;  // empty: passes
  } cases[] = {
      {std::nullopt, ""},
      {"https://pools.example:8443", ""},
      {"HTTPS://POOLS.EXAMPLE:8443", ""},
      {"https://pools.example:8443/", ""},
      {"null", invalid},
      {"not a url", invalid},
      {"https://pools.example:8443\x01", invalid},
      {"https://pools.example:8443/mcp", invalid},
      {"https://pools.example:8443/?q", invalid},
      {"https://pools.example:8443/#f", invalid},
      {"https://user@pools.example:8443", invalid},
      {"udp://pools.example:8443", invalid},
      {"http://pools.example:8443", foreign},
      {"https://pools.example:9443", foreign},
      {"https://other.example:8443", foreign},
      {"https://pools.example", foreign},
  };
  for (const Case& c : cases) {
    Fields fields{{"host", kHost}};
    // Without an origin no field is added at all, which differs from an empty one: clients that
    // are not browsers send none, and they pass.
    if (c.origin) fields.emplace_back("origin", *c.origin);
    // The scheme is handed in because it is not part of the Host header; it is what makes the http
    // origin with the right host and port foreign.
    auto refused = check_mcp_origin(headers_of(fields), std::nullopt, "https");
    EXPECT_EQ(refused ? summary(*refused) : "", c.expected) << c.origin.value_or("<none>");
  }
  // Two Origin fields: the first is well formed, but the origin test wants one.
  auto twice = check_mcp_origin(headers_of({{"host", kHost}, {"origin", "https://pools.example:8443"},
                                            {"origin", "https://pools.example:8443"}}),
                                std::nullopt, "https");
  // Stops the test here if nothing was refused, since the next line reads the value.
  ASSERT_TRUE(twice);
  EXPECT_EQ(summary(*twice), foreign);
  // Without Host the request's authority names the host (HTTP/2).
  EXPECT_FALSE(check_mcp_origin(headers_of({{"origin", "https://pools.example:8443"}}), kHost, "https"));
}

// The two exempt methods, matched with exact case, excuse an absent header only: `initialize` with
// another version or two versions is still refused. Doubled fields and control bytes give
// `invalid` before the value is compared. The comparison is exact, so "2025-11-25" with a space
// after it counts as unsupported.
TEST(McpProtocolVersion, Rules) {
  const std::string missing = R"(400 {"error":{"code":-32600,"message":"unsupported or missing MCP-Protocol-Version"},"id":1,"jsonrpc":"2.0"})";
  const std::string invalid = R"(400 {"error":{"code":-32020,"message":"invalid MCP-Protocol-Version header"},"id":1,"jsonrpc":"2.0"})";
  struct Case {
    std::vector<std::string> values;
    std::optional<std::string> method;
    std::string expected;
  } cases[] = {
      {{}, "initialize", ""},
      {{}, "notifications/initialized", ""},
      {{}, "tools/list", missing},
      {{}, "Initialize", missing},
      {{}, std::nullopt, missing},
      {{"2025-11-25"}, "tools/list", ""},
      {{"2025-11-25"}, std::nullopt, ""},
      {{""}, "tools/list", missing},
      {{"2025-06-18"}, "initialize", missing},
      {{"2025-11-25 "}, "tools/list", missing},
      {{"2025-11-25", "2025-11-25"}, "tools/list", invalid},
      {{"2025-11-25\x7f"}, "tools/list", invalid},
  };
  // The id of this document has to come back in each refusal, which is why the expected texts hold
  // "id":1.
  const json document{{"jsonrpc", "2.0"}, {"id", 1}};
  for (const Case& c : cases) {
    Fields fields;
    // One field per value: an empty list sends no header, a list of two sends the header twice.
    for (const std::string& v : c.values) fields.emplace_back("mcp-protocol-version", v);
    std::optional<std::string_view> method;
    // The view points into the string of the table row, which outlives the call. No method at all
    // stays nullopt and gets no exemption.
    if (c.method) method = *c.method;
    auto refused = check_mcp_protocol_version(headers_of(fields), document, method);
    EXPECT_EQ(refused ? summary(*refused) : "", c.expected) << c.method.value_or("<none>");
    if (refused) {
      EXPECT_EQ(refused->content_type, "application/json");
      // Matches the endpoint's table, where refusals with 400 come without this header.
      EXPECT_FALSE(refused->headers.find("tarnwick-version"));
    }
  }
}

// The id is copied whatever its type, even types that JSON-RPC does not allow. A missing id
// becomes null, and so does anything that is not an object: the id inside a batch array is not
// looked for. Objects come out with sorted keys, so {"z":1,"a":2} is echoed as {"a":2,"z":1}.
TEST(McpRefusalBody, EchoesTheIdOfAnyKind) {
  struct Case {
    json document;
    std::string id;
  } cases[] = {
      {json{{"id", "a"}}, R"("a")"},
      {json{{"id", 7}}, "7"},
      {json{{"id", 1.5}}, "1.5"},
      {json{{"id", true}}, "true"},
      {json{{"id", json::array({1, 2})}}, "[1,2]"},
      {json{{"id", json{{"z", 1}, {"a", 2}}}}, R"({"a":2,"z":1})"},
      {json{{"id", nullptr}}, "null"},
      {json{{"method", "ping"}}, "null"},
      {json::array({json{{"id", 3}}}), "null"},
      {json("text"), "null"},
  };
  for (const Case& c : cases) {
    Rejection r = jsonrpc_error_body(c.document, -32600, "JSON-RPC responses are not accepted");
    EXPECT_EQ(r.status, 400u);
    // The id is spliced in as JSON text, so the quotes of a string id belong to the table's value.
    EXPECT_EQ(r.body, R"({"error":{"code":-32600,"message":"JSON-RPC responses are not accepted"},"id":)" + c.id +
                          R"(,"jsonrpc":"2.0"})")
        << c.document.dump();
  }
}

// A response needs all of these at once: an object, jsonrpc exactly "2.0", an id (null counts), a
// result or an error, and no method. Whatever falls short is left to the dispatcher, which reports
// the missing field with status 200.
TEST(McpClientResponse, OnlyResponseObjectsAreRefused) {
  struct Case {
    const char* text;
    bool response;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", true},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":1}})", true},
      {R"({"id":7,"result":{}})", false},
      {R"({"jsonrpc":"2.1","id":7,"result":{}})", false},
      {R"({"jsonrpc":"2.0","result":{}})", false},
      {R"({"jsonrpc":"2.0","id":7})", false},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","result":{}})", false},
      {R"([{"jsonrpc":"2.0","id":7,"result":{}}])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_jsonrpc_response(json::parse(c.text)), c.response) << c.text;
}

TEST(McpActivityTarget, NamesThePoolOfPoolOperations) {
  struct Case {
    const char* text;
    // The pool comes first, then the operation: the tool's name for a tool call, the method's name
    // for a resource. An empty pool name is still a target, but a pool that is not a string, a URI
    // with a further segment or tarnwick_pool_create gives none.
    std::optional<std::pair<std::string, std::string>> target;
  } cases[] = {
      {R"({"method":"tools/call","params":{"name":"tarnwick_feed","arguments":{"pool":"a"}}})",
       std::pair{"a", "tarnwick_feed"}},
      {R"({"method":"tools/call","params":{"name":"tarnwick_wait","arguments":{"pool":"b"}}})",
       std::pair{"b", "tarnwick_wait"}},
      {R"({"method":"tools/call","params":{"name":"tarnwick_pool_delete","arguments":{"pool":""}}})",
       std::pair{"", "tarnwick_pool_delete"}},
      {R"({"method":"resources/read","params":{"uri":"tarnwick:///pools/a"}})", std::pair{"a", "resources/read"}},
      {R"({"method":"resources/read","params":{"uri":"tarnwick:///pools/"}})", std::pair{"", "resources/read"}},
      {R"({"method":"resources/read","params":{"uri":"tarnwick:///pools"}})", std::nullopt},
      {R"({"method":"resources/read","params":{"uri":"tarnwick:///pools/a/b"}})", std::nullopt},
      {R"({"method":"tools/call","params":{"name":"tarnwick_pool_create","arguments":{"pool":"a"}}})", std::nullopt},
      {R"({"method":"tools/call","params":{"name":"tarnwick_feed","arguments":{"pool":5}}})", std::nullopt},
      {R"({"method":"tools/call","params":{"name":"tarnwick_feed"}})", std::nullopt},
      {R"({"method":"tools/list"})", std::nullopt},
      {R"({"params":{"name":"tarnwick_feed","arguments":{"pool":"a"}}})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto target = mcp_request_pool_target(json::parse(c.text));
    // Turned into an optional pair so that one comparison covers both the fields and the case of
    // no target.
    std::optional<std::pair<std::string, std::string>> got;
    if (target) got = std::pair{target->pool, target->operation};
    EXPECT_EQ(got, c.target) << c.text;
  }
}

// An authorization server that knows one token.
class OneTokenServer final : public OAuthBearerState {
 public:
  explicit OneTokenServer(api::AccessGrant grant) : grant_(std::move(grant)) {}
  std::optional<api::AccessGrant> find_bearer_grant(std::string_view token) const override {
    // The match is exact, so a token that reaches this point with a blank or control byte left on
    // it finds nothing.
    if (token == "good-token") return grant_;
    return std::nullopt;
  }
  Rejection bearer_challenge() const override {
    Rejection r{401, "application/json", R"({"error":"invalid_token"})", {}};
    // The guard test looks for this header to see that the challenge is passed on with its headers
    // and not rebuilt from the status.
    r.headers.set("www-authenticate", "Bearer resource_metadata=\"https://pools.example\"");
    return r;
  }

 private:
  api::AccessGrant grant_;
};

// The first field alone decides: a good token in the second one does not help, and a bad one there
// does no harm. The prefix is "Bearer" in this exact case with one space, and nothing is trimmed
// from what follows.
TEST(McpBearer, TheTokenOfTheFirstAuthorizationField) {
  auto key = testing::issue_memory_key();
  OneTokenServer server(key.grant);
  struct Case {
    Fields fields;
    bool granted;
  } cases[] = {
      {{{"authorization", "Bearer good-token"}}, true},
      {{{"authorization", "Bearer good-token"}, {"authorization", "Bearer other"}}, true},
      {{{"authorization", "Bearer other"}, {"authorization", "Bearer good-token"}}, false},
      {{{"authorization", "bearer good-token"}}, false},
      {{{"authorization", "Bearer  good-token"}}, false},
      {{{"authorization", "Bearer good-token "}}, false},
      {{{"authorization", "Bearer good-token\x01"}}, false},
      {{{"authorization", "Bearer "}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    auto grant = check_oauth_bearer(server, headers_of(c.fields));
    // The row without fields needs its own label, because front() of an empty vector is undefined.
    EXPECT_EQ(grant.has_value(), c.granted) << (c.fields.empty() ? "<none>" : c.fields.front().second);
    if (grant) {
      // Having some grant is not enough; it must be the one the server holds for this token.
      EXPECT_TRUE(grant->same_grant(key.grant));
    }
  }
}

TEST(McpBearer, TheHttpsGuardDemandsATokenAtPostMcpOnlyWithAnAuthorizationServer) {
  auto key = testing::issue_memory_key();
  HttpState state = state_of(false, nullptr);
  auto request = [](std::string method, std::string path, Fields fields) {
    Request r;
    r.method = r.own(method);
    r.path = r.own(path);
    r.headers = headers_of(fields);
    return r;
  };
  // No authorization server: the handler decides.
  EXPECT_FALSE(check_remote_request(request("POST", "/mcp", {}), state));

  // From here on the same state has an authorization server, and the guard asks it about each POST
  // to /mcp.
  state.oauth = std::make_shared<OneTokenServer>(key.grant);
  auto refused = check_remote_request(request("POST", "/mcp", {{"authorization", "Bearer wrong"}}), state);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reply.status, 401u);
  // This is the body of bearer_challenge(), so the refusal is worded by the authorization server
  // and not by the guard.
  EXPECT_EQ(refused->reply.body, R"({"error":"invalid_token"})");
  EXPECT_TRUE(refused->reply.headers.find("www-authenticate"));
  EXPECT_FALSE(check_remote_request(request("POST", "/mcp", {{"authorization", "Bearer good-token"}}), state));
  EXPECT_FALSE(check_remote_request(request("GET", "/mcp", {}), state));
  // The demand is tied to the exact method and path; GET, or a slash at the end, is let through.
  // Passing the guard does not mean being served: the endpoint answers GET with 405.
  EXPECT_FALSE(check_remote_request(request("POST", "/mcp/", {}), state));
}

class ServedGuards : public ::testing::Test {
 protected:
  // Each context gets a limiter of its own with one permit, so two contexts in a test do not
  // compete. No grant stands for a caller on the loopback listener.
  mcp::McpContext context(std::optional<api::AccessGrant> grant) {
    return new_served_mcp_context(LocalClient(dir.path()), tail_permit_limiter(PermitPool(1)), std::move(grant),
                                  nullptr);
  }
  std::string call(const mcp::McpContext& c, const std::string& tool, const json& arguments) {
    auto result = call_tool_guarded(c, tool, arguments);
    // Tool failures are results too and come back as encoded JSON. The prefix marks errors of the
    // protocol, so that the two cannot be mixed up.
    return result ? mcp::encode_tool_call_result(*result).text : "error " + result.error().message;
  }

  testing::TempDir dir;
  // The fixture is built anew for each test, so a key revoked in one test is still good in the
  // next.
  testing::IssuedKey key = testing::issue_memory_key();
};

TEST_F(ServedGuards, ARevokedKeyRunsNothing) {
  const json feed{{"pool", "a"}, {"create", true}, {"data", {{"x", 1}}}};
  const std::string revoked =
      R"({"content":[{"text":"access key was revoked","type":"text"}],"isError":true,)"
      R"("structuredContent":{"error_kind":"Permission","tool":"tarnwick_feed"}})";
  // The grant was given out before this call and is used after it unchanged, so the refusals below
  // show that the guards ask for the present state of the key.
  ASSERT_TRUE(key.store->revoke_access_key(key.id));
  auto with_key = context(key.grant);
  EXPECT_EQ(call(with_key, "tarnwick_feed", feed), revoked);
  // The feed asks for the pool to be created, so an existing pool "a" would prove that the tool
  // ran before it was refused.
  EXPECT_FALSE(LocalClient(dir.path()).open_pool(PoolTarget::name("a"))) << "the feed ran";
  for (auto outcome : {list_resources_guarded(with_key), read_resource_guarded(with_key, "tarnwick:///pools/a")}) {
    ASSERT_FALSE(outcome);
    // Resources have no tool result to put the refusal in, so it comes as a JSON-RPC error here,
    // unlike the feed's isError.
    EXPECT_EQ(outcome.error(), mcp::jsonrpc_error(mcp::kInvalidRequest, "access key was revoked"));
  }
  // The same calls without a grant (the loopback listener) run.
  auto local = context(std::nullopt);
  // This feed also creates pool "a", which the resource read two lines below needs, so the order
  // matters.
  EXPECT_NE(call(local, "tarnwick_feed", feed).find("Appended message 1"), std::string::npos);
  EXPECT_TRUE(list_resources_guarded(local));
  EXPECT_TRUE(read_resource_guarded(local, "tarnwick:///pools/a"));
}

TEST_F(ServedGuards, AWaitEndsWhenItsKeyIsRevoked) {
  ASSERT_TRUE(LocalClient(dir.path()).create_pool(PoolTarget::name("a"), CreateOptions{1 << 20, {}}));
  auto with_key = context(key.grant);
  std::string outcome;
  // `outcome` is written by this thread and read only after join(), so it needs no lock.
  std::thread waiter([&] { outcome = call(with_key, "tarnwick_wait", {{"pool", "a"}, {"timeout_ms", 60000}}); });
  // Nothing makes the revocation wait for the tool to begin. It may come before the wait or in the
  // middle of it, and both must end in the same Permission error, long before the 60 seconds are
  // over.
  ASSERT_TRUE(key.store->revoke_access_key(key.id));
  waiter.join();
  EXPECT_NE(outcome.find(R"("error_kind":"Permission","tool":"tarnwick_wait")"), std::string::npos) << outcome;
}

TEST(ServedLimits, TailPermitsAndTheClientLink) {
  PermitPool pool(1);
  auto limiter = tail_permit_limiter(pool);
  // The permit is held for as long as this handle lives. With one permit in the pool a second
  // attempt fails at once and does not block; reset() gives the permit back, as the pool's count
  // shows.
  auto held = limiter->try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(limiter->try_acquire());
  EXPECT_EQ(pool.available(), 0u);
  held.reset();
  EXPECT_EQ(pool.available(), 1u);

  auto client = std::make_shared<ClientGone>();
  auto link = http_client_link(client);
  // True means that the whole pause, here one millisecond, went by with the client still there.
  EXPECT_TRUE(link->pause(1'000'000));
  // set() may run before or during the pause below; either way the pause must return false.
  std::thread leaving([&] { client->set(); });
  const std::uint64_t start = platform::monotonic_now_ns();
  EXPECT_FALSE(link->pause(60'000'000'000ULL));
  // Half of the 60 seconds asked for: enough room for a slow machine, yet out of reach for a pause
  // that ran its full length.
  EXPECT_LT(platform::monotonic_now_ns() - start, 30'000'000'000ULL);
  leaving.join();
}

}  // namespace
}  // namespace tarnwick::serve
