// The access handlers in process, on states the real server never has (no
// secure sharing at all, a pool directory that is gone), and the gate and
// the fingerprint header as tables.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access_store/key_store.hpp"
#include "secure_serve/server_identity.hpp"
#include "serve/access_routes.hpp"
#include "serve/http_router.hpp"
#include "serve_routing/routing_state.hpp"
#include "support/engine_support.hpp"
#include "support/memory_key_file.hpp"

namespace tarnwick::serve {
using core::ErrorKind;
using core::Result;

namespace {

namespace asio = boost::asio;

// 64 characters in the form of a lower-case hex SHA-256. The letters matter: with digits alone,
// the upper-case variant in the gate test would be the same string.
const std::string kFingerprint = std::string(32, 'a') + std::string(32, '0');

// One piece of body, then its end.
class TextSource final : public BodySource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  // The first read hands over the text and leaves an empty string behind, so a further read
  // returns empty, which marks the end of the body.
  asio::awaitable<Result<std::string>> read() override {
    done_ = true;
    co_return std::exchange(text_, std::string());
  }
  // Gives no length in advance, so a handler learns the size of the body just by reading it.
  std::optional<std::uint64_t> declared_length() const override { return std::nullopt; }
  bool finished() const override { return done_; }

 private:
  std::string text_;
  bool done_ = false;
};

// Adds a real directory to the basic state, because the status handler resolves the pool directory
// on disk.
HttpState served_state(bool local, std::shared_ptr<secure_serve::SecureServerState> secure,
                   std::filesystem::path pool_dir) {
  HttpState state = state_of(local, std::move(secure));
  state.pool_dir = std::move(pool_dir);
  return state;
}

// Uses the real key store on top of a key file held in memory, so nothing is written to disk. The
// store and the state get the same fingerprint, the one the gate compares with.
std::shared_ptr<secure_serve::SecureServerState> secure_state() {
  auto store = access_store::AccessKeyStore::open(kFingerprint, {}, std::make_unique<testing::MemoryKeyFile>());
  EXPECT_TRUE(store);
  auto secure = std::make_shared<secure_serve::SecureServerState>();
  secure->access_keys = std::move(*store);
  secure->server_fingerprint = kFingerprint;
  return secure;
}

struct Reply {
  unsigned status = 0;
  std::string body;
};

// Calls a handler directly, without the router, and runs it to its end on this thread. The request
// lives in this frame and the handler is given it by reference, which holds because the function
// does not return before the coroutine has finished.
Reply call(const RouteHandler& handler, const HttpState& state, std::string method,
           std::vector<std::pair<std::string, std::string>> headers = {}, std::optional<std::string> body = {}) {
  Request request;
  request.method = request.own(method);
  for (auto& [name, value] : headers) request.headers.add(name, value);
  // Without a body no content type is sent either, as in a plain GET; an empty but present body
  // would still get one.
  if (body) {
    request.headers.add("content-type", "application/json");
    request.body = RequestBody(std::make_shared<TextSource>(*body));
  }
  RouteContext context{std::make_shared<const HttpState>(state), "/v0/access", {}, nullptr};
  asio::io_context io;
  auto done = asio::co_spawn(io, handler(request, std::move(context)), asio::use_future);
  // Nothing runs until this call, so asking the future for its result first would wait forever. An
  // exception thrown by the handler comes out of get() below and fails the test.
  io.run();
  Response response = done.get();
  return Reply{response.status, std::get<std::string>(response.body)};
}

// Joins the parts as they are, without JSON escaping, so kind and message must not contain quotes
// or backslashes.
std::string error_body(const std::string& kind, const std::string& message) {
  return R"({"error":{"kind":")" + kind + R"(","message":")" + message + R"("}})";
}

TEST(AccessGate, ChecksInOrder) {
  auto secure = secure_state();
  std::string upper = kFingerprint;
  // toupper is undefined for negative values, hence the cast to unsigned char before the call.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    bool local;
    bool with_secure;
    std::string fingerprint;
    std::string message;  // "" admits
  };
  // Some rows break several rules at once to fix the order of the checks. The third is remote, has
  // no secure state and no fingerprint, yet must report the remote caller. The last four are local
  // and active, so just the fingerprint decides: empty, upper case, one character too long, one
  // too short.
  const std::vector<Case> cases = {
      {true, true, kFingerprint, ""},
      {false, true, kFingerprint, "access administration is local only"},
      {false, false, "", "access administration is local only"},
      {true, false, kFingerprint, "secure sharing is not active"},
      {true, true, "", "local server does not own the selected pool directory"},
      {true, true, upper, "local server does not own the selected pool directory"},
      {true, true, kFingerprint + "0", "local server does not own the selected pool directory"},
      {true, true, kFingerprint.substr(1), "local server does not own the selected pool directory"},
  };
  for (const Case& c : cases) {
    // A null state is how the gate is told that secure sharing is off.
    auto gate = require_local_admin(c.local, c.with_secure ? secure.get() : nullptr, c.fingerprint);
    if (c.message.empty()) {
      ASSERT_TRUE(gate) << gate.error().display();
      // Admission returns the store of that same state, so a handler gets at the keys through the
      // gate's result.
      EXPECT_EQ(*gate, secure->access_keys.get());
    } else {
      ASSERT_FALSE(gate) << c.message;
      EXPECT_EQ(gate.error().message().value_or(""), c.message);
      // Inactive sharing is a Usage error, which the handlers below answer with 400; the other
      // refusals are Permission and become 401.
      EXPECT_EQ(gate.error().kind(), c.message == "secure sharing is not active" ? ErrorKind::Usage
                                                                                  : ErrorKind::Permission);
    }
  }
}

