/*
 * Checks the guard in front of a remotely reachable server: which requests check_remote_request
 * turns away, with what status, and how it marks the connection. The fixture builds a server state
 * with one access key and one browser session made from that key, both stored in memory. Requests
 * then carry the key's secret, the session cookie, both or neither, along with varying Host and
 * Origin fields. The last test calls authorize_request directly to show that a session ends on
 * sign-out and when its key is revoked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access_store/key_store.hpp"
#include "browser_sessions/session_store.hpp"
#include "secure_serve/server_identity.hpp"
#include "serve/authorize.hpp"
#include "serve/http_router.hpp"
#include "serve/remote_guard.hpp"
#include "serve_routing/routing_state.hpp"
#include "support/memory_key_file.hpp"

namespace tarnwick::serve {
using core::Result;
using core::Status;

namespace {

using access_store::AccessKeyStore;
using browser_sessions::SessionFile;
using browser_sessions::SessionMap;

using testing::MemoryKeyFile;

// Stands in for the session store's file: read gives back a copy of what was last written, or an
// empty map, and neither operation fails. Nothing outlives the object.
class MemorySessionFile final : public SessionFile {
 public:
  Result<SessionMap> read() override { return sessions_; }
  Status write(const SessionMap& sessions) override {
    sessions_ = sessions;
    return {};
  }

 private:
  SessionMap sessions_;
};

constexpr const char* kHost = "pools.example:8443";
constexpr const char* kOrigin = "https://pools.example:8443";
// Marks a refusal by the origin check, which answers 403; refusals by authorisation answer 401
// with other messages.
constexpr const char* kUntrustedRemote = "untrusted browser request origin";

using Fields = std::vector<std::pair<std::string, std::string>>;

// Gives every test its own key store, session store and server state, so revoking a key or
// deleting a session in one test can't affect another.
class RemoteGuardTest : public ::testing::Test {
 protected:
  // The order matters: the key must exist before its id can be read, and the id before a session
  // can be made for it. A failed ASSERT here keeps the test body from running with a null state.
  void SetUp() override {
    auto opened = AccessKeyStore::open(std::string(64, 'a'), {}, std::make_unique<MemoryKeyFile>());
    ASSERT_TRUE(opened);
    auto secure = std::make_shared<secure_serve::SecureServerState>();
    secure->access_keys = std::move(*opened);
    // The reference stays valid after secure is moved below, because the move passes on the
    // pointer and leaves the store where it is.
    AccessKeyStore& keys = *secure->access_keys;
    const std::string key = keys.create_access_key("laptop").value();
    // The bearer secret is the part of the key text after its last dot; the tests send only this
    // part in the Authorization field.
    secret = key.substr(key.rfind('.') + 1);
    // Authenticating with the full key text is how the id is learned, since creating the key
    // returns only the text.
    key_id = keys.authenticate_access_key(key).value().id;
    // The session store gets a pointer to the key store that shares ownership of the whole secure
    // state. Both the sessions and the server state thus see one key store, so a revoked key is
    // noticed in both, and it lives as long as either needs it.
    auto sessions = std::make_shared<BrowserSessionStore>(
        std::shared_ptr<AccessKeyStore>(secure, secure->access_keys.get()), std::make_unique<MemorySessionFile>(),
        SessionMap{});
    token = sessions->create_browser_session(key_id).value();
    // secure is moved only now, after the session store has taken its own share of it.
    state = std::make_unique<HttpState>(state_of(false, std::move(secure), std::move(sessions)));
  }

  // Builds a request from plain strings. Fields are added in order and may repeat, which the rows
  // with two Host or two Origin fields rely on. Method, path and authority are locals that end
  // with this call, so they go through request.own before being set.
  static Request request_of(std::string method, std::string path, const Fields& fields,
                            std::optional<std::string> authority = std::nullopt) {
    Request request;
    request.method = request.own(method);
    request.path = request.own(path);
    if (authority) request.authority = request.own(*authority);
    for (const auto& [name, value] : fields) request.headers.add(name, value);
    return request;
  }

  std::string cookie() const { return "tarnwick_session=" + token; }

  // Sent as the bearer token; a string of 64 zeros serves as the wrong one.
  std::string secret;
  std::string key_id;
  // The session's cookie value, made for key_id in SetUp.
  std::string token;
  std::unique_ptr<HttpState> state;
};

// One row per decision, in the order the guard takes them: first the origin, then the credential.
// A row's message goes into an exact JSON body, so both the reason and the reply format are
// checked.
TEST_F(RemoteGuardTest, DecisionTable) {
  // A session cookie that matches nothing in the store, which holds just the session made in
  // SetUp.
  const std::string ended = "tarnwick_session=" + std::string(64, 'e');
  struct Case {
    std::string method;
    std::string path;
    Fields fields;
    unsigned status;  // 0: passes
    std::string message;
  };
  // The origin matters only where a cookie could act for the browser: POST /nowhere with a foreign
  // origin is refused with the cookie and passes without it. A repeated Host or Origin is refused
  // even when both copies agree. Protected paths match by whole segment, so /v0/pools/ needs a
  // credential and /v0/poolsx does not. An empty Authorization field still counts as one, and so
  // the valid cookie beside it is not used.
  const std::vector<Case> cases = {
      // Sign-in and sign-out always need this server's origin; GET never.
      {"POST", "/v0/browser/session", {{"host", kHost}}, 403, kUntrustedRemote},
      {"POST", "/v0/browser/session", {{"host", kHost}, {"origin", kOrigin}}, 0, ""},
      {"POST", "/v0/browser/session", {{"host", kHost}, {"origin", "https://POOLS.example:8443"}}, 0, ""},
      {"POST", "/v0/browser/session", {{"host", kHost}, {"origin", "http://pools.example:8443"}}, 403, kUntrustedRemote},
      {"POST", "/v0/browser/session", {{"host", kHost}, {"origin", "https://pools.example"}}, 403, kUntrustedRemote},
      {"POST", "/v0/browser/session", {{"host", kHost}, {"origin", "null"}}, 403, kUntrustedRemote},
      {"POST", "/v0/browser/session", {{"host", kHost}, {"origin", kOrigin}, {"origin", kOrigin}}, 403, kUntrustedRemote},
      {"POST", "/v0/browser/session", {{"host", kHost}, {"host", kHost}, {"origin", kOrigin}}, 403, kUntrustedRemote},
      {"POST", "/v0/browser/session", {{"host", kHost}, {"authorization", "Bearer " + secret}}, 403, kUntrustedRemote},
      {"DELETE", "/v0/browser/session", {{"host", kHost}, {"origin", "https://evil.example"}}, 403, kUntrustedRemote},
      {"HEAD", "/v0/browser/session", {{"host", kHost}}, 403, kUntrustedRemote},
      {"GET", "/v0/browser/session", {{"host", kHost}}, 0, ""},
      {"GET", "/v0/browser/session", {{"host", kHost}, {"cookie", cookie()}, {"origin", "https://evil.example"}}, 0, ""},
      // A change that the cookie alone would authorise, on any path.
      {"DELETE", "/v0/pools/x", {{"host", kHost}, {"cookie", cookie()}, {"origin", "https://evil.example"}}, 403,
       kUntrustedRemote},
      {"DELETE", "/v0/pools/x", {{"host", kHost}, {"cookie", cookie()}}, 403, kUntrustedRemote},
      {"DELETE", "/v0/pools/x", {{"host", kHost}, {"cookie", cookie()}, {"origin", kOrigin}}, 0, ""},
      {"POST", "/nowhere", {{"host", kHost}, {"cookie", cookie()}, {"origin", "https://evil.example"}}, 403, kUntrustedRemote},
      {"POST", "/nowhere", {{"host", kHost}, {"origin", "https://evil.example"}}, 0, ""},
      // With any Authorization field the bearer key decides instead.
      {"DELETE",
       "/v0/pools/x",
       {{"host", kHost}, {"cookie", cookie()}, {"origin", "https://evil.example"}, {"authorization", "Bearer " + secret}},
       0,
       ""},
      {"DELETE",
       "/v0/pools/x",
       {{"host", kHost}, {"cookie", cookie()}, {"origin", "https://evil.example"}, {"authorization", ""}},
       401,
       "invalid access key"},
      // The origin check comes first even when authorisation would fail too.
      {"POST", "/v0/pools", {{"host", kHost}, {"cookie", ended}}, 403, kUntrustedRemote},
      // Pool data is authorised at the door.
      {"GET", "/v0/pools", {{"host", kHost}}, 401, "missing access key"},
      {"GET", "/v0/pools", {{"host", kHost}, {"authorization", "Bearer " + secret}}, 0, ""},
      {"GET", "/v0/pools", {{"host", kHost}, {"authorization", "Bearer " + std::string(64, '0')}}, 401,
       "invalid access key"},
      {"GET", "/v0/pools", {{"host", kHost}, {"cookie", cookie()}}, 0, ""},
      {"GET", "/v0/pools", {{"host", kHost}, {"cookie", ended}}, 401, "browser session ended"},
      {"GET", "/v0/pools/", {{"host", kHost}}, 401, "missing access key"},
      {"GET", "/v0/pools/a/tail", {{"host", kHost}}, 401, "missing access key"},
      {"GET", "/v0/ui/pools", {{"host", kHost}}, 401, "missing access key"},
      {"GET", "/v0/ui/pools/a/events", {{"host", kHost}}, 401, "missing access key"},
      {"POST", "/v0/pools/a/append", {{"host", kHost}}, 401, "missing access key"},
      // Other paths pass; their handlers decide.
      {"GET", "/v0/poolsx", {{"host", kHost}}, 0, ""},
      {"GET", "/v0/ui/poolsx", {{"host", kHost}}, 0, ""},
      {"GET", "/v0/ui/activity", {{"host", kHost}}, 0, ""},
      {"GET", "/healthz", {{"host", kHost}}, 0, ""},
      {"GET", "/", {{"host", kHost}}, 0, ""},
      // Without OAuth state POST /mcp passes without any token.
      {"POST", "/mcp", {{"host", kHost}}, 0, ""},
  };
  for (const Case& c : cases) {
    // Names the row by method, path and fields, since many rows share the first two.
    const std::string what = c.method + " " + c.path + " " + ::testing::PrintToString(c.fields);
    auto refusal = check_remote_request(request_of(c.method, c.path, c.fields), *state);
    if (c.status == 0) {
      EXPECT_FALSE(refusal) << what << " refused with " << (refusal ? refusal->reply.body : "");
      continue;
    }
    ASSERT_TRUE(refusal) << what;
    EXPECT_EQ(refusal->reply.status, c.status) << what;
    // The kind is Permission for 401 as well as 403, so a client has to look at the status to tell
    // them apart.
    EXPECT_EQ(refusal->reply.body, "{\"error\":{\"kind\":\"Permission\",\"message\":\"" + c.message + "\"}}") << what;
    EXPECT_EQ(refusal->reply.headers.find("tarnwick-version"), "0") << what;
    EXPECT_EQ(refusal->drain.max_bytes, 65536u) << what;
    EXPECT_EQ(refusal->drain.max_time, std::chrono::seconds(1)) << what;
  }
}

// A credential that passes makes the connection a user, never closed to
// make room; a request without one, or with one refused at the door, leaves
// it keyless and replaceable at once; a credential the door leaves to its
// handler leaves it to the handler (and to the grace after the accept).
TEST_F(RemoteGuardTest, OnlyACredentialThatPassesMakesTheConnectionAUser) {
  struct Case {
    std::string path;
    Fields fields;
    bool user;
    bool replaceable;
  };
  // The /healthz row differs from the others in being neither: its credential is not judged at the
  // door, so the connection is not yet a user but is not given up either.
  const std::vector<Case> cases = {
      {"/v0/pools", {{"authorization", "Bearer " + secret}}, true, false},
      {"/v0/ui/pools/stream", {{"cookie", cookie()}}, true, false},
      {"/v0/pools", {{"authorization", "Bearer " + std::string(64, '0')}}, false, true},
      {"/v0/pools", {}, false, true},
      {"/healthz", {{"authorization", "Bearer " + secret}}, false, false},
      {"/ui", {}, false, true},
  };
  // Taken once and used for both the deadline and the question, so the answer can't depend on how
  // long the loop runs.
  const auto now = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    Request request = request_of("GET", c.path, c.fields);
    // The time given lies an hour after now. A row that is replaceable at now therefore became so
    // through the guard, not because its time ran out.
    request.connection.standing =
        std::make_shared<ConnectionStanding>(asio::ip::make_address("127.0.0.1"), now + std::chrono::hours(1));
    // The decision itself is covered by the table above; here only the mark left on the standing
    // is of interest.
    check_remote_request(request, *state);
    const std::string what = c.path + " " + ::testing::PrintToString(c.fields);
    EXPECT_EQ(request.connection.standing->user(), c.user) << what;
    EXPECT_EQ(request.connection.standing->replaceable(now), c.replaceable) << what;
  }
}

TEST_F(RemoteGuardTest, Http2AuthorityStandsInForTheHost) {
  // Returns true when the request is refused. It uses a POST to the session path, where an origin
  // is required even without a cookie.
  const auto decide = [&](const Fields& fields, const char* authority) {
    return check_remote_request(request_of("POST", "/v0/browser/session", fields, authority), *state).has_value();
  };
  EXPECT_FALSE(decide({{"origin", kOrigin}}, kHost));
  EXPECT_TRUE(decide({{"origin", "https://evil.example"}}, kHost));
  // A Host that contradicts the authority is not believed.
  EXPECT_TRUE(decide({{"host", "evil.example"}, {"origin", "https://evil.example"}}, kHost));
}

TEST_F(RemoteGuardTest, SessionsResolveThroughTheStoreAndEndWithTheirKey) {
  RequestHeaders headers;
  headers.add("cookie", cookie());
  auto grant = authorize_request(headers, *state);
  // Two layers: the outer result fails for a bad credential, and the inner optional must hold a
  // grant before it is used below.
  ASSERT_TRUE(grant && grant->has_value());
  // The session leads to the same grant as the key it was made from, rather than to a separate
  // one.
  EXPECT_TRUE((*grant)->same_grant(state->secure->access_keys->find_access_key_by_id(key_id).value()));

  // Signing out ends it; so does revoking the key of another session.
  ASSERT_TRUE(state->browser_sessions->delete_browser_session(token));
  auto ended = authorize_request(headers, *state);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "browser session ended");

  // Signing out ended one session and left the key alone, so the same key can start another.
  const std::string second = state->browser_sessions->create_browser_session(key_id).value();
  RequestHeaders again;
  // The session cookie is found among others, not only when it is the sole one in the field.
  again.add("cookie", "other=1; tarnwick_session=" + second);
  ASSERT_TRUE(authorize_request(again, *state));
  ASSERT_TRUE(state->secure->access_keys->revoke_access_key(key_id));
  // The grant obtained through the first session, before the revocation, reports it too, so code
  // that kept a grant can notice.
  EXPECT_TRUE((*grant)->revoked());
  auto revoked = authorize_request(again, *state);
  ASSERT_FALSE(revoked);
  // The client sees the same message whether the session was deleted or its key was revoked.
  EXPECT_EQ(revoked.error().message(), "browser session ended");
}

}  // namespace
}  // namespace tarnwick::serve
