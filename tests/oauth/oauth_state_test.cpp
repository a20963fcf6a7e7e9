// The OAuth record set: its file form, the reading rules, pruning, and the
// update rule's behaviour when oauth.json cannot be written.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "core/digest.hpp"
#include "oauth/oauth_routes.hpp"
#include "oauth/oauth_server.hpp"
#include "oauth/oauth_state.hpp"
#include "support/engine_support.hpp"
#include "support/memory_keys.hpp"

namespace tarnwick::oauth {
using core::ErrorKind;
using core::Result;
using core::Status;
using core::fail;
using core::sha256_hex;

namespace {

using testing::TempDir;

// Sixty-four hex digits is the shape of a sha256_hex result, so these can stand in a hash field.
// They differ from each other so that a refresh hash cannot pass for a token hash.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// The records hang together: the code and the grant name client c1 and the given key, and the
// access token reaches both only through grant g1. Client c2 is the opposite case, with an expiry
// and no key.
OAuthState sample_state(const std::string& key_id) {
  OAuthState s;
  // The quotes and the newline in the name force the writer to escape, which the expected text
  // below checks.
  s.clients.push_back(Client{"c1", "Tool \"one\"\n", {"https://app.example/cb", "http://127.0.0.1:7/cb"}, std::nullopt,
                             key_id});
  s.clients.push_back(Client{"c2", "MCP client", {"http://localhost/cb"}, 1700000600, std::nullopt});
  s.codes.push_back(Code{kHashA, "c1", "https://app.example/cb", "challenge", "https://h/mcp", key_id, 1700000600});
  s.grants.push_back(Grant{"g1", "c1", "https://h/mcp", key_id, kHashB});
  s.access_tokens.push_back(AccessToken{kHashA, "g1", 1700000900});
  return s;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  {
    // The inner block ends the stream's life, so the text is flushed and closed before the mode
    // changes and before a test reads the file.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // State files are read only when private to their owner.
  std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Pins the exact bytes and not just a round trip, so a reordered member, added whitespace or a
// dropped null fails here.
TEST(OAuthStateFile, WritesCompactMembersInOrderAndReadsBack) {
  TempDir dir;
  const auto path = dir.path() / "oauth.json";
  const OAuthState state = sample_state("k1");
  ASSERT_TRUE(write_oauth_state(path, state));
  EXPECT_EQ(read_text(path),
            "{\"clients\":[{\"id\":\"c1\",\"name\":\"Tool \\\"one\\\"\\n\",\"redirect_uris\":[\"https://app.example/cb\","
            "\"http://127.0.0.1:7/cb\"],\"expires_at\":null,\"key_id\":\"k1\"},{\"id\":\"c2\",\"name\":\"MCP client\","
            "\"redirect_uris\":[\"http://localhost/cb\"],\"expires_at\":1700000600,\"key_id\":null}],\"codes\":[{\"hash\":"
            "\"" + kHashA + "\",\"client_id\":\"c1\",\"redirect_uri\":\"https://app.example/cb\",\"challenge\":\"challenge\","
            "\"resource\":\"https://h/mcp\",\"key_id\":\"k1\",\"expires_at\":1700000600}],\"grants\":[{\"id\":\"g1\","
            "\"client_id\":\"c1\",\"resource\":\"https://h/mcp\",\"key_id\":\"k1\",\"refresh_hash\":\"" + kHashB +
            "\"}],\"access_tokens\":[{\"hash\":\"" + kHashA + "\",\"grant_id\":\"g1\",\"expires_at\":1700000900}]}");
  auto back = read_oauth_state(path);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, state);

  // Empty lists are still written as arrays. They have to be, since the reader refuses a file that
  // lacks one of the four members.
  ASSERT_TRUE(write_oauth_state(path, OAuthState{}));
  EXPECT_EQ(read_text(path), R"({"clients":[],"codes":[],"grants":[],"access_tokens":[]})");
}

// The reader takes members in any order, ignores unknown ones and also accepts records as
// positional arrays. Missing, repeated, surplus or trailing content is refused.
TEST(OAuthStateFile, ReadingRules) {
  struct Case {
    const char* text;
    bool loads;
  };
  // A client may leave out expires_at and key_id, by name or by position, but a code may not leave
  // out its key_id. The six-element code array stops at the key and so lacks expires_at, while the
  // six-element client array has one element too many. A negative expiry is refused as well.
  const Case cases[] = {
      {R"( {"access_tokens":[],"grants":[],"codes":[],"clients":[],"later":{"x":[1]}} )", true},
      {R"({"clients":[],"codes":[],"grants":[]})", false},
      {R"({"clients":[],"clients":[],"codes":[],"grants":[],"access_tokens":[]})", false},
      {R"({"clients":[],"codes":[{"hash":"h","client_id":"c","redirect_uri":"r","challenge":"x","resource":"r","expires_at":1}],"grants":[],"access_tokens":[]})",
       false},
      {R"({"clients":[["c","n",["https://a/cb"],null]],"codes":[],"grants":[],"access_tokens":[]})", true},
      {R"({"clients":[],"codes":[["h","c","r","x","r","k"]],"grants":[],"access_tokens":[]})", false},
      {R"({"clients":[["c","n",["https://a/cb"],null,null,1]],"codes":[],"grants":[],"access_tokens":[]})", false},
      {R"({"clients":[{"id":"c","name":"n","redirect_uris":[]}],"codes":[],"grants":[],"access_tokens":[]})", true},
      {R"({"clients":[],"codes":[],"grants":[],"access_tokens":[{"hash":"h","grant_id":"g","expires_at":-1}]})", false},
      {R"({"clients":[],"codes":[],"grants":[],"access_tokens":[]} x)", false},
      {R"([[],[],[],[]])", true},
  };
  TempDir dir;
  const auto path = dir.path() / "oauth.json";
  for (const Case& c : cases) {
    write_text(path, c.text);
    auto read = read_oauth_state(path);
    EXPECT_EQ(read.has_value(), c.loads) << c.text;
    // Each refusal gives the same kind and the same general message, whatever rule was broken.
    if (!read) {
      EXPECT_EQ(read.error().kind(), ErrorKind::Corrupt) << c.text;
      EXPECT_EQ(read.error().message(), "invalid server state") << c.text;
    }
  }
}

// Prunes three copies of one state: while everything is current, at the expiry second, and after
// the key is revoked.
TEST(OAuthPrune, RevokedKeyTakesItsCodesGrantsTokensAndClients) {
  auto issued = testing::issue_memory_key();
  // This key is never revoked, so the store still holds a live key when the first one goes.
  auto other = issued.store->create_access_key("other");
  ASSERT_TRUE(other);
  OAuthState state = sample_state(issued.id);
  state.clients[1].expires_at = 100;  // expired registration
  const std::uint64_t now = 1000;
  state.codes[0].expires_at = now + 10;
  state.access_tokens[0].expires_at = now + 10;
  OAuthState kept = state;
  prune_oauth_state(kept, now, *issued.store);
  // Only c2 goes, because its expiry of 100 lies before 1000. Client c1 has no expiry and its key
  // is live.
  EXPECT_EQ(kept.clients.size(), 1u);
  EXPECT_EQ(kept.codes.size(), 1u);
  EXPECT_EQ(kept.grants.size(), 1u);
  EXPECT_EQ(kept.access_tokens.size(), 1u);

  // The token's expiry second itself no longer counts.
  OAuthState at_expiry = state;
  // The prune runs at 1010, exactly the expiry of the code and the token, and both go. The grant
  // has no expiry of its own and outlives its only access token.
  prune_oauth_state(at_expiry, now + 10, *issued.store);
  EXPECT_TRUE(at_expiry.access_tokens.empty());
  EXPECT_TRUE(at_expiry.codes.empty());
  EXPECT_EQ(at_expiry.grants.size(), 1u);

  ASSERT_TRUE(issued.store->revoke_access_key(issued.id));
  // The time is back at 1000, when the code and the token are still current, so only the revoked
  // key can remove them. The token holds no key id and goes because its grant does.
  prune_oauth_state(state, now, *issued.store);
  EXPECT_TRUE(state.clients.empty());
  EXPECT_TRUE(state.codes.empty());
  EXPECT_TRUE(state.grants.empty());
  EXPECT_TRUE(state.access_tokens.empty());
}

TEST(OAuthLookups, LiveClientAndForeignResource) {
  // Two records share one id, and the expired one comes first. At time 20 the lookup must pass
  // over the record that ended at 10 and go on to the one that lasts until 50.
  std::vector<Client> clients{Client{"c", "old", {}, 10, std::nullopt}, Client{"c", "new", {}, 50, std::nullopt}};
  ASSERT_NE(find_live_client(clients, "c", 20), nullptr);
  EXPECT_EQ(find_live_client(clients, "c", 20)->name, "new");
  // Expiry is exclusive: at 50 a client with expiry 50 is already gone. The next check uses time
  // 0, when both records are live, so only the letter case of the id can make it fail.
  EXPECT_EQ(find_live_client(clients, "c", 50), nullptr);
  EXPECT_EQ(find_live_client(clients, "C", 0), nullptr);

  // An empty list and a repeated resource are both acceptable. The comparison is exact, so one
  // trailing slash makes a resource foreign.
  EXPECT_FALSE(any_foreign_resource({}, "https://h/mcp"));
  EXPECT_FALSE(any_foreign_resource({"https://h/mcp", "https://h/mcp"}, "https://h/mcp"));
  EXPECT_TRUE(any_foreign_resource({"https://h/mcp", "https://h/mcp/"}, "https://h/mcp"));
}

// oauth.json behind switches: its writes and reads fail on demand.
class FaultyFile final : public OAuthStateFile {
 public:
  // Shared between the test and the file object, because the server takes ownership of the file
  // and the test must still flip switches and look at what was stored.
  struct Switches {
    bool fail_write = false;
    bool fail_read = false;
    int writes = 0;
    OAuthState stored;
  };
  explicit FaultyFile(std::shared_ptr<Switches> s) : s_(std::move(s)) {}
  Result<OAuthState> read() override {
    if (s_->fail_read) return fail(ErrorKind::Io, "failed to read server state");
    return s_->stored;
  }
  Status write(const OAuthState& state) override {
    // Counts attempts, including those that fail, so an unchanged count proves that no write was
    // even tried.
    ++s_->writes;
    if (s_->fail_write) return fail(ErrorKind::Io, "failed to persist server state");
    // Reached only on success. A failed write leaves the earlier records in place, which is what a
    // later read must return.
    s_->stored = state;
    return {};
  }

 private:
  std::shared_ptr<Switches> s_;
};

// Members are built in the order written, and the server needs the ones above it. The clock
// callback holds this fixture's address, so a fixture must not be copied or moved.
struct ServerFixture {
  testing::IssuedKey issued = testing::issue_memory_key();
  std::shared_ptr<FaultyFile::Switches> file = std::make_shared<FaultyFile::Switches>();
  std::uint64_t clock = 1000;
  // The deleter does nothing because issued owns the store. Being declared later, keys and server
  // are destroyed before it.
  std::shared_ptr<access_store::AccessKeyStore> keys{issued.store.get(), [](auto*) {}};
  std::shared_ptr<OAuthServerState> server = std::make_shared<OAuthServerState>(
      "https://h", keys, std::make_unique<FaultyFile>(file), OAuthState{}, nullptr, [this] { return clock; });

  // An empty result means the update went through, so the tests assert false for success. The
  // client lasts 600 seconds from the server's clock.
  std::optional<OAuthRefusal> add_client(const std::string& id) {
    return server->update([&](OAuthState& work, std::uint64_t now) {
      work.clients.push_back(Client{id, "n", {"https://a/cb"}, now + 600, std::nullopt});
      return Change::done();
    });
  }
  std::optional<OAuthRefusal> add_grant_with_token(const std::string& token) {
    return server->update([&](OAuthState& work, std::uint64_t now) {
      // Client "c" is never registered, yet the tests expect this grant to be honoured and kept,
      // so neither the lookup nor the prune may depend on a client record.
      work.grants.push_back(Grant{"g", "c", server->resource(), issued.id, kHashB});
      // The record holds only the digest, while the tests present the plain token to the lookup.
      work.access_tokens.push_back(AccessToken{sha256_hex(token), "g", now + 900});
      return Change::done();
    });
  }
};

TEST(OAuthUpdate, AFailedWriteReloadsTheFile) {
  ServerFixture f;
  ASSERT_FALSE(f.add_client("kept"));
  f.file->fail_write = true;
  auto refused = f.add_client("lost");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500u);
  EXPECT_EQ(refused->code, "server_error");
  // The refused client must vanish from memory too, leaving what the file holds: the client named
  // "kept". Reads still work here, so the server stays available.
  EXPECT_EQ(f.server->snapshot(), f.file->stored);
  ASSERT_EQ(f.server->snapshot().clients.size(), 1u);
  EXPECT_TRUE(f.server->available());
}

TEST(OAuthUpdate, AFailedWriteAndReReadMakeTheStateUnavailableUntilAReadSucceeds) {
  ServerFixture f;
  const std::string token(64, '7');
  ASSERT_FALSE(f.add_grant_with_token(token));
  ASSERT_TRUE(f.server->find_bearer_grant(token));

  // With both switches on, the write fails and so does the reload that follows, leaving the server
  // with no records it can vouch for.
  f.file->fail_write = true;
  f.file->fail_read = true;
  ASSERT_TRUE(f.add_client("lost"));
  EXPECT_FALSE(f.server->available());
  // Nothing is honoured while the records are unknown.
  EXPECT_FALSE(f.server->find_bearer_grant(token));
  // No client "c" exists, but the answer is a server error and not an unknown client, since the
  // server cannot tell at this point.
  auto live = f.server->live_client("c");
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().status, 500u);

  // Nothing is written over the file either, however often it is asked.
  f.file->fail_write = false;
  // Writes would succeed again but reads still fail. The count already includes the failed
  // attempt, and the next update must be refused before it adds another.
  const int writes = f.file->writes;
  auto refused = f.add_client("again");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "server_error");
  EXPECT_EQ(f.file->writes, writes);

  // Once the file reads again, the next update starts from what it holds.
  f.file->fail_read = false;
  ASSERT_FALSE(f.add_client("after"));
  EXPECT_TRUE(f.server->available());
  const OAuthState now = f.server->snapshot();
  ASSERT_EQ(now.grants.size(), 1u);
  // "lost" never reached the stored state, so "after" is the only client. The grant was stored
  // before the failure and comes back with the reload, and its token works again.
  ASSERT_EQ(now.clients.size(), 1u);
  EXPECT_EQ(now.clients[0].id, "after");
  EXPECT_TRUE(f.server->find_bearer_grant(token));
}

TEST(OAuthUpdate, ARefusalWithoutChangeWritesNothingAndDropsThePrune) {
  ServerFixture f;
  ASSERT_FALSE(f.add_client("old"));
  const int writes = f.file->writes;
  // The client was added at 1000 and expires at 1600; the clock now reads 1601.
  f.clock += 601;  // the client is now prunable
  auto refused = f.server->update([](OAuthState&, std::uint64_t) { return Change::refuse(kTemporarilyUnavailable); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429u);
  EXPECT_EQ(f.file->writes, writes);
  // The expired client is still there: a refusal throws away the whole working copy, including the
  // pruning already done on it.
  EXPECT_EQ(f.server->snapshot().clients.size(), 1u);
}

TEST(OAuthBearer, TokenExpiryResourceAndKey) {
  ServerFixture f;
  const std::string token(64, '5');
  ASSERT_FALSE(f.add_grant_with_token(token));
  // The token was issued at 1000 for 900 seconds, so 1899 is the last second in which it works and
  // 1900 is refused.
  f.clock += 899;
  EXPECT_TRUE(f.server->find_bearer_grant(token));
  // The lookup goes by the digest of the exact text, so a trailing space makes it a different
  // token.
  EXPECT_FALSE(f.server->find_bearer_grant(token + " "));
  EXPECT_FALSE(f.server->find_bearer_grant(""));
  f.clock += 1;
  EXPECT_FALSE(f.server->find_bearer_grant(token));
  // Back to 1899, so that the refusals below cannot be put down to expiry.
  f.clock -= 1;
  // A grant of another resource (the shared address changed) is refused.
  const std::string foreign(64, '6');
  ASSERT_FALSE(f.server->update([&](OAuthState& work, std::uint64_t now) {
    work.grants.push_back(Grant{"g2", "c", "https://old.example/mcp", f.issued.id, kHashB});
    work.access_tokens.push_back(AccessToken{sha256_hex(foreign), "g2", now + 900});
    return Change::done();
  }));
  EXPECT_FALSE(f.server->find_bearer_grant(foreign));
  EXPECT_TRUE(f.server->find_bearer_grant(token));
  // No update runs between the revocation and the lookup, so the lookup itself must ask the key
  // store and not wait for a prune.
  ASSERT_TRUE(f.issued.store->revoke_access_key(f.issued.id));
  EXPECT_FALSE(f.server->find_bearer_grant(token));

  // The metadata address puts the well-known segment between the host and the resource path /mcp.
  const auto challenge = f.server->bearer_challenge();
  EXPECT_EQ(challenge.status, 401u);
  EXPECT_EQ(challenge.body, R"({"error":"invalid_token"})");
  EXPECT_EQ(challenge.headers.find("www-authenticate").value_or(""),
            "Bearer resource_metadata=\"https://h/.well-known/oauth-protected-resource/mcp\"");
}

TEST(OAuthText, RedirectUriRules) {
  // Plain http is allowed only for loopback: localhost in any letter case, 127.x.x.x and [::1]. A
  // trailing dot or an IPv4-mapped address does not qualify. User info and a fragment, even an
  // empty one, are refused for https too. The prefix of the last two cases has 20 characters, so
  // they come to exactly 2048, which passes, and 2049, which does not.
  const std::pair<std::string, bool> cases[] = {
      {"https://app.example/cb", true},
      {"https://app.example/cb?x=1", true},
      {"http://localhost/cb", true},
      {"http://LocalHost:8080/cb", true},
      {"http://127.0.0.1/cb", true},
      {"http://127.9.9.9:1/cb", true},
      {"http://[::1]:3000/cb", true},
      {"http://localhost./cb", false},
      {"http://[::ffff:127.0.0.1]/cb", false},
      {"http://10.0.0.1/cb", false},
      {"http://app.example/cb", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"ftp://app.example/cb", false},
      {"https://user@app.example/cb", false},
      {"https://user:pw@app.example/cb", false},
      {"https://app.example/cb#", false},
      {"https://app.example/cb#x", false},
      {"/relative/cb", false},
      {"", false},
      {"https://app.example/" + std::string(2048 - 20, 'a'), true},
      {"https://app.example/" + std::string(2048 - 19, 'a'), false},
  };
  for (const auto& [uri, allowed] : cases) EXPECT_EQ(is_allowed_redirect_uri(uri), allowed) << uri;
}

TEST(OAuthText, EscapingAndChallenge) {
  // The ampersand of an entity already in the text is escaped again, so the page shows the input
  // exactly as it was typed.
  EXPECT_EQ(escape_html(R"(<a href="x">'&amp;'</a>)"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;amp;&#39;&lt;/a&gt;");
  // S256 is the SHA-256 of the verifier in base64url without padding, so 32 bytes become 43
  // characters, with - and _ in the alphabet.
  EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mJ0kcHB8b6R_JqgJ2dSItqQFr7Hxdo"),
            "H9RVtNKgjg-wO0EdzNc37SdJ_zRCYau5pXrcNfqjEMs");
}

}  // namespace
}  // namespace tarnwick::oauth