TEST(AccessGate, FingerprintHeaderTable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string expected;
  };
  // A tab, a space and visible ASCII are accepted. The delete character or a byte above ASCII
  // makes the value count as empty, even after an otherwise right fingerprint, and the gate then
  // refuses it. In the repeated header the right value comes second and is ignored.
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"x-tarnwick-server-fingerprint", kFingerprint}}, kFingerprint},
      {{{"x-tarnwick-server-fingerprint", "a\tb ~"}}, "a\tb ~"},
      // Only the first field counts, and only when it is header text.
      {{{"x-tarnwick-server-fingerprint", "first"}, {"x-tarnwick-server-fingerprint", kFingerprint}}, "first"},
      {{{"x-tarnwick-server-fingerprint", kFingerprint + "\x7f"}}, ""},
      {{{"x-tarnwick-server-fingerprint", "caf\xc3\xa9"}}, ""},
  };
  for (const Case& c : cases) {
    RequestHeaders headers;
    for (const auto& [name, value] : c.fields) headers.add(name, value);
    EXPECT_EQ(fingerprint_header(headers), c.expected);
  }
}

TEST(AccessHandlers, WithoutSecureSharing) {
  const testing::TempDir dir;
  // The null pointer means that no secure state exists, although the caller counts as local.
  const HttpState local = served_state(true, nullptr, dir.path());
  const std::string inactive = error_body("Usage", "secure sharing is not active");

  Reply invite = call(handle_access_invite, local, "POST", {},
                      R"({"name":"laptop","server_fingerprint":")" + kFingerprint + R"("})");
  EXPECT_EQ(invite.status, 400u);
  EXPECT_EQ(invite.body, inactive);
  Reply keys = call(handle_access_keys, local, "GET", {{"x-tarnwick-server-fingerprint", kFingerprint}});
  EXPECT_EQ(keys.status, 400u);
  EXPECT_EQ(keys.body, inactive);
  // The fingerprint is empty here and the reply is the same as for the two calls above: inactive
  // sharing is found before fingerprints are compared.
  Reply revoke = call(handle_access_revoke, local, "POST", {},
                      R"({"id":")" + std::string(64, 'b') + R"(","server_fingerprint":""})");
  EXPECT_EQ(revoke.status, 400u);
  EXPECT_EQ(revoke.body, inactive);

  // The loopback listener's check passes with no key at all; elsewhere
  // nothing can be checked without a store.
  Reply check = call(handle_access_check, local, "GET");
  EXPECT_EQ(check.status, 200u);
  EXPECT_EQ(check.body, R"({"accepted":true})");
  // The bearer value has the length of a real secret, but there is no store to look it up in, so
  // the reply says that access is unavailable and does not call the key invalid.
  Reply remote_check = call(handle_access_check, state_of(false, nullptr), "GET",
                            {{"authorization", "Bearer " + std::string(64, 'c')}});
  EXPECT_EQ(remote_check.status, 401u);
  EXPECT_EQ(remote_check.body, error_body("Permission", "secure access is unavailable"));
}

