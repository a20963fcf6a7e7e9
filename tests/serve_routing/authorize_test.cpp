/*
 * Checks how authorize_request decides from a request's header fields and the server's HttpState,
 * and which pool names check_pool_name accepts. The fixture issues one key from a store backed by
 * MemoryKeyFile and pairs it with three states: one holding that store, one local, and one neither
 * local nor keyed. Results are reduced to their refusal message, so table rows compare plain
 * strings. gtest builds a new fixture for each test, so revoking the key in one leaves the others
 * untouched.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access_store/key_store.hpp"
#include "secure_serve/server_identity.hpp"
#include "serve/authorize.hpp"
#include "serve/http_router.hpp"
#include "serve_routing/routing_state.hpp"
#include "support/memory_key_file.hpp"

namespace tarnwick::serve {
using core::ErrorKind;
using core::Result;

namespace {

using access_store::AccessKeyStore;

using testing::MemoryKeyFile;

// Without a dot, rfind returns npos and adding 1 wraps to 0, so the whole key comes back.
std::string secret_of(const std::string& key) { return key.substr(key.rfind('.') + 1); }

// Takes a list of pairs rather than a map because a name may repeat and the order of repeats
// matters.
RequestHeaders headers_of_fields(const std::vector<std::pair<std::string, std::string>>& fields) {
  RequestHeaders headers;
  for (const auto& [name, value] : fields) headers.add(name, value);
  return headers;
}

class AuthorizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store starts with no records, so the key created next is its only one;
    // GrantSeesRevocation relies on that.
    auto store = AccessKeyStore::open(std::string(64, 'a'), {}, std::make_unique<MemoryKeyFile>());
    ASSERT_TRUE(store);
    auto key = (*store)->create_access_key("laptop");
    ASSERT_TRUE(key);
    secret = secret_of(*key);
    auto secure = std::make_shared<secure_serve::SecureServerState>();
    // The key has to be created before this move; afterwards the store is reached through
    // remote->secure->access_keys.
    secure->access_keys = std::move(*store);
    remote = std::make_unique<HttpState>(state_of(false, std::move(secure)));
  }

  // The message of the refusal, or "" for an admission.
  static std::string outcome(const Result<std::optional<api::AccessGrant>>& result) {
    if (result) return "";
    // A wrong kind fails the test here, yet the message is still returned for the caller's
    // comparison.
    EXPECT_EQ(result.error().kind(), ErrorKind::Permission);
    return result.error().message().value_or("");
  }

  std::string secret;
  // A pointer because it can only be built in SetUp, once the key store exists; the two states
  // below need no store.
  std::unique_ptr<HttpState> remote;
  HttpState local = state_of(true, nullptr);
  HttpState keyless = state_of(false, nullptr);
};

TEST_F(AuthorizeTest, BearerAndSessionTable) {
  const std::string cookie = "tarnwick_session=" + std::string(64, 'c');
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string message;
  };
  // An absent Authorization field and an empty one give different refusals: "missing access key"
  // against "invalid access key".
  const std::vector<Case> cases = {
      {{{"authorization", "Bearer " + secret}}, ""},
      {{}, "missing access key"},
      {{{"authorization", ""}}, "invalid access key"},
      {{{"authorization", "bearer " + secret}}, "invalid access key"},
      {{{"authorization", "Bearer  " + secret}}, "invalid access key"},
      {{{"authorization", "Bearer " + std::string(64, '0')}}, "invalid access key"},
      // Only the first Authorization field counts.
      {{{"authorization", "Bearer x"}, {"authorization", "Bearer " + secret}}, "invalid access key"},
      // A session cookie alone is a browser session; with any Authorization
      // field the field alone decides.
      {{{"cookie", cookie}}, "browser session ended"},
      {{{"cookie", cookie}, {"authorization", "Bearer " + secret}}, ""},
      {{{"cookie", cookie}, {"authorization", "nope"}}, "invalid access key"},
  };
  for (const Case& c : cases) {
    const RequestHeaders headers = headers_of_fields(c.fields);
    EXPECT_EQ(outcome(authorize_request(headers, *remote)), c.message) << (c.fields.empty() ? "" : c.fields[0].second);
    // The loopback listener admits everything with no grant.
    auto admitted = authorize_request(headers, local);
    ASSERT_TRUE(admitted);
    EXPECT_FALSE(admitted->has_value());
  }
}

TEST_F(AuthorizeTest, ServerWithoutKeyStoreRefusesEveryCredential) {
  EXPECT_EQ(outcome(authorize_request(headers_of_fields({{"authorization", "Bearer " + secret}}), keyless)),
            "secure access is unavailable");
  // Without credentials the message is still the unavailable one, so the lack of a store outranks
  // a missing key.
  EXPECT_EQ(outcome(authorize_request(headers_of_fields({}), keyless)), "secure access is unavailable");
}

TEST_F(AuthorizeTest, GrantSeesRevocation) {
  auto grant = authorize_request(headers_of_fields({{"authorization", "Bearer " + secret}}), *remote);
  ASSERT_TRUE(grant && grant->has_value());
  EXPECT_FALSE((*grant)->revoked());
  auto keys = remote->secure->access_keys->list_access_keys();
  ASSERT_TRUE(keys && keys->size() == 1);
  ASSERT_TRUE(remote->secure->access_keys->revoke_access_key((*keys)[0].id));
  // The grant was taken before the revocation and still reports it, so it follows the key's
  // current state.
  EXPECT_TRUE((*grant)->revoked());
  EXPECT_EQ(outcome(authorize_request(headers_of_fields({{"authorization", "Bearer " + secret}}), *remote)),
            "invalid access key");
}

TEST(CheckPoolName, SlashIsRefusedBackslashPasses) {
  auto refused = check_pool_name("a/b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Usage);
  EXPECT_EQ(refused.error().message(), "pool name must not contain path separators");
  EXPECT_EQ(check_pool_name("a\\b").value(), "a\\b");
  EXPECT_EQ(check_pool_name("").value(), "");
}

}  // namespace
}  // namespace tarnwick::serve
