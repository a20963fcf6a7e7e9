/*
 * Exercises a browser sign-in store twice over: on an in-memory file whose writes can be counted
 * and made to fail, and on a real JSON file in a temporary directory. For the first, a fixture
 * makes two access keys, then a session store over them with a clock the test sets by hand. Tests
 * sign in, move the clock or revoke a key, and compare what a token resolves to, the map in memory
 * and the map last written. The file tests pin the stored text, its mode bits, the refused
 * contents, and that a reloaded store accepts an earlier token.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser_sessions/session_store.hpp"
#include "core/digest.hpp"
#include "support/engine_support.hpp"
#include "support/memory_key_file.hpp"

namespace tarnwick::browser_sessions {
using core::ErrorKind;
using core::Result;
using core::Status;
using core::fail;
using core::sha256_hex;

namespace {

namespace fs = std::filesystem;
using access_store::AccessKeyStore;

// The clock starts here and moves only when a test assigns it, so expiry can be checked to the
// second: a sign-in at this time expires at 1700000000 + 2592000 = 1702592000.
constexpr std::uint64_t kStart = 1'700'000'000;

// Binary mode keeps the bytes as stored, so comparisons are exact. A file that cannot be opened
// yields an empty string rather than an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// is narrowed. The narrowing matters: loading refuses a 0644 file with a Permission error, which
// would hide the content error a test is after.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

using testing::MemoryKeyFile;

// The sessions a store last wrote, and a switch that makes the next writes fail.
struct FileLog {
  // Empty until the first successful write. While it is empty, a read fails with an Io error
  // instead of returning an empty map.
  std::optional<SessionMap> stored;
  // Counts attempts, failed ones included, so an unchanged count proves that the store did not
  // even try to write.
  int writes = 0;
  bool fail_writes = false;
};

// The store takes ownership of this object, so the test keeps its own view through the shared log.
// Two stores made by one fixture write to the same log.
class MemorySessionFile final : public SessionFile {
 public:
  explicit MemorySessionFile(std::shared_ptr<FileLog> log) : log_(std::move(log)) {}
  Result<SessionMap> read() override {
    if (!log_->stored) return fail(ErrorKind::Io, "failed to read server state");
    return *log_->stored;
  }
  Status write(const SessionMap& sessions) override {
    ++log_->writes;
    // Refuses before touching the stored map, so the last good contents survive, as they would if
    // a real commit failed.
    if (log_->fail_writes) return fail(ErrorKind::Io, "failed to commit server state");
    log_->stored = sessions;
    return {};
  }

 private:
  std::shared_ptr<FileLog> log_;
};

class SessionStoreTest : public ::testing::Test {
 protected:
  // The order matters: the session store is built over the key store, and the tests need both ids
  // before they sign in. A failed open stops here, before the null result would be dereferenced.
  void SetUp() override {
    auto store = AccessKeyStore::open(std::string(64, 'a'), {}, std::make_unique<MemoryKeyFile>());
    ASSERT_TRUE(store);
    keys = std::shared_ptr<AccessKeyStore>(std::move(*store));
    key_id = new_key("laptop");
    other_id = new_key("phone");
    sessions = make_store();
  }

  // Creating a key returns its secret text, not its id. Authenticating with that text yields the
  // record that holds the id sessions refer to.
  std::string new_key(const std::string& name) {
    auto key = keys->create_access_key(name);
    EXPECT_TRUE(key);
    return keys->authenticate_access_key(*key).value().id;
  }

  // The clock lambda reads the fixture's field at each call, so assigning a new time affects a
  // store that already exists. Passing a map starts the store with those sessions without counting
  // a write.
  std::unique_ptr<BrowserSessionStore> make_store(SessionMap initial = {}) {
    return std::make_unique<BrowserSessionStore>(keys, std::make_unique<MemorySessionFile>(log), std::move(initial),
                                                 [this] { return now; });
  }

  // On failure this records the error and returns an empty string, so the calling test goes on and
  // may report further failures.
  std::string sign_in(const std::string& id) {
    auto token = sessions->create_browser_session(id);
    EXPECT_TRUE(token) << token.error().display();
    return token.value_or("");
  }

  std::shared_ptr<AccessKeyStore> keys;
  std::string key_id;
  std::string other_id;
  std::shared_ptr<FileLog> log = std::make_shared<FileLog>();
  // An empty value stands for a system clock that cannot give a time since 1970.
  std::optional<std::uint64_t> now = kStart;
  // Declared last so that it is destroyed first, while the clock field its lambda reads still
  // exists.
  std::unique_ptr<BrowserSessionStore> sessions;
};

TEST_F(SessionStoreTest, SignInKeepsOnlyTheTokenDigestAndWritesTheMap) {
  const std::string token = sign_in(key_id);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

  const SessionMap held = sessions->sessions_for_testing();
  ASSERT_EQ(held.size(), 1u);
  // The map is keyed by the digest of the token, so neither the memory copy nor the written copy
  // holds a text that could be sent back to sign in.
  EXPECT_EQ(held.begin()->first, sha256_hex(token));
  EXPECT_EQ(held.begin()->second, (Session{key_id, kStart + 2592000}));
  EXPECT_EQ(log->writes, 1);
  EXPECT_EQ(log->stored, held);

  auto grant = sessions->resolve_browser_session(token);
  ASSERT_TRUE(grant);
  EXPECT_TRUE(grant->same_grant(keys->find_access_key_by_id(key_id).value()));
  // Another token, and the same token in upper case, name no session.
  EXPECT_FALSE(sessions->resolve_browser_session(std::string(64, '0')));
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token made up of digits alone has no upper-case form of its own, so the check is skipped
  // then instead of failing on a rare random token.
  if (upper != token) {
    EXPECT_FALSE(sessions->resolve_browser_session(upper));
  }
  // Resolving writes nothing.
  EXPECT_EQ(log->writes, 1);
}

TEST_F(SessionStoreTest, ASessionEndsAtItsExpirySecondAndIsNeverExtended) {
  const std::string token = sign_in(key_id);
  // The last second of life. The lifetime is half open: the token resolves at expiry minus one and
  // is refused at expiry itself.
  now = kStart + 2592000 - 1;
  EXPECT_TRUE(sessions->resolve_browser_session(token));
  // The successful lookup one line up did not move the expiry; use does not renew a session.
  EXPECT_EQ(sessions->sessions_for_testing().begin()->second.expires_at, kStart + 2592000);
  now = kStart + 2592000;
  EXPECT_FALSE(sessions->resolve_browser_session(token));
  // It stays in the map until a sign-in prunes it.
  EXPECT_EQ(sessions->sessions_for_testing().size(), 1u);
  // Signing in with the other key drops the expired entry, so the map still has one session, now
  // with a different owner.
  sign_in(other_id);
  const SessionMap held = sessions->sessions_for_testing();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.begin()->second.key_id, other_id);

  // A clock before 1970 resolves nothing and signs nobody in.
  now.reset();
  EXPECT_FALSE(sessions->resolve_browser_session(token));
  auto refused = sessions->create_browser_session(key_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(refused.error().message(), "system clock is before Unix epoch");
}

TEST_F(SessionStoreTest, RevokingOrRemovingAKeyEndsItsSessions) {
  const std::string first = sign_in(key_id);
  const std::string second = sign_in(key_id);
  const std::string kept = sign_in(other_id);
  auto grant = sessions->resolve_browser_session(first);
  ASSERT_TRUE(grant);
  ASSERT_TRUE(keys->revoke_access_key(key_id));
  // The grant was taken before the revocation and still reports it, so a holder can notice the
  // change without resolving the token again.
  EXPECT_TRUE(grant->revoked());
  EXPECT_FALSE(sessions->resolve_browser_session(first));
  EXPECT_FALSE(sessions->resolve_browser_session(second));
  EXPECT_TRUE(sessions->resolve_browser_session(kept));

  // A session of a key the store does not hold (removed from keys.json).
  SessionMap orphan;
  // The expiry is still ten seconds ahead of the clock, so the refusal can only come from the
  // unknown key id.
  orphan.insert_or_assign(sha256_hex(std::string(64, 'f')), Session{std::string(64, '9'), kStart + 10});
  sessions = make_store(std::move(orphan));
  EXPECT_FALSE(sessions->resolve_browser_session(std::string(64, 'f')));
}

TEST_F(SessionStoreTest, TheCapCountsOnlyLiveSessions) {
  // All slots belong to one key, so a single revocation later makes every one of them dead at
  // once.
  for (std::size_t i = 0; i < kMaxSessions; ++i) sign_in(key_id);
  ASSERT_EQ(sessions->sessions_for_testing().size(), kMaxSessions);
  const int writes = log->writes;

  auto refused = sessions->create_browser_session(other_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(refused.error().message(), "too many active browser sessions");
  EXPECT_EQ(refused.error().hint(),
            "Sign out of an unused browser session or ask the owner to revoke an unused access key.");
  // A sign-in refused for lack of room leaves the file alone; the cap is checked before writing.
  EXPECT_EQ(log->writes, writes);

  // Once the key behind them is revoked, the prune makes room.
  ASSERT_TRUE(keys->revoke_access_key(key_id));
  const std::string token = sign_in(other_id);
  // All kMaxSessions entries of the revoked key are gone and the new one remains.
  EXPECT_EQ(sessions->sessions_for_testing().size(), 1u);
  EXPECT_TRUE(sessions->resolve_browser_session(token));
}

TEST_F(SessionStoreTest, SignOutRemovesTheSessionAndWritesOnlyWhenOneWasThere) {
  const std::string token = sign_in(key_id);
  const std::string other = sign_in(other_id);
  ASSERT_TRUE(sessions->delete_browser_session(token));
  EXPECT_FALSE(sessions->resolve_browser_session(token));
  EXPECT_TRUE(sessions->resolve_browser_session(other));
  // Two sign-ins and one removal make three writes.
  EXPECT_EQ(log->writes, 3);
  EXPECT_EQ(log->stored->size(), 1u);

  // Signing out is idempotent: a token already removed and one that was never issued both succeed,
  // without a write.
  ASSERT_TRUE(sessions->delete_browser_session(token));
  ASSERT_TRUE(sessions->delete_browser_session(std::string(64, 'e')));
  EXPECT_EQ(log->writes, 3);

  // An expired session still in the map is removed and the file rewritten.
  now = kStart + 2592000;
  ASSERT_TRUE(sessions->delete_browser_session(other));
  EXPECT_EQ(log->writes, 4);
  EXPECT_TRUE(log->stored->empty());
}

TEST_F(SessionStoreTest, AFailedWriteLeavesMemoryAsTheFileIs) {
  const std::string kept = sign_in(key_id);
  log->fail_writes = true;

  auto refused = sessions->create_browser_session(other_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to commit server state");
  // After the refused write the new session must not linger in memory, or it would work until a
  // restart and then vanish.
  EXPECT_EQ(sessions->sessions_for_testing(), *log->stored);

  auto not_removed = sessions->delete_browser_session(kept);
  ASSERT_FALSE(not_removed);
  EXPECT_EQ(not_removed.error().kind(), ErrorKind::Io);
  // The sign-out is lost with the write: the session is still there.
  EXPECT_TRUE(sessions->resolve_browser_session(kept));

  // When the file cannot be read back either, nothing stays in memory.
  log->stored.reset();
  // With no stored map to fall back on, the store gives up the sessions it held, including the one
  // that resolved just before.
  EXPECT_FALSE(sessions->create_browser_session(key_id));
  EXPECT_TRUE(sessions->sessions_for_testing().empty());
}

TEST(SessionStoreWithoutKeys, StaysEmptyAndIsNeverSaved) {
  BrowserSessionStore store;
  EXPECT_FALSE(store.has_access_store());
  auto refused = store.create_browser_session(std::string(64, '1'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(refused.error().message(), "browser sessions are unavailable");
  EXPECT_TRUE(store.sessions_for_testing().empty());
  EXPECT_FALSE(store.resolve_browser_session(std::string(64, '1')));
  // Signing out succeeds even here, since there is no session to remove.
  EXPECT_TRUE(store.delete_browser_session(std::string(64, '1')));
}

TEST(SessionCookies, AreTheExactTexts) {
  // Max-Age matches the session lifetime of 2592000 seconds, so cookie and session run out
  // together. The sign-out cookie must keep the same name and path, because a browser replaces a
  // cookie only when those match; Max-Age=0 then deletes it.
  EXPECT_EQ(sign_in_cookie(std::string(64, 'a')),
            "tarnwick_session=" + std::string(64, 'a') + "; Path=/v0; Max-Age=2592000; Secure; HttpOnly; SameSite=Strict");
  EXPECT_EQ(kSignOutCookie, "tarnwick_session=; Path=/v0; Max-Age=0; Secure; HttpOnly; SameSite=Strict");
}

// ---- the file -----------------------------------------------------------

class SessionFileTest : public ::testing::Test {
 protected:
  SessionFileTest() : state_dir_(tmp_ / ".tarnwick-serve") { EXPECT_EQ(::mkdir(state_dir_.c_str(), 0700), 0); }
  fs::path file() const { return state_dir_ / "browser-sessions.json"; }
  std::shared_ptr<AccessKeyStore> keys() const {
    auto store = AccessKeyStore::open(std::string(64, 'a'), {}, std::make_unique<MemoryKeyFile>());
    return std::shared_ptr<AccessKeyStore>(std::move(store.value()));
  }

  // Must stay above state_dir_: members are initialised in order of declaration, and the directory
  // path is built from this one.
  testing::TempDir tmp_;
  fs::path state_dir_;
};

TEST_F(SessionFileTest, WrittenCompactAndPrivateAndReadBack) {
  const std::string digest = std::string(64, 'd');
  SessionMap one;
  one.insert_or_assign(digest, Session{"k1", 42});
  ASSERT_TRUE(write_browser_sessions_state(file(), one));
  // The fields are written with key_id before expires_at, not in alphabetical order, and without
  // spaces.
  EXPECT_EQ(read_text(file()), "{\"" + digest + "\":{\"key_id\":\"k1\",\"expires_at\":42}}");
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type, and lstat would report
  // a link itself rather than its target.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_browser_sessions_state(file()).value(), one);

  ASSERT_TRUE(write_browser_sessions_state(file(), {}));
  EXPECT_EQ(read_text(file()), "{}");
}

TEST_F(SessionFileTest, ReaderTable) {
  struct Case {
    std::string text;
    std::optional<SessionMap> expected;  // nothing: refused as invalid
  };
  const std::string a = std::string(64, 'a');
  // Later items replace earlier ones with the same digest, as the reader is expected to do.
  const auto map_of = [](std::vector<std::pair<std::string, Session>> items) {
    SessionMap m;
    for (auto& [k, v] : items) m.insert_or_assign(k, v);
    return m;
  };
  // Field order, outer whitespace and unknown fields are accepted, but both known fields must be
  // present with the right type. Repeats are treated by level: a digest given twice keeps the
  // second session, while key_id given twice inside one session is refused.
  const std::vector<Case> cases = {
      {"{}", SessionMap{}},
      {" {\"" + a + "\":{\"expires_at\":7,\"key_id\":\"k\",\"other\":[1]}} ", map_of({{a, {"k", 7}}})},
      // A digest named twice: the later one stands.
      {"{\"" + a + "\":{\"key_id\":\"k\",\"expires_at\":1},\"" + a + "\":{\"key_id\":\"j\",\"expires_at\":2}}",
       map_of({{a, {"j", 2}}})},
      {"[]", std::nullopt},
      {"{\"" + a + "\":1}", std::nullopt},
      {"{\"" + a + "\":{\"expires_at\":7}}", std::nullopt},
      {"{\"" + a + "\":{\"key_id\":\"k\"}}", std::nullopt},
      {"{\"" + a + "\":{\"key_id\":7,\"expires_at\":7}}", std::nullopt},
      {"{\"" + a + "\":{\"key_id\":\"k\",\"expires_at\":-1}}", std::nullopt},
      {"{\"" + a + "\":{\"key_id\":\"k\",\"expires_at\":1.5}}", std::nullopt},
      {"{\"" + a + "\":{\"key_id\":\"k\",\"expires_at\":\"7\"}}", std::nullopt},
      {"{\"" + a + "\":{\"key_id\":\"k\",\"key_id\":\"j\",\"expires_at\":7}}", std::nullopt},
      {"{", std::nullopt},
  };
  for (const Case& c : cases) {
    write_text(file(), c.text);
    auto read = read_browser_sessions_state(file());
    if (c.expected) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().display();
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().kind(), ErrorKind::Corrupt) << c.text;
      EXPECT_EQ(read.error().message(), "invalid server state") << c.text;
    }
  }
}

TEST_F(SessionFileTest, LoadingStartsEmptyReadsTheFileOrStopsTheServer) {
  // Without a key store (the loopback listener) the directory is not looked at.
  write_text(file(), "not json");
  // Succeeds although the file holds no JSON; the same file stops the next load, which has a key
  // store.
  auto keyless = load_browser_sessions(nullptr, state_dir_);
  ASSERT_TRUE(keyless);
  EXPECT_FALSE((*keyless)->has_access_store());

  auto invalid = load_browser_sessions(keys(), state_dir_);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid server state");

  fs::remove(file());
  auto fresh = load_browser_sessions(keys(), state_dir_);
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_TRUE((*fresh)->sessions_for_testing().empty());
  // Loading from a directory without the file gives an empty store and does not create one.
  EXPECT_FALSE(fs::exists(file()));

  SessionMap one;
  // This session names an unknown key and expired nine seconds into 1970, yet it is loaded as it
  // stands: loading does not prune.
  one.insert_or_assign(std::string(64, 'b'), Session{"k", 9});
  ASSERT_TRUE(write_browser_sessions_state(file(), one));
  auto loaded = load_browser_sessions(keys(), state_dir_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->sessions_for_testing(), one);

  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  auto widened = load_browser_sessions(keys(), state_dir_);
  ASSERT_FALSE(widened);
  EXPECT_EQ(widened.error().kind(), ErrorKind::Permission);

  fs::remove(file());
  // The target does not exist, so the link must be noticed for itself; following it would look
  // like a missing file and start an empty store.
  fs::create_symlink(tmp_ / "elsewhere.json", file());
  auto linked = load_browser_sessions(keys(), state_dir_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "server state must not be a symbolic link");
}

TEST_F(SessionFileTest, ALoadedStoreSavesEverySignInToTheFile) {
  auto key_store = keys();
  auto store = load_browser_sessions(key_store, state_dir_).value();
  // The key is made after the store was loaded, which works because both share one key store
  // object.
  auto key = key_store->create_access_key("laptop").value();
  const std::string id = key_store->authenticate_access_key(key).value().id;
  const std::string token = store->create_browser_session(id).value();
  const SessionMap stored = read_browser_sessions_state(file()).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, sha256_hex(token));
  EXPECT_EQ(read_text(file()).find(token), std::string::npos);

  // A new store over the same file (a restart) resolves the token.
  auto restarted = load_browser_sessions(key_store, state_dir_).value();
  EXPECT_TRUE(restarted->resolve_browser_session(token));
}

}  // namespace
}  // namespace tarnwick::browser_sessions