TEST(AccessHandlers, StatusWithoutSecureSharingHasFiveKeys) {
  const testing::TempDir dir;
  const HttpState local = served_state(true, nullptr, dir.path());
  // Handed in by the test, so the expected text does not depend on the network of the machine. The
  // second has no interface, and the member must then be left out, not written as null.
  const std::vector<share_addresses::Candidate> addresses = {{"10.0.0.5", "eth0", "local"},
                                                             {"DESK", std::nullopt, "name"}};
  auto reply = access_status_reply(local, addresses);
  ASSERT_TRUE(reply) << reply.error().display();

  const std::string canonical = std::filesystem::canonical(dir.path()).string();
  std::string identity;
  // The identity is the canonical path as a list of byte values: /tmp would give 47,116,109,112.
  // The cast keeps bytes above 127 positive, as a signed char would print them as negative
  // numbers.
  for (const char byte : canonical) {
    identity += identity.empty() ? "" : ",";
    identity += std::to_string(static_cast<unsigned char>(byte));
  }
  // Goes through the JSON library so that special characters in the temporary path are quoted as
  // in the reply.
  const nlohmann::json pool_dir = dir.path().string();
  EXPECT_EQ(reply->dump(),
            R"({"addresses":[{"host":"10.0.0.5","interface":"eth0","kind":"local"},{"host":"DESK","kind":"name"}],)"
            R"("next_action":"Start secure serving with --shared-address to invite others.","pool_dir":)" +
                pool_dir.dump() + R"(,"pool_dir_identity":[)" + identity + R"(],"ready":false})");

  // The served handler answers the same on the loopback listener only.
  Reply served = call(handle_access_status, local, "GET");
  EXPECT_EQ(served.status, 200u);
  // The handler collects the machine's real addresses, so just the number of members is compared.
  EXPECT_EQ(nlohmann::json::parse(served.body).size(), 5u);
  // Secure sharing is active in this state, so the refusal comes from the listener alone.
  Reply remote = call(handle_access_status, served_state(false, secure_state(), dir.path()), "GET");
  EXPECT_EQ(remote.status, 401u);
  EXPECT_EQ(remote.body, error_body("Permission", "access administration is local only"));
}

TEST(AccessHandlers, StatusOfAPoolDirectoryThatIsGone) {
  const testing::TempDir dir;
  // Names a path inside the temporary directory that is not created. With a secure state present
  // and the caller local, the directory is what can fail.
  const std::filesystem::path gone = dir / "gone";
  Reply reply = call(handle_access_status, served_state(true, secure_state(), gone), "GET");
  // An Io error becomes status 500, and its path member tells the owner which directory could not
  // be read.
  EXPECT_EQ(reply.status, 500u);
  const nlohmann::json error = nlohmann::json::parse(reply.body).at("error");
  EXPECT_EQ(error.at("kind"), "Io");
  EXPECT_EQ(error.at("message"), "failed to access server registry");
  EXPECT_EQ(error.at("path"), gone.string());
}

}  // namespace
}  // namespace tarnwick::serve
