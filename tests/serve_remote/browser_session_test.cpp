// The HTTPS listener of the real `serve` with browsers: sign-in with an
// access key, the session cookie, sign-out, sessions across a restart, and
// the guard's refusals in front of the pool routes.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "access_store/key_file.hpp"
#include "access_store/key_store.hpp"
#include "api/local_server.hpp"
#include "core/digest.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
using core::sha256_hex;

namespace {

namespace fs = std::filesystem;

std::string error_body(const std::string& message) {
  return "{\"error\":{\"kind\":\"Permission\",\"message\":\"" + message + "\"}}";
}

// The value of the first `name` header of `curl -i` output, or "".
std::string header_of(const std::string& out, const std::string& name) {
  const std::string head = out.substr(0, out.find("\r\n\r\n"));
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// Talks to one running server's HTTPS listener as a browser would.
class Browser {
 public:
  explicit Browser(const Server& server) : server_(server) {}

  std::string origin() const { return "https://" + server_.https(); }

  Outcome request(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"-i", "--cacert", server_.cacert(), "-X", method};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server_.https_url(path));
    return curl(args);
  }

  Outcome sign_in(const std::string& key, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"-H", "Content-Type: application/json", "--data",
                                  nlohmann::json{{"access_key", key}}.dump()};
    args.insert(args.end(), extra.begin(), extra.end());
    return request("POST", "/v0/browser/session", args);
  }

  // The token of a successful sign-in's cookie.
  static std::string token_of(const Outcome& signed_in) {
    const std::string cookie = header_of(signed_in.out, "set-cookie");
    const std::string prefix = "tarnwick_session=";
    return cookie.starts_with(prefix) ? cookie.substr(prefix.size(), 64) : "";
  }

 private:
  const Server& server_;
};

