// The endpoints' lifetimes and limits under a clock the test moves: the
// handlers run as the HTTPS router would run them, over a blocking pool.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "oauth/oauth_routes.hpp"
#include "oauth/oauth_server.hpp"
#include "support/memory_keys.hpp"

namespace tarnwick::oauth {
using core::Result;
using core::Status;

namespace {

namespace asio = boost::asio;
using serve::Request;
using serve::Response;

// The queries and forms below spell out this same address in percent-encoded form, so a change
// here has to be made there as well.
const std::string kRedirect = "http://127.0.0.1:9/cb";
const std::string kVerifier = "dBjftJeZ4CVP-mJ0kcHB8b6R_JqgJ2dSItqQFr7Hxdo";
// With the S256 method the challenge is the unpadded base64url SHA-256 of the verifier, so the two
// constants must change together.
const std::string kChallenge = "H9RVtNKgjg-wO0EdzNc37SdJ_zRCYau5pXrcNfqjEMs";

// A request body held in memory: the first read gives all of it and later reads give an empty
// string, which marks the end. An empty body queues no piece and is finished from the start.
class OneBody final : public serve::BodySource {
 public:
  // The size is taken in the initializer list, before the constructor body moves the text away.
  explicit OneBody(std::string body) : size_(body.size()) {
    if (!body.empty()) pieces_.push_back(std::move(body));
  }
  asio::awaitable<Result<std::string>> read() override {
    if (pieces_.empty()) co_return std::string();
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    co_return piece;
  }
  // Stays the full size even after the body has been read.
  std::optional<std::uint64_t> declared_length() const override { return size_; }
  bool finished() const override { return pieces_.empty(); }

 private:
  std::deque<std::string> pieces_;
  std::uint64_t size_;
};

// Keeps the server's saved state in memory, so no test touches the disk. A write replaces the
// whole state and cannot fail.
class MemoryStateFile final : public OAuthStateFile {
 public:
  Result<OAuthState> read() override { return state_; }
  Status write(const OAuthState& state) override {
    state_ = state;
    return {};
  }

