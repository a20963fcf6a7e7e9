// The OAuth authorization server of the real HTTPS listener, driven with
// curl: discovery, registration, the approval page and its post, the token
// endpoint, revocation, the request limiter and the bearer check of /mcp.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
using core::sha256_hex;

namespace {

using nlohmann::json;

// This serves both as the shared address given to the server and as the Origin that approve()
// sends, and the approval test refuses the same text with a slash added. Keep it without a
// trailing slash, since paths are appended to it directly.
const std::string kIssuer = "https://127.0.0.1:9743";
const std::string kResource = kIssuer + "/mcp";
// The redirect address carries a query of its own, so the server has to append its parameters with
// "&" instead of starting a second query. The approval and denial tests both check that "keep=1"
// survives in front.
const std::string kRedirect = "http://127.0.0.1:4711/callback?keep=1";
// authorize_query() sends kChallenge and exchange() sends kVerifier. An exchange succeeds when the
// challenge is the S256 digest of the verifier, so the two constants must change together.
const std::string kVerifier = "dBjftJeZ4CVP-mJ0kcHB8b6R_JqgJ2dSItqQFr7Hxdo";
const std::string kChallenge = "H9RVtNKgjg-wO0EdzNc37SdJ_zRCYau5pXrcNfqjEMs";
const std::string kForm = "Content-Type: application/x-www-form-urlencoded";

// The first header field of that name (any case) in `curl -i` output.
std::optional<std::string> header_of(const std::string& out, const std::string& name) {
  // The blank line bounds the search, so text in the body is not taken for a header. The first
  // CRLF ends the status line, and each pass reads the line after `at`. After the last field `at`
  // equals `end` and the loop stops.
  const std::size_t end = out.find("\r\n\r\n");
  std::size_t at = out.find("\r\n");
  while (at != std::string::npos && at < end) {
    const std::size_t next = out.find("\r\n", at + 2);
    const std::string line = out.substr(at + 2, next - at - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string field = line.substr(0, colon);
      // Lowering covers the field name from the reply but not `name`, so callers must ask in lower
      // case, such as "set-cookie".
      for (char& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The value starts after the colon and one blank: for "Location: x" the colon is at 8 and
      // the value at 10.
      if (field == name) return line.substr(colon + 2);
    }
    at = next;
  }
  return std::nullopt;
}

// Percent-encodes every byte outside the unreserved set, so a value can stand in a query or a form
// body: "a b\n" becomes "a%20b%0A". Iterating as unsigned char keeps isalnum defined for bytes
// above 127 and limits %02X to two digits.
std::string encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Holds the percent sign, two hex digits and the terminating null.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The value of query parameter `name` in a URL, still encoded.
std::string query_param(const std::string& url, const std::string& name) {
  const std::size_t q = url.find('?');
  std::string rest = q == std::string::npos ? "" : url.substr(q + 1);
  std::size_t at = 0;
  // Walks the pairs between "&" signs. For "keep=1&code=ab" the first pair ends at 6, the next
  // starts at 7 and yields "ab" for "code". When no "&" is left, `at` becomes size + 1, which ends
  // the loop.
  while (at <= rest.size()) {
    std::size_t amp = rest.find('&', at);
    if (amp == std::string::npos) amp = rest.size();
    const std::string pair = rest.substr(at, amp - at);
    // Including the "=" keeps a name from matching a longer one that starts with it. A parameter
    // that is absent gives an empty string, the same as one without a value.
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    at = amp + 1;
  }
  return "";
}

// The two halves an approval needs: the id comes from the form's hidden field and the secret from
// the cookie set with the same page. approve() sends both back, and a mismatch is refused.
struct Pending {
  std::string request_id;
  std::string cookie_secret;
};

// Both strings stay empty when the reply is a JSON error object, so a failed exchange shows up in
// the next status check that uses them.
struct Tokens {
  std::string access;
  std::string refresh;
};

class OAuthServe : public ::testing::Test {
 protected:
  // The state is set up by a first server that is started and stopped again, and the inner scope
  // destroys it. The owner's key is issued while no server runs, and the second server, used by
  // the test, starts after that on the same environment.
  void SetUp() override {
    {
      Server first(env, loopback_serve_options({kIssuer}));
      ASSERT_TRUE(first.ready());
      ASSERT_EQ(first.stop().code, 0);
    }
    key = env.issue_access_key("owner");
    server = std::make_unique<Server>(env, loopback_serve_options({kIssuer}));
    ASSERT_TRUE(server->ready());
  }
  void TearDown() override {
    // gtest calls TearDown even after a fatal failure in SetUp, when the second server may not
    // have been made yet. Otherwise each test also requires the server to stop with exit code 0.
    if (server) {
      EXPECT_EQ(server->stop().code, 0);
    }
  }

  Outcome https(std::vector<std::string> args) {
    // The -i option puts the status line and headers in front of the body, which header_of()
    // relies on. The --cacert option makes curl verify the listener's certificate instead of
    // skipping the check.
    std::vector<std::string> all{"-i", "--cacert", server->cacert()};
    all.insert(all.end(), args.begin(), args.end());
    return curl(all);
  }
  Outcome get(const std::string& path) { return https({server->https_url(path)}); }
  Outcome post(const std::string& path, const std::string& body, std::vector<std::string> headers) {
    // --data-binary sends the body without stripping line breaks. curl adds a form content type of
    // its own when no header names one, so tests about the type must pass it explicitly.
    std::vector<std::string> args{"-X", "POST", "--data-binary", body};
    for (const std::string& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    args.push_back(server->https_url(path));
    return https(args);
  }
  // Takes raw text instead of a json value so that tests can send broken or oddly shaped bodies.
  Outcome register_body(const std::string& body) {
    return post("/oauth/register", body, {"Content-Type: application/json"});
  }
  std::string register_client(const std::string& name = "Test client") {
    Outcome r = register_body(json{{"redirect_uris", {kRedirect}}, {"client_name", name}}.dump());
    EXPECT_EQ(status_of(r.out), 201) << r.out;
    return json::parse(body_of(r.out), nullptr, false).value("client_id", "");
  }
  // `client_id` and `state` go in as they are, so they must need no encoding. The state comes
  // last, which lets the refusal test append further parameters to the result.
  std::string authorize_query(const std::string& client_id, const std::string& state = "xyz") {
    return "/oauth/authorize?response_type=code&client_id=" + client_id + "&redirect_uri=" + encode(kRedirect) +
           "&code_challenge=" + kChallenge + "&code_challenge_method=S256&resource=" + encode(kResource) +
           "&state=" + state;
  }
  // Loads the approval page, which opens a new pending request each time, and cuts both secrets
  // out of the reply. Each is 64 characters long; the cookie's attributes after it are dropped.
  Pending authorize(const std::string& client_id) {
    Outcome r = get(authorize_query(client_id));
    EXPECT_EQ(status_of(r.out), 200) << r.out;
    Pending p;
    const std::string body = body_of(r.out);
    const std::string marker = "name=\"request\" value=\"";
    const std::size_t at = body.find(marker);
    if (at != std::string::npos) p.request_id = body.substr(at + marker.size(), 64);
    const std::string cookie = header_of(r.out, "set-cookie").value_or("");
    p.cookie_secret = cookie.substr(std::string("tarnwick_oauth=").size(), 64);
    return p;
  }
  // `fields` must begin with "&" because it is appended to the request id. An `origin` of nullopt
  // leaves the header out altogether, while `cookie` replaces the whole Cookie header. The default
  // cookie header puts a foreign cookie first, so the server has to pick its own out of several.
  Outcome approve(const Pending& p, const std::string& fields, std::optional<std::string> origin = kIssuer,
                  std::optional<std::string> cookie = std::nullopt) {
    std::vector<std::string> headers{kForm};
    if (origin) headers.push_back("Origin: " + *origin);
    headers.push_back("Cookie: " + cookie.value_or("other=1; tarnwick_oauth=" + p.cookie_secret));
    return post("/oauth/approve", "request=" + p.request_id + fields, headers);
  }
  // A code approved with the owner's key, from the approval redirect.
  std::string approved_code(const std::string& client_id) {
    // The blank and the line break around the key, sent as %20 and %0A, stand for a sloppy paste;
    // the approval must still succeed.
    Outcome r = approve(authorize(client_id), "&access_key=" + encode(" " + key + "\n") + "&decision=approve");
    EXPECT_EQ(status_of(r.out), 303) << r.out;
    return query_param(header_of(r.out, "location").value_or(""), "code");
  }
  Outcome token(const std::string& body) { return post("/oauth/token", body, {kForm}); }
  // Repeats the redirect address and resource of authorize_query(), so with the defaults a refusal
  // comes from the client id, the code or its state.
  Outcome exchange(const std::string& client_id, const std::string& code, const std::string& verifier = kVerifier) {
    return token("grant_type=authorization_code&client_id=" + client_id + "&code=" + code + "&redirect_uri=" +
                 encode(kRedirect) + "&code_verifier=" + verifier + "&resource=" + encode(kResource));
  }
  Outcome refresh(const std::string& client_id, const std::string& refresh_token) {
    return token("grant_type=refresh_token&client_id=" + client_id + "&refresh_token=" + refresh_token +
                 "&resource=" + encode(kResource));
  }
  static Tokens tokens_of(const Outcome& r) {
    json body = json::parse(body_of(r.out), nullptr, false);
    return Tokens{body.value("access_token", ""), body.value("refresh_token", "")};
  }
  // The request is a valid ping that the dispatcher answers with 200, which leaves the bearer as
  // the part that decides between 200 and 401.
  Outcome mcp(const std::string& bearer) {
    return post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                {"Content-Type: application/json", "MCP-Protocol-Version: 2025-11-25",
                 "Authorization: Bearer " + bearer});
  }

  // Members are destroyed in reverse order, so the environment, declared first, outlives the
  // server that was started on it.
  ServeEnv env;
  std::string key;
  std::unique_ptr<Server> server;
};

TEST_F(OAuthServe, DiscoveryDocumentsByteForByte) {
  // The documents are compared as text, which fixes the order of the keys and the absence of
  // blanks as well as the values.
  const std::string protected_doc = R"({"authorization_servers":["https://127.0.0.1:9743"],)"
                                    R"("bearer_methods_supported":["header"],"resource":"https://127.0.0.1:9743/mcp"})";
  // The document is served with and without the resource path as a suffix, and a query string does
  // not change the reply.
  for (const std::string path : {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource",
                                 "/.well-known/oauth-protected-resource?x=1"}) {
    Outcome r = get(path);
    EXPECT_EQ(status_of(r.out), 200) << r.out;
    EXPECT_EQ(body_of(r.out), protected_doc);
    // header_of() returns an optional, so a header that is missing fails this comparison just like
    // a wrong value.
    EXPECT_EQ(header_of(r.out, "content-type"), "application/json");
    EXPECT_FALSE(header_of(r.out, "tarnwick-version"));
    EXPECT_FALSE(header_of(r.out, "cache-control"));
  }
  Outcome as = get("/.well-known/oauth-authorization-server");
  EXPECT_EQ(status_of(as.out), 200);
  EXPECT_EQ(body_of(as.out),
            R"({"authorization_endpoint":"https://127.0.0.1:9743/oauth/authorize",)"
            R"("authorization_response_iss_parameter_supported":true,"code_challenge_methods_supported":["S256"],)"
            R"("grant_types_supported":["authorization_code","refresh_token"],"issuer":"https://127.0.0.1:9743",)"
            R"("registration_endpoint":"https://127.0.0.1:9743/oauth/register","response_types_supported":["code"],)"
            R"("revocation_endpoint":"https://127.0.0.1:9743/oauth/revoke",)"
            R"("token_endpoint":"https://127.0.0.1:9743/oauth/token","token_endpoint_auth_methods_supported":["none"]})");
  // The path is known but answers no POST, hence 405 and not 404.
  EXPECT_EQ(status_of(post("/.well-known/oauth-protected-resource", "", {}).out), 405);

  // The loopback listener serves none of the routes.
  for (const std::string path : {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-authorization-server",
                                 "/oauth/authorize"}) {
    EXPECT_EQ(status_of(curl({"-i", server->local_url(path)}).out), 404) << path;
  }
  // These routes are tried with POST and a form body, the method they answer on the shared
  // listener, so a 404 means the route is absent and not that the method is wrong.
  for (const std::string path : {"/oauth/register", "/oauth/approve", "/oauth/token", "/oauth/revoke"}) {
    EXPECT_EQ(status_of(curl({"-i", "-X", "POST", "-H", kForm, "--data-binary", "a=1", server->local_url(path)}).out),
              404)
        << path;
  }
}

// This test sends 30 registrations in all, 18 of them from the refused list. That equals the
// limiter's allowance for one clock minute, so a further request here could be answered 429 in
// place of the expected status.
TEST_F(OAuthServe, RegistrationRepliesAndRefusals) {
  // Accepted input that looks unusual: upper case scheme and host, a port, a query, a name with
  // leading blanks, a null auth method and an unknown field. The reply must return addresses and
  // name unchanged, without normalising them.
  Outcome ok = register_body(R"({"redirect_uris":["HTTP://LOCALHOST:8/cb","https://app.example/cb?q=1"],)"
                             R"("client_name":"  spaced","token_endpoint_auth_method":null,"scope":"x"})");
  ASSERT_EQ(status_of(ok.out), 201) << ok.out;
  json reply = json::parse(body_of(ok.out));
  // Four fields and no more: the unknown "scope" is ignored and not echoed.
  EXPECT_EQ(reply.size(), 4u);
  EXPECT_EQ(reply["client_name"], "  spaced");
  EXPECT_EQ(reply["redirect_uris"], json({"HTTP://LOCALHOST:8/cb", "https://app.example/cb?q=1"}));
  EXPECT_EQ(reply["token_endpoint_auth_method"], "none");
  EXPECT_EQ(reply["client_id"].get<std::string>().size(), 64u);
  EXPECT_EQ(header_of(ok.out, "content-type"), "application/json");
  EXPECT_EQ(json::parse(body_of(register_body(R"({"redirect_uris":["https://a.example/cb"]})").out))["client_name"],
            "MCP client");

  // Eight addresses are accepted and nine refused. They are all the same, so a repeated address is
  // no reason for refusal.
  const std::string nine = json(std::vector<std::string>(9, "https://a.example/cb")).dump();
  const std::string eight = json(std::vector<std::string>(8, "https://a.example/cb")).dump();
  EXPECT_EQ(status_of(register_body(R"({"redirect_uris":)" + eight + "}").out), 201);
  // These bodies are well-formed JSON with the right shape, so they fail on their values and get
  // 400. One bad address spoils a list with a good one, and the long address has 20 + 2030 = 2050
  // characters. The JSON escapes in the names decode to control characters. The first entry needs
  // the delimiter j because its text contains a parenthesis followed by a quote, which would end a
  // plain raw string.
  const std::vector<std::string> refused{
      R"j({"redirect_uris":["javascript:alert(1)"]})j",
      R"({"redirect_uris":["http://evil.example/cb"]})",
      R"({"redirect_uris":["http://10.0.0.1/cb"]})",
      R"({"redirect_uris":["http://localhost./cb"]})",
      R"({"redirect_uris":["http://[::ffff:127.0.0.1]/cb"]})",
      R"({"redirect_uris":["https://user@app.example/cb"]})",
      R"({"redirect_uris":["https://app.example/cb#"]})",
      R"({"redirect_uris":["com.example.app:/cb"]})",
      R"({"redirect_uris":["https://ok.example/cb","data:text/html,x"]})",
      R"({"redirect_uris":["https://app.example/)" + std::string(2030, 'a') + "\"]}",
      R"({"redirect_uris":[]})",
      R"({"redirect_uris":)" + nine + "}",
      R"({"redirect_uris":["https://a.example/cb"],"token_endpoint_auth_method":"NONE"})",
      R"({"redirect_uris":["https://a.example/cb"],"token_endpoint_auth_method":"client_secret_basic"})",
      R"({"redirect_uris":["https://a.example/cb"],"client_name":""})",
      R"({"redirect_uris":["https://a.example/cb"],"client_name":"a\tb"})",
      R"({"redirect_uris":["https://a.example/cb"],"client_name":"a\u0085b"})",
      R"({"redirect_uris":["https://a.example/cb"],"client_name":")" + std::string(129, 'n') + "\"}",
  };
  for (const std::string& body : refused) {
    Outcome r = register_body(body);
    EXPECT_EQ(status_of(r.out), 400) << body << "\n" << r.out;
    EXPECT_EQ(body_of(r.out), R"({"error":"invalid_client_metadata"})") << body;
  }
  // The longest name accepted: 64 + 32 + 32 = 128 characters, one fewer than the 129 in the
  // refused list.
  EXPECT_EQ(status_of(register_body(R"({"redirect_uris":["https://a.example/cb"],"client_name":")" +
                                    std::string(64, 'x') + std::string(32, 'y') + std::string(32, 'z') + "\"}")
                          .out),
            201);

  // The body itself would be accepted, so the content type alone causes the 415.
  Outcome no_type = post("/oauth/register", R"({"redirect_uris":["https://a.example/cb"]})", {"Content-Type: text/plain"});
  EXPECT_EQ(status_of(no_type.out), 415);
  EXPECT_EQ(body_of(no_type.out), "Expected request with `Content-Type: application/json`");
  // From here on the shape is tested: readable JSON of the wrong shape gives 422 with a plain text
  // message, while JSON that breaks off gives 400.
  Outcome empty = register_body("{}");
  EXPECT_EQ(status_of(empty.out), 422);
  EXPECT_NE(body_of(empty.out).find("missing field `redirect_uris`"), std::string::npos) << empty.out;
  EXPECT_EQ(status_of(register_body(R"({"redirect_uris":"https://a.example/cb"})").out), 422);
  // An array is read as the fields in order, and all three must be there: two elements give 422,
  // three give 201, and a fourth gives 400.
  EXPECT_EQ(status_of(register_body(R"([["https://a.example/cb"],null])").out), 422);
  EXPECT_EQ(status_of(register_body(R"({"redirect_uris":[)").out), 400);
  EXPECT_EQ(status_of(register_body(R"([["https://a.example/cb"],null,null])").out), 201);
  // Reading stops after the first complete object, so the text behind it does not matter.
  EXPECT_EQ(status_of(register_body(R"({"redirect_uris":["https://a.example/cb"]} {"second": tail)").out), 201);
  EXPECT_EQ(status_of(register_body(R"([["https://a.example/cb"],null,null,4])").out), 400);
}

TEST_F(OAuthServe, ApprovalPageAndTheWholeRoadToMcp) {
  // The name holds all five characters that matter in HTML, so the page has to escape each one.
  const std::string client_id = register_client("<b>\"Tom's\" & co</b>");
  Outcome page = get(authorize_query(client_id));
  ASSERT_EQ(status_of(page.out), 200) << page.out;
  EXPECT_EQ(header_of(page.out, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(header_of(page.out, "content-security-policy"),
            "default-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_EQ(header_of(page.out, "cache-control"), "no-store");
  const std::string cookie = header_of(page.out, "set-cookie").value_or("");
  // The total length together with the fixed ending proves that the secret is 64 characters long.
  ASSERT_EQ(cookie.size(), std::string("tarnwick_oauth=").size() + 64 +
                               std::string("; Secure; HttpOnly; SameSite=Lax; Path=/oauth/approve; Max-Age=600").size())
      << cookie;
  EXPECT_TRUE(cookie.ends_with("; Secure; HttpOnly; SameSite=Lax; Path=/oauth/approve; Max-Age=600"));
  const std::string body = body_of(page.out);
  EXPECT_TRUE(body.starts_with("<!doctype html><html lang=\"en\"><meta charset=\"utf-8\">"));
  EXPECT_NE(body.find("<p><strong>&lt;b&gt;&quot;Tom&#39;s&quot; &amp; co&lt;/b&gt;</strong> requests access to the "
                      "pools at https://127.0.0.1:9743/mcp.</p>"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("<b>"), std::string::npos);
  EXPECT_TRUE(body.ends_with("formnovalidate>Cancel</button></form>"));

  // The approval.
  Pending pending;
  // The marker is 22 characters long and "tarnwick_oauth=" is 15. The values are cut from the page
  // checked above, since authorize() would open a different request.
  pending.request_id = body.substr(body.find("name=\"request\" value=\"") + 22, 64);
  pending.cookie_secret = cookie.substr(15, 64);
  // No decision field is sent: with a valid key its absence counts as approval.
  Outcome approved = approve(pending, "&access_key=" + encode("  " + key + "\r\n"));
  ASSERT_EQ(status_of(approved.out), 303) << approved.out;
  EXPECT_EQ(body_of(approved.out), "");
  // An empty value with Max-Age=0 makes the browser drop the cookie. Path must repeat that of the
  // page's cookie, or the old one would stay.
  EXPECT_EQ(header_of(approved.out, "set-cookie"),
            "tarnwick_oauth=; Secure; HttpOnly; SameSite=Lax; Path=/oauth/approve; Max-Age=0");
  EXPECT_EQ(header_of(approved.out, "cache-control"), "no-store");
  const std::string location = header_of(approved.out, "location").value_or("");
  const std::string code = query_param(location, "code");
  ASSERT_EQ(code.size(), 64u) << location;
  EXPECT_EQ(location, "http://127.0.0.1:4711/callback?keep=1&code=" + code +
                          "&iss=https%3A%2F%2F127.0.0.1%3A9743&state=xyz");

  // The exchange.
  Outcome exchanged = exchange(client_id, code);
  ASSERT_EQ(status_of(exchanged.out), 200) << exchanged.out;
  EXPECT_EQ(header_of(exchanged.out, "cache-control"), "no-store");
  EXPECT_EQ(header_of(exchanged.out, "pragma"), "no-cache");
  EXPECT_EQ(header_of(exchanged.out, "content-type"), "application/json");
  const Tokens first = tokens_of(exchanged);
  ASSERT_EQ(first.access.size(), 64u);
  ASSERT_EQ(first.refresh.size(), 133u);
  EXPECT_EQ(body_of(exchanged.out), R"({"access_token":")" + first.access + R"(","expires_in":900,"refresh_token":")" +
                                        first.refresh + R"(","token_type":"Bearer"})");
  // The second try is refused, but the tokens from the first exchange stay valid, as the ping
  // further down shows.
  EXPECT_EQ(status_of(exchange(client_id, code).out), 400) << "a code is used once";

  // Only digests of the secrets reach the disk.
  const std::string stored = read_text(env.state_dir() / "oauth.json");
  for (const std::string& secret : {code, first.access, first.refresh, pending.cookie_secret})
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  // The absence of the secrets would also hold for an empty file; finding the digests proves that
  // the tokens were really recorded.
  EXPECT_NE(stored.find(sha256_hex(first.access)), std::string::npos);
  EXPECT_NE(stored.find(sha256_hex(first.refresh)), std::string::npos);

  // The token reaches the MCP dispatcher.
  Outcome answered = mcp(first.access);
  EXPECT_EQ(status_of(answered.out), 200) << answered.out;
  // An empty result object is the dispatcher's answer to a ping, so the request got past the
  // bearer check.
  EXPECT_EQ(json::parse(body_of(answered.out), nullptr, false)["result"], json::object()) << answered.out;

  // Rotation: the old access token goes, a reused old refresh token ends the grant.
  Outcome rotated = refresh(client_id, first.refresh);
  ASSERT_EQ(status_of(rotated.out), 200) << rotated.out;
  const Tokens second = tokens_of(rotated);
  EXPECT_NE(second.refresh, first.refresh);
  // Rotation ends the old access token at once, although its 900 seconds have not run out.
  EXPECT_EQ(status_of(mcp(first.access).out), 401);
  EXPECT_EQ(status_of(mcp(second.access).out), 200);
  // This must come before the reuse below, which ends the grant. Afterwards it could no longer
  // show that another client's attempt does no harm.
  Outcome other_client = refresh(register_client(), second.refresh);
  EXPECT_EQ(body_of(other_client.out), R"({"error":"invalid_grant"})");
  EXPECT_EQ(status_of(mcp(second.access).out), 200) << "another client's try leaves the grant";
  Outcome reused = refresh(client_id, first.refresh);
  EXPECT_EQ(status_of(reused.out), 400);
  EXPECT_EQ(body_of(reused.out), R"({"error":"invalid_grant"})");
  // Reusing the first refresh token also ends the tokens issued after it, both the access token
  // and the refresh token.
  EXPECT_EQ(status_of(mcp(second.access).out), 401);
  EXPECT_EQ(status_of(refresh(client_id, second.refresh).out), 400);

  // Revocation ends a new grant at once; it answers 200 whatever it finds.
  const Tokens third = tokens_of(exchange(client_id, approved_code(client_id)));
  ASSERT_EQ(status_of(mcp(third.access).out), 200);
  const std::string revoke_form = "token=" + third.refresh + "&client_id=";
  // A client that does not own the token gets the same 200, yet the grant lives on, so the reply
  // does not tell whether anything was revoked.
  Outcome foreign = post("/oauth/revoke", revoke_form + "someone-else", {kForm});
  EXPECT_EQ(status_of(foreign.out), 200);
  EXPECT_EQ(status_of(mcp(third.access).out), 200);
  // The second round finds the grant already gone and must answer exactly like the first.
  for (int i = 0; i < 2; ++i) {
    Outcome revoked = post("/oauth/revoke", revoke_form + client_id, {kForm});
    EXPECT_EQ(status_of(revoked.out), 200) << revoked.out;
    EXPECT_EQ(body_of(revoked.out), "");
    EXPECT_FALSE(header_of(revoked.out, "content-type"));
  }
  EXPECT_EQ(status_of(mcp(third.access).out), 401);
  EXPECT_EQ(status_of(refresh(client_id, third.refresh).out), 400);
  const Tokens fourth = tokens_of(exchange(client_id, approved_code(client_id)));
  EXPECT_EQ(status_of(post("/oauth/revoke", "token=" + fourth.access + "&client_id=" + client_id, {kForm}).out), 200);
  EXPECT_EQ(status_of(refresh(client_id, fourth.refresh).out), 400) << "revoking an access token ends its grant";
  // A form without client_id cannot be read, so it gets 422 in spite of the rule that revocation
  // answers 200.
  EXPECT_EQ(status_of(post("/oauth/revoke", "token=x", {kForm}).out), 422);
}

TEST_F(OAuthServe, ApprovalRefusals) {
  const std::string client_id = register_client();
  // A wrong Origin leaves the pending request in place.
  Pending p = authorize(client_id);
  // The Origin is compared character by character: a trailing slash, an added port or an upper
  // case scheme is refused although the rest matches. All five tries use the same pending request.
  for (const std::optional<std::string>& origin : std::vector<std::optional<std::string>>{
           std::nullopt, kIssuer + "/", "https://127.0.0.1:9743:443", "HTTPS://127.0.0.1:9743", "https://evil.example"}) {
    Outcome r = approve(p, "&access_key=" + encode(key), origin);
    EXPECT_EQ(status_of(r.out), 403) << origin.value_or("(none)");
    EXPECT_EQ(body_of(r.out), R"({"error":"invalid_request"})");
  }
  // A wrong cookie consumes it: the right one then finds nothing.
  Outcome wrong_cookie = approve(p, "&access_key=" + encode(key), kIssuer, "tarnwick_oauth=" + std::string(64, '0') +
                                                                              "; tarnwick_oauth=" + p.cookie_secret);
  EXPECT_EQ(status_of(wrong_cookie.out), 403);
  Outcome reused = approve(p, "&access_key=" + encode(key));
  EXPECT_EQ(status_of(reused.out), 400);
  EXPECT_EQ(body_of(reused.out), R"({"error":"invalid_request"})");

  std::string other_key = key;
  // Changes the last character to one that surely differs, so the key is wrong but keeps its
  // length.
  other_key.back() = other_key.back() == '0' ? '1' : '0';
  Outcome wrong_key = approve(authorize(client_id), "&access_key=" + encode(other_key));
  EXPECT_EQ(status_of(wrong_key.out), 401);
  EXPECT_EQ(body_of(wrong_key.out), R"({"error":"access_denied"})");
  EXPECT_FALSE(header_of(wrong_key.out, "set-cookie"));
  // Each case starts with a fresh authorize(), so none depends on what an earlier refusal did to
  // its pending request.
  EXPECT_EQ(status_of(approve(authorize(client_id), "").out), 401) << "no key";
  // The decision is matched exactly; even with the right key, a capital letter turns it into a bad
  // request.
  EXPECT_EQ(status_of(approve(authorize(client_id), "&access_key=" + encode(key) + "&decision=Approve").out), 400);

  // Denying needs no key. The client learns of it through the redirect, with its state returned,
  // but unlike an approval the reply neither clears the cookie nor sets cache-control.
  Outcome denied = approve(authorize(client_id), "&decision=deny");
  EXPECT_EQ(status_of(denied.out), 303) << denied.out;
  EXPECT_EQ(header_of(denied.out, "location"),
            "http://127.0.0.1:4711/callback?keep=1&error=access_denied&iss=https%3A%2F%2F127.0.0.1%3A9743&state=xyz");
  EXPECT_FALSE(header_of(denied.out, "set-cookie"));
  EXPECT_FALSE(header_of(denied.out, "cache-control"));

  Outcome no_request = post("/oauth/approve", "decision=deny", {kForm, "Origin: " + kIssuer});
  EXPECT_EQ(status_of(no_request.out), 422);
  EXPECT_EQ(body_of(no_request.out), "Failed to deserialize form body: missing field `request`");
  EXPECT_EQ(status_of(post("/oauth/approve", "request=x", {"Content-Type: application/json"}).out), 415);
}

TEST_F(OAuthServe, AuthorizationRequestRefusals) {
  const std::string client_id = register_client();
  const std::string good = authorize_query(client_id);
  // An empty `error` means the approval page is expected. Repeating client_id is refused even with
  // the same value, while resource may be repeated if every value matches. An empty scope passes,
  // but authorization_details is refused even when empty. A state may have 1024 characters but not
  // 1025, and the shortened challenge has 42 instead of 43.
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"/oauth/authorize", 400, "invalid_request"},
      {good + "&client_id=" + client_id, 400, "invalid_request"},
      {good + "&resource=" + encode(kResource), 200, ""},
      {good + "&resource=" + encode(kResource + "/"), 400, "invalid_request"},
      {good + "&scope=", 200, ""},
      {good + "&scope=mcp", 400, "invalid_request"},
      {good + "&authorization_details=", 400, "invalid_request"},
      {authorize_query(client_id, std::string(1024, 's')), 200, ""},
      {authorize_query(client_id, std::string(1025, 's')), 400, "invalid_request"},
      {authorize_query(std::string(64, 'f')), 400, "invalid_client"},
      {"/oauth/authorize?response_type=token&client_id=" + client_id + "&redirect_uri=" + encode(kRedirect) +
           "&code_challenge=" + kChallenge + "&code_challenge_method=S256&resource=" + encode(kResource),
       400, "invalid_request"},
      {"/oauth/authorize?response_type=code&client_id=" + client_id + "&redirect_uri=" + encode(kRedirect + "/") +
           "&code_challenge=" + kChallenge + "&code_challenge_method=S256&resource=" + encode(kResource),
       400, "invalid_request"},
      {"/oauth/authorize?response_type=code&client_id=" + client_id + "&redirect_uri=" + encode(kRedirect) +
           "&code_challenge=" + kChallenge.substr(1) + "&code_challenge_method=S256&resource=" + encode(kResource),
       400, "invalid_request"},
      {"/oauth/authorize?response_type=code&client_id=" + client_id + "&redirect_uri=" + encode(kRedirect) +
           "&code_challenge=" + kChallenge + "&code_challenge_method=plain&resource=" + encode(kResource),
       400, "invalid_request"},
  };
  for (const Case& c : cases) {
    Outcome r = get(c.path);
    // Both texts are cut short because the state alone can fill over a thousand characters.
    EXPECT_EQ(status_of(r.out), c.status) << c.path.substr(0, 200) << "\n" << r.out.substr(0, 400);
    if (!c.error.empty()) {
      // Every refusal here is a direct JSON reply with status 400 and not a redirect to the
      // client, even where the client and its address are valid.
      EXPECT_EQ(body_of(r.out), R"({"error":")" + c.error + "\"}");
      EXPECT_FALSE(header_of(r.out, "set-cookie"));
    }
  }
}

TEST_F(OAuthServe, CodeExchangeRefusals) {
  const std::string client_id = register_client();
  const std::string code = approved_code(client_id);
  // Joins status and body so that one comparison checks both.
  auto error_of = [](const Outcome& r) { return std::to_string(status_of(r.out)) + " " + body_of(r.out); };
  // The resource is checked before the grant type: without it even an unsupported grant type is
  // reported as invalid_target, and the next request, which adds it, gets the other error.
  EXPECT_EQ(error_of(token("grant_type=password&client_id=" + client_id)), R"(400 {"error":"invalid_target"})");
  EXPECT_EQ(error_of(token("grant_type=password&client_id=" + client_id + "&resource=" + encode(kResource))),
            R"(400 {"error":"unsupported_grant_type"})");
  EXPECT_EQ(error_of(token("grant_type=authorization_code&client_id=" + client_id + "&code=" + code +
                           "&resource=" + encode(kResource))),
            R"(400 {"error":"invalid_request"})");
  EXPECT_EQ(error_of(exchange(client_id, code, kVerifier.substr(1))), R"(400 {"error":"invalid_grant"})");
  // A wrong verifier spends the code.
  EXPECT_EQ(error_of(exchange(client_id, code, std::string(43, 'A'))), R"(400 {"error":"invalid_grant"})");
  // The correct verifier comes after the wrong one on purpose: its refusal is what proves that the
  // code is spent.
  EXPECT_EQ(error_of(exchange(client_id, code)), R"(400 {"error":"invalid_grant"})");
  const std::string other = approved_code(client_id);
  // Another client's try spends the code, so its rightful owner is refused next. Refresh tokens
  // differ: there a foreign client leaves the grant intact.
  EXPECT_EQ(error_of(exchange(register_client(), other)), R"(400 {"error":"invalid_grant"})");
  EXPECT_EQ(error_of(exchange(client_id, other)), R"(400 {"error":"invalid_grant"})");
  // Has the length of a real refresh token, 3 + 130 = 133 characters, but was not issued.
  EXPECT_EQ(error_of(refresh(client_id, "rt1" + std::string(130, 'a'))), R"(400 {"error":"invalid_grant"})");
  // A form with a repeated or missing field fails while it is being read, so the reply is 422 with
  // plain text and not an OAuth error object.
  Outcome twice = token("grant_type=refresh_token&client_id=a&client_id=a");
  EXPECT_EQ(status_of(twice.out), 422);
  EXPECT_EQ(body_of(twice.out), "Failed to deserialize form body: duplicate field `client_id`");
  EXPECT_EQ(body_of(token("client_id=a").out), "Failed to deserialize form body: missing field `grant_type`");
  EXPECT_EQ(status_of(post("/oauth/token", "grant_type=x&client_id=a", {"Content-Type: application/json"}).out), 415);
}

TEST_F(OAuthServe, BearerCheckAtMcp) {
  // The access key serves for the approval page; neither it nor what access_secret_of() gives for
  // it opens /mcp. The third value has the length of an access token but was not issued.
  for (const std::string& bearer : {access_secret_of(key), key, std::string(64, 'a')}) {
    Outcome r = mcp(bearer);
    EXPECT_EQ(status_of(r.out), 401) << bearer;
    EXPECT_EQ(body_of(r.out), R"({"error":"invalid_token"})");
    // The challenge names the metadata document, from which a client can find the authorization
    // server.
    EXPECT_EQ(header_of(r.out, "www-authenticate"),
              "Bearer resource_metadata=\"https://127.0.0.1:9743/.well-known/oauth-protected-resource/mcp\"");
    EXPECT_FALSE(header_of(r.out, "tarnwick-version"));
  }
  Outcome none = post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {"Content-Type: application/json"});
  EXPECT_EQ(status_of(none.out), 401);
  const std::string client_id = register_client();
  const Tokens t = tokens_of(exchange(client_id, approved_code(client_id)));
  // A valid token with one character added is refused, so a matching beginning is not enough. The
  // unchanged token passes right after.
  EXPECT_EQ(status_of(mcp(t.access + "x").out), 401);
  EXPECT_EQ(status_of(mcp(t.access).out), 200);
}

// Registration and authorization share 30 requests per address and clock
// minute; a refused registration is not even read. (The exact count and the
// next minute are the unit tests' with a moved clock; here the limiter is
// seen in front of both endpoints of the real server.)
TEST_F(OAuthServe, TheLimiterRefusesBeyondThirtyRequestsOfAMinute) {
  bool checked = false;
  // The allowance starts anew with each clock minute, so an attempt that crosses into the next one
  // proves nothing and is repeated, up to three times.
  for (int attempt = 0; attempt < 3 && !checked; ++attempt) {
    // Whole minutes since the epoch: seconds 120 to 179 give 2 and second 180 gives 3.
    const std::time_t window = std::time(nullptr) / 60;
    int admitted = 0;
    bool refused = false;
    // Without a refusal the loop ends once 31 requests have been admitted, so a missing limiter
    // fails the test instead of hanging it.
    while (admitted <= 30 && !refused) {
      // Alternates between a broken registration and an authorization without parameters. Both
      // answer 400 when admitted, which separates them from the limiter's 429.
      const int status = status_of((admitted % 2 ? get("/oauth/authorize") : register_body("[")).out);
      if (status == 429) {
        refused = true;
      } else {
        EXPECT_EQ(status, 400);
        ++admitted;
      }
    }
    Outcome registration = register_body("not json");
    // The clock is read after the last limited request, so an unchanged minute covers the loop and
    // that request alike.
    if (std::time(nullptr) / 60 != window) continue;  // the minute turned meanwhile
    EXPECT_TRUE(refused);
    // An upper bound and not an exact count: if the previous attempt's last registration fell into
    // this minute, it has already used part of the allowance.
    EXPECT_LE(admitted, 30);
    // This body would get 400 if it were parsed, so the 429 shows that the limiter comes first.
    EXPECT_EQ(status_of(registration.out), 429);
    EXPECT_EQ(body_of(registration.out), R"({"error":"temporarily_unavailable"})");
    // The token endpoint has no limiter.
    EXPECT_EQ(status_of(token("grant_type=x&client_id=a").out), 400);
    checked = true;
  }
  // Fails when every attempt crossed a minute, so the test cannot pass without having checked
  // anything.
  EXPECT_TRUE(checked);
}

// oauth.json is read at start: a damaged one stops the server; a server
// without a shared address neither reads nor serves OAuth at all.
TEST(OAuthServeStart, ADamagedStateFileStopsTheStartAndNoSharedAddressMeansNoOAuth) {
  ServeEnv env;
  {
    Server first(env, loopback_serve_options({kIssuer}));
    ASSERT_TRUE(first.ready());
    ASSERT_EQ(first.stop().code, 0);
  }
  const auto path = env.state_dir() / "oauth.json";
  // This is readable JSON, so the start is refused over its content and not its syntax.
  const std::string damaged = R"({"clients":[],"codes":[],"grants":[]})";
  {
    // The inner scope closes the stream, so the text is on disk before the next server starts.
    std::ofstream out(path, std::ios::binary);
    out << damaged;
  }
  // Sets the mode explicitly so that it does not depend on the umask when the stream created the
  // file.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  Server refused(env, loopback_serve_options({kIssuer}));
  EXPECT_FALSE(refused.ready());
  // stop() is called although the server did not become ready, because it yields the exit code and
  // the error text.
  Outcome out = refused.stop();
  EXPECT_NE(out.code, 0);
  EXPECT_NE(out.err.find("invalid server state"), std::string::npos) << out.err;

  // The identity keeps its shared address across starts: a directory that
  // never had one shows the other side.
  ServeEnv never_shared;
  const auto kept = never_shared.state_dir() / "oauth.json";
  // No server has run in this environment yet, so the test creates the state directory and limits
  // it to the owner itself.
  std::filesystem::create_directories(never_shared.state_dir());
  std::filesystem::permissions(never_shared.state_dir(), std::filesystem::perms::owner_all);
  std::filesystem::copy_file(path, kept);
  std::filesystem::permissions(kept, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Started without options and thus without a shared address. Becoming ready with the same
  // damaged file in place shows that the file is not read.
  Server plain(never_shared);
  ASSERT_TRUE(plain.ready());
  Outcome metadata = curl({"-i", "--cacert", plain.cacert(), plain.https_url("/.well-known/oauth-authorization-server")});
  EXPECT_EQ(status_of(metadata.out), 404) << metadata.out;
  // The same body is accepted with 201 in the registration test, so the 404 comes from the missing
  // route.
  Outcome registration = curl({"-i", "--cacert", plain.cacert(), "-X", "POST", "-H", "Content-Type: application/json",
                               "--data-binary", R"({"redirect_uris":["https://a.example/cb"]})",
                               plain.https_url("/oauth/register")});
  EXPECT_EQ(status_of(registration.out), 404);
  EXPECT_EQ(plain.stop().code, 0);
  // The file must be unchanged byte for byte: the server did not repair, replace or remove it
  // either.
  EXPECT_EQ(read_text(kept), damaged);
}

}  // namespace
}  // namespace tarnwick::testing