std::vector<std::string> with_cookie(const std::string& token, std::vector<std::string> more = {}) {
  std::vector<std::string> args{"-H", "Cookie: tarnwick_session=" + token};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The pool routes are not all served yet: a request the guard lets through
// is answered by its handler or by the router's 404, never by a refusal.
bool passed_the_guard(const Outcome& r) {
  const int status = status_of(r.out);
  return status == 200 || status == 404;
}

// A running server of a fresh directory with one access key.
struct KeyedServer {
  ServeEnv env;
  std::string key = prepare_server_with_key(env);
  Server server{env};
};

// Revokes every key of the directory while no server runs on it.
void revoke_all_keys(const ServeEnv& env) {
  auto fingerprint = api::read_pinned_fingerprint(env.pools());
  ASSERT_TRUE(fingerprint);
  auto records = access_store::load_access_keys(env.state_dir());
  ASSERT_TRUE(records);
  auto store = access_store::AccessKeyStore::open(*fingerprint, std::move(*records),
                                                  access_store::state_access_key_file(env.state_dir()));
  ASSERT_TRUE(store);
  auto keys = (*store)->list_access_keys();
  ASSERT_TRUE(keys);
  for (const auto& key : *keys) ASSERT_TRUE((*store)->revoke_access_key(key.id));
}

TEST(BrowserSession, SignInCookieSessionAndSignOut) {
  KeyedServer run;
  const ServeEnv& env = run.env;
  const std::string& key = run.key;
  Server& server = run.server;
  ASSERT_TRUE(server.ready());
  const Browser browser(server);
  const std::vector<std::string> same_origin{"-H", "Origin: " + browser.origin()};

  // Sign-in needs this server's origin.
  Outcome no_origin = browser.sign_in(key);
  EXPECT_EQ(status_of(no_origin.out), 403) << no_origin.out;
  EXPECT_EQ(body_of(no_origin.out), error_body("untrusted browser request origin"));
  Outcome foreign = browser.sign_in(key, {"-H", "Origin: https://evil.example"});
  EXPECT_EQ(status_of(foreign.out), 403) << foreign.out;
  std::string wrong = key;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  Outcome wrong_key = browser.sign_in(wrong, same_origin);
  EXPECT_EQ(status_of(wrong_key.out), 401) << wrong_key.out;
  EXPECT_EQ(body_of(wrong_key.out), error_body("invalid access key"));
  Outcome not_json = browser.request("POST", "/v0/browser/session",
                                     {"-H", "Origin: " + browser.origin(), "--data", "access_key=" + key});
  EXPECT_EQ(status_of(not_json.out), 415) << not_json.out;
  EXPECT_FALSE(fs::exists(env.state_dir() / "browser-sessions.json"));

  Outcome signed_in = browser.sign_in(key, same_origin);
  ASSERT_EQ(status_of(signed_in.out), 200) << signed_in.out;
  EXPECT_EQ(body_of(signed_in.out), "{\"authenticated\":true}");
  EXPECT_EQ(header_of(signed_in.out, "cache-control"), "no-store");
  EXPECT_EQ(header_of(signed_in.out, "tarnwick-version"), "0");
  const std::string token = Browser::token_of(signed_in);
  ASSERT_EQ(token.size(), 64u) << signed_in.out;
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(header_of(signed_in.out, "set-cookie"),
            "tarnwick_session=" + token + "; Path=/v0; Max-Age=2592000; Secure; HttpOnly; SameSite=Strict");

  // Only the token's digest is kept, in a private file.
  const fs::path file = env.state_dir() / "browser-sessions.json";
  const std::string stored = read_text(file);
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_NE(stored.find("\"" + sha256_hex(token) + "\":{\"key_id\":"), std::string::npos) << stored;
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // HTTP/2 carries the host as :authority; the origin test holds there too.
  Outcome h2 = browser.sign_in(key, {"--http2", "-H", "Origin: " + browser.origin()});
  EXPECT_EQ(status_of(h2.out), 200) << h2.out;

  Outcome session = browser.request("GET", "/v0/browser/session", with_cookie(token));
  EXPECT_EQ(status_of(session.out), 200) << session.out;
  EXPECT_EQ(body_of(session.out), "{\"authenticated\":true,\"local\":false}");
  EXPECT_EQ(header_of(session.out, "cache-control"), "no-store");
  for (const auto& other : std::vector<std::vector<std::string>>{
           {}, {"-H", "Authorization: Bearer " + access_secret_of(key)}, with_cookie(std::string(64, 'e'))}) {
    Outcome refused = browser.request("GET", "/v0/browser/session", other);
    EXPECT_EQ(status_of(refused.out), 401) << refused.out;
    EXPECT_EQ(body_of(refused.out), error_body("browser session ended"));
  }

  // The cookie authorises the pool routes; a change it alone would
  // authorise must come from this server's origin.
  EXPECT_TRUE(passed_the_guard(browser.request("GET", "/v0/pools", with_cookie(token))));
  Outcome cross_site = browser.request("DELETE", "/v0/pools/x", with_cookie(token, {"-H", "Origin: https://evil.example"}));
  EXPECT_EQ(status_of(cross_site.out), 403) << cross_site.out;
  EXPECT_EQ(body_of(cross_site.out), error_body("untrusted browser request origin"));

  // Sign-out: the origin again, then the clearing cookie.
  EXPECT_EQ(status_of(browser.request("DELETE", "/v0/browser/session", with_cookie(token)).out), 403);
  Outcome signed_out = browser.request("DELETE", "/v0/browser/session", with_cookie(token, same_origin));
  ASSERT_EQ(status_of(signed_out.out), 200) << signed_out.out;
  EXPECT_EQ(body_of(signed_out.out), "{\"authenticated\":false}");
  EXPECT_EQ(header_of(signed_out.out, "set-cookie"),
            "tarnwick_session=; Path=/v0; Max-Age=0; Secure; HttpOnly; SameSite=Strict");
  EXPECT_EQ(header_of(signed_out.out, "cache-control"), "no-store");
  EXPECT_EQ(read_text(file).find(sha256_hex(token)), std::string::npos);

  Outcome ended = browser.request("GET", "/v0/pools", with_cookie(token));
  EXPECT_EQ(status_of(ended.out), 401) << ended.out;
  EXPECT_EQ(body_of(ended.out), error_body("browser session ended"));
  // Signing out again, or without any cookie, is no error.
  Outcome again = browser.request("DELETE", "/v0/browser/session", same_origin);
  EXPECT_EQ(status_of(again.out), 200) << again.out;
  EXPECT_EQ(body_of(again.out), "{\"authenticated\":false}");

  // The loopback listener signs nobody in and needs no session.
  Outcome local_login = curl({"-i", "-H", "Content-Type: application/json", "--data",
                              nlohmann::json{{"access_key", key}}.dump(), server.local_url("/v0/browser/session")});
  EXPECT_EQ(status_of(local_login.out), 401) << local_login.out;
  EXPECT_EQ(body_of(local_login.out), error_body("browser key login is available on the HTTPS listener"));
  Outcome local_session = curl({"-i", server.local_url("/v0/browser/session")});
  EXPECT_EQ(status_of(local_session.out), 200) << local_session.out;
  EXPECT_EQ(body_of(local_session.out), "{\"authenticated\":true,\"local\":true}");

  EXPECT_EQ(server.stop().code, 0);
}

TEST(BrowserSession, SessionsSurviveARestartAndEndWithTheirKey) {
  ServeEnv env;
  const std::string key = prepare_server_with_key(env);
  std::string token;
  {
    Server server(env);
    ASSERT_TRUE(server.ready());
    const Browser browser(server);
    token = Browser::token_of(browser.sign_in(key, {"-H", "Origin: " + browser.origin()}));
    ASSERT_EQ(token.size(), 64u);
    ASSERT_EQ(server.stop().code, 0);
  }
  {
    Server server(env);
    ASSERT_TRUE(server.ready());
    const Browser browser(server);
    Outcome session = browser.request("GET", "/v0/browser/session", with_cookie(token));
    EXPECT_EQ(status_of(session.out), 200) << session.out;
    EXPECT_TRUE(passed_the_guard(browser.request("GET", "/v0/pools", with_cookie(token))));
    ASSERT_EQ(server.stop().code, 0);
  }
  revoke_all_keys(env);
  {
    Server server(env);
    ASSERT_TRUE(server.ready());
    const Browser browser(server);
    Outcome pools = browser.request("GET", "/v0/pools", with_cookie(token));
    EXPECT_EQ(status_of(pools.out), 401) << pools.out;
    EXPECT_EQ(body_of(pools.out), error_body("browser session ended"));
    EXPECT_EQ(status_of(browser.request("GET", "/v0/browser/session", with_cookie(token)).out), 401);
    ASSERT_EQ(server.stop().code, 0);
  }

  // A sessions file that does not read stops the server at start-up.
  std::ofstream(env.state_dir() / "browser-sessions.json", std::ios::trunc) << "[]";
  Server broken(env);
  EXPECT_FALSE(broken.ready());
  Outcome stopped = broken.stop();
  EXPECT_NE(stopped.code, 0);
  EXPECT_NE(stopped.err.find("invalid server state"), std::string::npos) << stopped.err;
}

TEST(RemoteGuard, RefusesPoolRoutesWithoutAValidKeyAndDrainsTheBody) {
  KeyedServer run;
  const std::string& key = run.key;
  Server& server = run.server;
  ASSERT_TRUE(server.ready());
  const Browser browser(server);

  Outcome missing = browser.request("GET", "/v0/pools");
  EXPECT_EQ(status_of(missing.out), 401) << missing.out;
  EXPECT_EQ(body_of(missing.out), error_body("missing access key"));
  Outcome invalid = browser.request("GET", "/v0/pools", {"-H", "Authorization: Bearer " + std::string(64, '0')});
  EXPECT_EQ(status_of(invalid.out), 401) << invalid.out;
  EXPECT_EQ(body_of(invalid.out), error_body("invalid access key"));
  EXPECT_EQ(status_of(browser.request("GET", "/v0/ui/pools/x/events").out), 401);
  EXPECT_TRUE(passed_the_guard(
      browser.request("GET", "/v0/pools", {"-H", "Authorization: Bearer " + access_secret_of(key)})));
  // Only the pool paths themselves are authorised at the door.
  EXPECT_EQ(status_of(browser.request("GET", "/v0/poolsx").out), 404);

  // A refused body is read only briefly and its connection is not reused:
  // the next request on the same curl run needs a connection of its own.
  const TempDir dir;
  const fs::path body = dir / "body";
  std::ofstream(body, std::ios::binary) << std::string(10 * 1024, 'x');
  const std::string written = "|%{http_code} %{num_connects}\n";
  Outcome refused = curl({"--http1.1", "--cacert", server.cacert(), "-o", "/dev/null", "-w", written,
                          "--data-binary", "@" + body.string(), server.https_url("/v0/pools"), "--next", "--http1.1",
                          "--cacert", server.cacert(), "-o", "/dev/null", "-w", written,
                          server.https_url("/healthz")});
  EXPECT_EQ(refused.out, "|401 1\n|200 1\n") << refused.err;

  // On HTTP/2 a body far beyond the drain limit is not waited for either;
  // only its stream ends, and the connection serves on.
  const fs::path large = dir / "large";
  std::ofstream(large, std::ios::binary) << std::string(1024 * 1024, 'x');
  Outcome big = curl({"--http2", "--cacert", server.cacert(), "-o", "/dev/null", "-w", written, "--data-binary",
                      "@" + large.string(), server.https_url("/v0/pools"), "--next", "--http2", "--cacert",
                      server.cacert(), "-o", "/dev/null", "-w", written, server.https_url("/healthz")});
  EXPECT_EQ(big.out, "|401 1\n|200 0\n") << big.err;

  EXPECT_EQ(server.stop().code, 0);
}

}  // namespace
}  // namespace tarnwick::testing