 private:
  OAuthState state_;
};

// Takes a fixed number of characters after the first marker, or fewer if the text ends sooner. A
// missing marker gives an empty string, so a failed step shows up in the status of the next
// request.
std::string field_after(std::string_view text, std::string_view marker, std::size_t length) {
  const std::size_t at = text.find(marker);
  return at == std::string_view::npos ? std::string() : std::string(text.substr(at + marker.size(), length));
}

// The order of the members matters. The server uses the key store and the clock, so both are
// declared before it and outlive it; the routes are built from the finished server.
class OAuthClock : public ::testing::Test {
 protected:
  testing::IssuedKey issued = testing::issue_memory_key();
  std::string key_text = *issued.store->create_access_key("owner");
  std::atomic<std::uint64_t> clock{1'000'000'000};  // 40 s into a clock minute
  // The deleter does nothing because the store still belongs to issued; this pointer only lends it
  // to the server. The lambda reads the test's clock anew on each call, so moving the clock takes
  // effect at once.
  std::shared_ptr<OAuthServerState> server = std::make_shared<OAuthServerState>(
      "https://h.example", std::shared_ptr<access_store::AccessKeyStore>(issued.store.get(), [](auto*) {}),
      std::make_unique<MemoryStateFile>(), OAuthState{}, std::make_shared<serve::BlockingPool>(4),
      [this] { return clock.load(); });
  std::vector<OAuthRoute> routes = oauth_routes(server);

  // Looks up the route by exact method and path and runs its handler to the end on an io_context
  // of its own. The call blocks until then, so the clock cannot move in the middle of a request.
  Response call(std::string_view method, std::string_view path, std::optional<std::string> query = std::nullopt,
                std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {},
                std::string_view peer = "127.0.0.1") {
    Request request;
    request.method = request.own(method);
    request.path = request.own(path);
    if (query) request.query = request.own(*query);
    for (auto& [name, value] : headers) request.headers.add(name, value);
    request.connection.peer = asio::ip::tcp::endpoint(asio::ip::make_address(peer), 5000);
    request.body = serve::RequestBody(std::make_shared<OneBody>(std::move(body)));
    const serve::RouteHandler* handler = nullptr;
    for (const OAuthRoute& r : routes)
      if (r.method == method && r.pattern == path) handler = &r.handler;
    EXPECT_NE(handler, nullptr) << path;
    asio::io_context io;
    std::optional<Response> out;
    asio::co_spawn(io, (*handler)(request, serve::RouteContext{}),
                   [&](std::exception_ptr, Response response) { out = std::move(response); });
    io.run();
    // The 599 is a marker of this fixture for a run that ended without a reply.
    return out ? std::move(*out) : Response::text(599, "no reply");
  }
  static std::string body(const Response& r) { return std::get<std::string>(r.body); }

  std::string register_client() {
    Response r = call("POST", "/oauth/register", std::nullopt,
                      nlohmann::json{{"redirect_uris", {kRedirect}}}.dump(), {{"content-type", "application/json"}});
    EXPECT_EQ(r.status, 201u) << body(r);
    return nlohmann::json::parse(body(r), nullptr, false).value("client_id", "");
  }
  Response authorize(const std::string& client_id) {
    return call("GET", "/oauth/authorize",
                "response_type=code&client_id=" + client_id + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb" +
                    "&code_challenge=" + kChallenge + "&code_challenge_method=S256&resource=https%3A%2F%2Fh.example%2Fmcp");
  }
  // Plays the browser: it sends back the request id from the page's hidden field and the cookie
  // set along with it, plus the owner's access key. The origin header equals the address the
  // server was built with.
  Response approve(const Response& page) {
    const std::string request_id = field_after(body(page), "name=\"request\" value=\"", 64);
    const std::string cookie = field_after(page.headers.find("set-cookie").value_or(""), "tarnwick_oauth=", 64);
    return call("POST", "/oauth/approve", std::nullopt, "request=" + request_id + "&access_key=" + key_text,
                {{"content-type", "application/x-www-form-urlencoded"},
                 {"origin", "https://h.example"},
                 {"cookie", "tarnwick_oauth=" + cookie}});
  }
  // The code travels in the redirect's location header. If the approval was refused there is no
  // such header, and the result is empty.
  std::string code_of(const Response& approved) {
    return field_after(approved.headers.find("location").value_or(""), "code=", 64);
  }
};

TEST_F(OAuthClock, APendingRequestEndsInItsExpirySecond) {
  const std::string client = register_client();
  Response page = authorize(client);
  ASSERT_EQ(page.status, 200u) << body(page);
  // Exactly 600 seconds is already too late, while 599 still works below, so the lifetime excludes
  // its last second.
  clock += 600;
  Response late = approve(page);
  EXPECT_EQ(late.status, 403u);
  EXPECT_EQ(body(late), R"({"error":"invalid_request"})");

  Response again = authorize(client);
  ASSERT_EQ(again.status, 400u) << "the provisional client ended too: " << body(again);
  // The first client was never approved and expired with its request, so the second half needs a
  // new registration.
  const std::string second = register_client();
  Response fresh = authorize(second);
  clock += 599;
  EXPECT_EQ(approve(fresh).status, 303u);
}

TEST_F(OAuthClock, AnApprovedClientStaysAndTheCodeLivesSixHundredSeconds) {
  const std::string client = register_client();
  Response approved = approve(authorize(client));
  ASSERT_EQ(approved.status, 303u) << body(approved);
  const std::string code = code_of(approved);
  // The code follows the same rule as a pending request: at exactly 600 seconds it is refused.
  clock += 600;
  const std::string form = "grant_type=authorization_code&client_id=" + client + "&code=" + code +
                           "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&code_verifier=" + kVerifier +
                           "&resource=https%3A%2F%2Fh.example%2Fmcp";
  Response expired =
      call("POST", "/oauth/token", std::nullopt, form, {{"content-type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(expired.status, 400u);
  EXPECT_EQ(body(expired), R"({"error":"invalid_grant"})");

  // The approval made the client permanent.
  clock += 10'000;
  // More than 10'000 seconds have passed since the registration, far beyond the 600 that end an
  // unapproved client.
  Response later = approve(authorize(client));
  ASSERT_EQ(later.status, 303u) << body(later);
  const std::string fresh_form = "grant_type=authorization_code&client_id=" + client + "&code=" + code_of(later) +
                                 "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&code_verifier=" + kVerifier +
                                 "&resource=https%3A%2F%2Fh.example%2Fmcp";
  Response issued_tokens =
      call("POST", "/oauth/token", std::nullopt, fresh_form, {{"content-type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(issued_tokens.status, 200u) << body(issued_tokens);
  const std::string access = nlohmann::json::parse(body(issued_tokens)).value("access_token", "");
  // Access tokens live 900 seconds: the grant is found at 899 and gone at 900.
  clock += 899;
  EXPECT_TRUE(server->find_bearer_grant(access));
  clock += 1;
  EXPECT_FALSE(server->find_bearer_grant(access));
}

TEST_F(OAuthClock, PendingRequestsPerClientAreCappedUntilTheyExpire) {
  const std::string client = register_client();
  // Approving first makes the client permanent. Without it the client would expire in the 600
  // second jump below, and the last request would fail for that reason. The approved request no
  // longer counts, so eight more still fit.
  ASSERT_EQ(approve(authorize(client)).status, 303u);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(authorize(client).status, 200u) << i;
  // At most twelve calls have been made in this minute, below the limit of thirty, so this 429
  // comes from the cap per client and not from the limiter.
  Response ninth = authorize(client);
  EXPECT_EQ(ninth.status, 429u);
  EXPECT_EQ(body(ninth), R"({"error":"temporarily_unavailable"})");
  EXPECT_FALSE(ninth.headers.find("set-cookie"));
  clock += 600;
  EXPECT_EQ(authorize(client).status, 200u);
}

TEST_F(OAuthClock, TheLimiterCountsPerClockMinute) {
  // Requests without a query are refused with 400 but still use up the allowance, which makes them
  // a cheap way to reach the limit.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(call("GET", "/oauth/authorize").status, 400u) << i;
  EXPECT_EQ(call("GET", "/oauth/authorize").status, 429u);
  // Registration shares the count with authorization for the same address. The malformed body
  // would give another error if it were parsed first.
  Response refused = call("POST", "/oauth/register", std::nullopt, "{", {{"content-type", "application/json"}});
  EXPECT_EQ(refused.status, 429u) << "the body is not read";
  // The clock started 40 seconds into a minute, so 20 more reach the next one. The count starts
  // again there, although less than 60 seconds have passed since the first request.
  clock += 20;  // the next minute
  EXPECT_EQ(call("GET", "/oauth/authorize").status, 400u);

  // 1024 addresses tracked in one minute: a new one waits for the next.
  for (int i = 1; i < 1024; ++i) {
    // Spreads the counter over the last two parts of the address: 1023 gives 3 and 255. The loop
    // starts at 1 because the loopback address was counted just before, and 1 + 1023 makes 1024.
    const std::string peer = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_EQ(call("GET", "/oauth/authorize", std::nullopt, {}, {}, peer).status, 400u) << peer;
  }
  EXPECT_EQ(call("GET", "/oauth/authorize", std::nullopt, {}, {}, "::1").status, 429u);
  // The full table turns away new addresses only; one already in it keeps its own allowance.
  EXPECT_EQ(call("GET", "/oauth/authorize").status, 400u) << "a counted address goes on";
}

}  // namespace
}  // namespace tarnwick::oauth
