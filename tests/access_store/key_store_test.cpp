/*
 * Drives the access key store through issuing, lookup, revocation and recovery, with an in-memory
 * file that can be told to fail and a clock the tests set. The fixture passes the file's decoded
 * records to the store at opening; after that the test and the store share the file state, so a
 * test can change or break it under a running store. Most checks compare three views: the stored
 * text, the listed summaries and grants handed out earlier. A separate test compares lookups with
 * a plain walk over look-alike records, and the last ones cover the JSON forms of records and
 * summaries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_store/key_store.hpp"
#include "api/access.hpp"
#include "core/digest.hpp"

namespace tarnwick::access_store {
using core::ErrorKind;
using core::Result;
using core::Status;
using core::fail;
using core::hex_lower;
using core::sha256;
using core::sha256_hex;

namespace {

const std::string kFingerprint(64, 'a');
// Same length and alphabet as the store's own fingerprint, so a key carrying it can be refused for
// its value alone.
const std::string kOtherFingerprint(64, 'b');
const std::string kUnavailable = "access key state is unavailable";

// keys.json as the fake holds it: the encoded text, read back through the
// decoder, so that every store test also runs the codec.
struct FakeFileState {
  std::optional<std::string> text;  // nothing: no file
  bool fail_writes = false;
  bool fail_reads = false;
  bool throw_on_write = false;
  // Counts attempts, including those that fail or throw. An unchanged count therefore proves that
  // the store did not try to write.
  int writes = 0;
  int reads = 0;

  // Goes around the failure switches and the read counter, so a test can see what is stored even
  // while the store itself cannot.
  std::vector<AccessRecord> records() const {
    if (!text) return {};
    auto decoded = decode_access_records(nlohmann::json::parse(*text));
    EXPECT_TRUE(decoded) << decoded.error();
    return decoded ? *decoded : std::vector<AccessRecord>{};
  }
  // Replaces the stored text without counting a write, which lets a test edit the file behind the
  // store's back.
  void set_records(const std::vector<AccessRecord>& records) { text = encode_access_records(records).dump(); }
};

// The store owns this object, but the state behind it is shared with the test. Switches flipped
// after opening take effect at once, and a second store opened on the same state finds the earlier
// text.
class FakeFile final : public AccessKeyFile {
 public:
  explicit FakeFile(std::shared_ptr<FakeFileState> state) : state_(std::move(state)) {}

  Result<std::vector<AccessRecord>> read() override {
    ++state_->reads;
    // A file with no text is an error here, not an empty list. Tests that need a successful reload
    // after a failed write issue a key first, so that there is text to read.
    if (state_->fail_reads || !state_->text) return fail(ErrorKind::Io, "failed to read server state");
    auto decoded = decode_access_records(nlohmann::json::parse(*state_->text));
    if (!decoded) return fail(ErrorKind::Corrupt, "invalid server state");
    return *decoded;
  }
  Status write(const std::vector<AccessRecord>& records) override {
    // Counted before either failure. Both failures come before the text is replaced, so a failed
    // write leaves the old content whole.
    ++state_->writes;
    if (state_->throw_on_write) throw std::bad_alloc();
    if (state_->fail_writes) return fail(ErrorKind::Io, "failed to persist server state");
    state_->set_records(records);
    return {};
  }

 private:
  std::shared_ptr<FakeFileState> state_;
};

// Takes what follows the last dot. Text without a dot comes back whole, because npos + 1 wraps to
// zero.
std::string secret_of(const std::string& key) { return key.substr(key.rfind('.') + 1); }

std::string upper(std::string text) {
  // The unsigned char parameter matters: toupper is undefined for negative values other than EOF.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

class KeyStoreTest : public ::testing::Test {
 protected:
  // Calling it again replaces the store with one built from the stored text, which is how a
  // restart is played. The clock callback reads the fixture's current value, so changing now needs
  // no reopening.
  void open() {
    auto opened = AccessKeyStore::open(kFingerprint, file->records(), std::make_unique<FakeFile>(file),
                                       [this] { return now; });
    ASSERT_TRUE(opened);
    store = std::move(*opened);
  }
  void SetUp() override { open(); }

  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and an empty string is handed back.
  std::string issue(std::string_view name = "laptop") {
    auto key = store->create_access_key(name);
    EXPECT_TRUE(key) << (key ? "" : key.error().display());
    return key ? *key : std::string();
  }
  std::vector<AccessKeySummary> list() {
    auto keys = store->list_access_keys();
    EXPECT_TRUE(keys) << (keys ? "" : keys.error().display());
    return keys ? *keys : std::vector<AccessKeySummary>{};
  }
  // Positions follow the order of issue. An out-of-range position throws instead of reading past
  // the list.
  std::string id_at(std::size_t position) { return list().at(position).id; }

  std::shared_ptr<FakeFileState> file = std::make_shared<FakeFileState>();
  // No value stands for a clock that cannot give a time since the epoch.
  std::optional<std::uint64_t> now = 1'700'000'000;
  // Declared last and so destroyed first, while the clock value its callback reads still exists.
  std::unique_ptr<AccessKeyStore> store;
};

void expect_error(const Status& status, ErrorKind kind, const std::string& message) {
  // Returns before error() is touched when the status is a success.
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), kind);
  EXPECT_EQ(status.error().message(), message);
}
// The same check for calls that return a value, so tests can pass either result type directly.
template <typename T>
void expect_error(const Result<T>& result, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().message(), message);
}

TEST_F(KeyStoreTest, FirstIssueWritesTheKeyTextAndItsVerifierOnly) {
  EXPECT_TRUE(list().empty());
  EXPECT_FALSE(file->text);
  const std::string key = issue("laptop");

  // A three-character tag, a dot, 64 fingerprint characters, a dot and 64 secret digits: 3 + 1 +
  // 64 + 1 + 64 = 133.
  ASSERT_EQ(key.size(), 133u);
  EXPECT_EQ(key.substr(0, 4), std::string(api::kAccessKeyVersionTag) + ".");
  EXPECT_EQ(key.substr(4, 65), kFingerprint + ".");
  const std::string secret = secret_of(key);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);

  std::array<std::uint8_t, 32> bytes{};
  // Two hex digits make one byte, so "1f" becomes 31. The verifier is the hash of these 32 raw
  // bytes, not of the 64-character text.
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(std::stoi(secret.substr(2 * i, 2), nullptr, 16));
  const std::string verifier = hex_lower(sha256(std::span<const std::uint8_t>(bytes)));
  const std::vector<AccessRecord> expected{{"laptop", verifier, false, 1'700'000'000}};
  EXPECT_EQ(file->records(), expected);
  // The file must hold the verifier alone; the secret exists in the returned key text.
  EXPECT_EQ(file->text->find(secret), std::string::npos);
  EXPECT_EQ(*file->text, R"([{"name":"laptop","verifier":")" + verifier +
                             R"(","revoked":false,"created_at":1700000000}])");

  const auto keys = list();
  ASSERT_EQ(keys.size(), 1u);
  // The id hashes the verifier's hex text, so it can be worked out again from the stored record
  // and needs no field of its own.
  EXPECT_EQ(keys[0].id, sha256_hex(verifier));
  EXPECT_EQ(keys[0].name, "laptop");
  // Issuing a key does not count as using it.
  EXPECT_FALSE(keys[0].last_used_at);
}

TEST_F(KeyStoreTest, NameRules) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
  };
  // Three bytes in UTF-8, so 42 of them take 126 bytes and 43 take 129.
  const std::string euro = "\xE2\x82\xAC";
  std::string euros_42, euros_43;
  for (int i = 0; i < 42; ++i) euros_42 += euro;
  euros_43 = euros_42 + euro;
  // The limit of 128 applies to bytes, after Unicode white space has been trimmed from both ends:
  // a space, 128 letters and a U+2028 still pass. Control characters are refused inside a name,
  // yet a tab or newline at an end is trimmed away. Invalid UTF-8 is refused too.
  const Case cases[] = {
      {std::string(128, 'n'), std::string(128, 'n')},
      {std::string(129, 'n'), std::nullopt},
      {euros_42, euros_42},
      {euros_43, std::nullopt},  // 43 characters, 129 bytes
      {"  laptop  ", "laptop"},
      {"\xE3\x80\x80\t laptop \xC2\xA0\n", "laptop"},  // ideographic space, no-break space
      {" " + std::string(128, 'n') + "\xE2\x80\xA8", std::string(128, 'n')},
      {"my laptop", "my laptop"},
      {"     ", std::nullopt},
      {"", std::nullopt},
      {"my\tlaptop", std::nullopt},
      {"my\x7flaptop", std::nullopt},
      {"my\xC2\x85laptop", std::nullopt},  // U+0085 inside
      {"my\xC2\x9Flaptop", std::nullopt},
      {"my\xFFlaptop", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int writes = file->writes;
    auto key = store->create_access_key(c.name);
    if (c.stored) {
      ASSERT_TRUE(key);
      // Accepted names pile up in the one store across the rows, so the newest record is the last.
      EXPECT_EQ(list().back().name, *c.stored);
      EXPECT_EQ(file->records().back().name, *c.stored);
    } else {
      expect_error(key, ErrorKind::Usage, "access key name must contain 1 to 128 characters");
      // A bad name has to be turned away before the file is touched.
      EXPECT_EQ(file->writes, writes);
    }
  }
}

TEST_F(KeyStoreTest, DuplicateNamesAreKept) {
  const std::string first = issue("ci");
  const std::string second = issue("ci");
  const auto keys = list();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].name, "ci");
  EXPECT_EQ(keys[1].name, "ci");
  // Ids derive from the secrets and not from the names, so two keys with one name can still be
  // revoked separately.
  EXPECT_NE(keys[0].id, keys[1].id);
  auto a = store->authenticate_access_secret(secret_of(first));
  auto b = store->authenticate_access_secret(secret_of(second));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->same_grant(*b));
}

// Both spellings decode to the same 32 bytes and so hash to the same verifier, which makes them
// one grant.
TEST_F(KeyStoreTest, BearerSecretOfEitherCase) {
  const std::string key = issue();
  auto lower = store->authenticate_access_secret(secret_of(key));
  auto upper_case = store->authenticate_access_secret(upper(secret_of(key)));
  ASSERT_TRUE(lower && upper_case);
  EXPECT_TRUE(lower->same_grant(*upper_case));
  EXPECT_FALSE(lower->revoked());

  const std::string secret = secret_of(key);
  // Covers a wrong length (0, 63 and 65 characters), a leading space, a last digit that is not
  // hex, a complete key where a bare secret belongs, and a well-formed secret that was not issued.
  for (const std::string& bad :
       {std::string(), secret.substr(1), secret + "0", " " + secret, secret.substr(0, 63) + "g", key,
        std::string(64, '0')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(store->authenticate_access_secret(bad));
  }
}

TEST_F(KeyStoreTest, CompleteKeyShape) {
  const std::string key = issue();
  const std::string secret = secret_of(key);
  const std::string tag(api::kAccessKeyVersionTag);
  auto by_secret = store->authenticate_access_secret(secret);
  ASSERT_TRUE(by_secret);

  auto whole = store->authenticate_access_key(key);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->id, id_at(0));
  EXPECT_TRUE(whole->grant.same_grant(*by_secret));
  // Upper case is accepted in the secret part, while the list below shows the tag and fingerprint
  // being compared exactly.
  EXPECT_TRUE(store->authenticate_access_key(tag + "." + kFingerprint + "." + upper(secret)));

  // A key must have exactly three parts with nothing before or after them, not even a newline. A
  // valid secret does not rescue a wrong tag or fingerprint.
  for (const std::string& bad : {
           key + ".",
           key + ".x",
           "." + key,
           tag + "." + upper(kFingerprint) + "." + secret,
           tag + "." + kOtherFingerprint + "." + secret,
           upper(tag) + "." + kFingerprint + "." + secret,
           tag + "." + kFingerprint + secret,
           tag + ".." + secret,
           tag + "." + kFingerprint + "." + secret.substr(1),
           " " + key,
           key + "\n",
           secret,
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(store->authenticate_access_key(bad));
  }
}

TEST_F(KeyStoreTest, RevocationReachesEveryLookupAndHolder) {
  const std::string key = issue("revoked");
  const std::string kept = issue("kept");
  const std::string id = id_at(0);
  // Two grants are taken by different lookups before the revocation, to show that both see the
  // change without asking the store again.
  auto holder = store->authenticate_access_secret(secret_of(key));
  auto other_holder = store->find_access_key_by_id(id);
  ASSERT_TRUE(holder && other_holder);

  ASSERT_TRUE(store->revoke_access_key(id));
  EXPECT_TRUE(holder->revoked());
  EXPECT_TRUE(other_holder->revoked());
  EXPECT_FALSE(store->authenticate_access_secret(secret_of(key)));
  EXPECT_FALSE(store->authenticate_access_key(key));
  EXPECT_FALSE(store->find_access_key_by_id(id));
  EXPECT_TRUE(list()[0].revoked);
  EXPECT_TRUE(file->records()[0].revoked);

  const int writes = file->writes;
  // Revoking a second time succeeds but has nothing to change, so no write follows.
  EXPECT_TRUE(store->revoke_access_key(id));
  EXPECT_EQ(file->writes, writes);

  auto still = store->authenticate_access_key(kept);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->grant.revoked());
  EXPECT_FALSE(list()[1].revoked);

  // An unknown id is an error, unlike one that is already revoked.
  expect_error(store->revoke_access_key(sha256_hex("nothing")), ErrorKind::NotFound, "access key not found");
}

TEST_F(KeyStoreTest, LastUseIsKeptInMemoryOnly) {
  const std::string key = issue();
  now = 1'700'000'100;
  // A successful lookup stamps the record with the clock's current time; lookup by id and by
  // complete key do the same further down.
  ASSERT_TRUE(store->authenticate_access_secret(secret_of(key)));
  EXPECT_EQ(list()[0].last_used_at, 1'700'000'100u);
  now = 1'700'000'200;
  ASSERT_TRUE(store->find_access_key_by_id(id_at(0)));
  EXPECT_EQ(list()[0].last_used_at, 1'700'000'200u);
  EXPECT_EQ(list()[0].created_at, 1'700'000'000u);

  open();  // a restart
  // The creation time comes back from the stored text, but the last use was not written there and
  // is lost with the old store.
  EXPECT_FALSE(list()[0].last_used_at);
  EXPECT_EQ(list()[0].created_at, 1'700'000'000u);
  ASSERT_TRUE(store->authenticate_access_key(key));
  EXPECT_EQ(list()[0].last_used_at, 1'700'000'200u);
}

TEST_F(KeyStoreTest, ClockBeforeTheEpochGivesNoTimes) {
  // Keys must still be issued and accepted without a time. Both times are then absent, and the
  // creation time is stored as null.
  now = std::nullopt;
  const std::string key = issue();
  ASSERT_TRUE(store->authenticate_access_secret(secret_of(key)));
  EXPECT_FALSE(list()[0].created_at);
  EXPECT_FALSE(list()[0].last_used_at);
  EXPECT_NE(file->text->find(R"("created_at":null)"), std::string::npos);
}

TEST_F(KeyStoreTest, IssueWhileTheFileCannotBeWritten) {
  const std::string first = issue("one");
  issue("two");
  // Besides giving a grant to watch, this lookup stamps the first record, which the reload check
  // below relies on.
  auto grant = store->authenticate_access_secret(secret_of(first));
  const auto before = file->records();

  // Writes fail but reads still work, so the store can fall back to what the file holds. The
  // unsaved third key must vanish from memory too.
  file->fail_writes = true;
  expect_error(store->create_access_key("three"), ErrorKind::Io, "failed to persist server state");
  EXPECT_EQ(file->records(), before);
  const auto keys = list();
  ASSERT_EQ(keys.size(), before.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i].name, before[i].name);
  // The reread text has no last-use times, so this value can come from nothing but the record
  // already in memory.
  EXPECT_EQ(keys[0].last_used_at, now);  // the reload keeps what it matched
  EXPECT_FALSE(grant->revoked());
  EXPECT_TRUE(store->authenticate_access_secret(secret_of(first)));

  file->fail_writes = false;
  issue("three");
  EXPECT_EQ(file->records().size(), 3u);
}

TEST_F(KeyStoreTest, RevokeWhileTheFileCannotBeWritten) {
  const std::string key = issue();
  auto grant = store->authenticate_access_secret(secret_of(key));
  file->fail_writes = true;
  expect_error(store->revoke_access_key(id_at(0)), ErrorKind::Io, "failed to persist server state");
  // A revocation that was not saved must not take effect in memory, or a restart would bring the
  // key back to life.
  EXPECT_FALSE(grant->revoked());
  EXPECT_FALSE(list()[0].revoked);
  EXPECT_TRUE(store->authenticate_access_key(key));
}

TEST_F(KeyStoreTest, FailedWriteAndReadDegradeUntilTheFileReadsAgain) {
  const std::string first = issue("one");
  const std::string second = issue("two");
  auto grant = store->authenticate_access_secret(secret_of(first));
  const auto stored = file->records();

  // With both directions failing, the store can neither save the change nor learn what the file
  // really holds, so it stops vouching for any key.
  file->fail_writes = true;
  file->fail_reads = true;
  expect_error(store->create_access_key("three"), ErrorKind::Io, "failed to persist server state");
  // Grants already handed out are cut off too, not just new lookups.
  EXPECT_TRUE(grant->revoked());
  EXPECT_FALSE(store->authenticate_access_secret(secret_of(first)));
  EXPECT_FALSE(store->authenticate_access_key(second));

  // Nothing may be written over the keys the file still holds.
  const int writes = file->writes;
  // Writing would work again here, but reading does not. The refusals show that the store insists
  // on a reread before it writes.
  file->fail_writes = false;
  expect_error(store->create_access_key("four"), ErrorKind::Internal, kUnavailable);
  // The argument is a verifier and matches no id, yet the answer is not "access key not found":
  // availability is checked before the id is looked up.
  expect_error(store->revoke_access_key(stored[0].verifier), ErrorKind::Internal, kUnavailable);
  expect_error(store->list_access_keys(), ErrorKind::Internal, kUnavailable);
  EXPECT_EQ(file->writes, writes);
  EXPECT_EQ(file->records(), stored);

  // Lookups alone never read the file back.
  file->fail_reads = false;
  EXPECT_FALSE(store->authenticate_access_secret(secret_of(first)));
  EXPECT_FALSE(store->find_access_key_by_id(sha256_hex(stored[1].verifier)));

  // Issuing reads the file back first and then appends, giving one, two and four. The key named
  // three was never saved and does not return.
  issue("four");
  const auto keys = list();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].name, "one");
  EXPECT_EQ(keys[2].name, "four");
  EXPECT_EQ(file->records().size(), 3u);
  auto renewed = store->authenticate_access_secret(secret_of(first));
  ASSERT_TRUE(renewed);
  EXPECT_FALSE(renewed->revoked());
  // Recovery makes new grants. The old one stays revoked for good, so its holder has to
  // authenticate again.
  EXPECT_FALSE(renewed->same_grant(*grant));
  EXPECT_TRUE(grant->revoked());
}

// Listing is a way out of the degraded state as well, with no write needed.
TEST_F(KeyStoreTest, ListReadsADegradedStoreBack) {
  issue("one");
  file->fail_writes = true;
  file->fail_reads = true;
  ASSERT_FALSE(store->create_access_key("two"));
  file->fail_writes = false;
  file->fail_reads = false;
  const auto keys = list();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].name, "one");
}

// A reload merges the file with memory: a record ends up revoked if either side says so, and a
// grant whose record has gone is revoked as well.
TEST_F(KeyStoreTest, ResyncNeverClearsARevocation) {
  const std::string a = issue("a");
  const std::string b = issue("b");
  const std::string c = issue("c");
  auto grant_a = store->authenticate_access_secret(secret_of(a));
  auto grant_b = store->authenticate_access_secret(secret_of(b));
  auto grant_c = store->authenticate_access_secret(secret_of(c));
  ASSERT_TRUE(store->revoke_access_key(id_at(0)));

  // The file is changed behind the store's back: a is active again, b is
  // revoked, c is gone. A failed write makes the store read it back.
  auto records = file->records();
  // After these edits the file disagrees with memory in three different ways, one for each key.
  records[0].revoked = false;
  records[1].revoked = true;
  records.pop_back();
  file->set_records(records);
  file->fail_writes = true;
  // The failed write is just the trigger for the reread; reads are left working.
  ASSERT_FALSE(store->create_access_key("d"));

  EXPECT_TRUE(grant_a->revoked());
  EXPECT_TRUE(grant_b->revoked());
  EXPECT_TRUE(grant_c->revoked());
  EXPECT_FALSE(store->authenticate_access_secret(secret_of(a)));
  EXPECT_FALSE(store->authenticate_access_key(b));
  const auto keys = list();
  // Key c is missing from the file, and d was not saved.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].revoked);
  EXPECT_TRUE(keys[1].revoked);

  file->fail_writes = false;
  issue("d");
  // The next successful write carries the remembered revocation of a back into the file.
  EXPECT_TRUE(file->records()[0].revoked);
}

// An exception during a write is turned into an error result, not passed to the caller. Unlike the
// degraded state, this one has no way back: listing and issuing still fail although the file reads
// and writes normally again.
TEST_F(KeyStoreTest, AFaultUnderTheLockMakesTheStoreUnusable) {
  const std::string key = issue();
  auto grant = store->authenticate_access_secret(secret_of(key));
  file->throw_on_write = true;
  expect_error(store->create_access_key("two"), ErrorKind::Internal, kUnavailable);
  file->throw_on_write = false;

  EXPECT_TRUE(grant->revoked());
  EXPECT_FALSE(store->authenticate_access_secret(secret_of(key)));
  EXPECT_FALSE(store->authenticate_access_key(key));
  expect_error(store->list_access_keys(), ErrorKind::Internal, kUnavailable);
  expect_error(store->create_access_key("three"), ErrorKind::Internal, kUnavailable);
  const int writes = file->writes;
  // The id is a valid one, since the throwing write left the first record in the file, so the
  // refusal is due to the store's state alone.
  expect_error(store->revoke_access_key(sha256_hex(file->records()[0].verifier)), ErrorKind::Internal, kUnavailable);
  EXPECT_EQ(file->writes, writes);
}

// The indexes answer exactly what a walk over the records in file order
// answers, for records that look alike.
TEST(KeyStoreIndex, AgreesWithAnInOrderWalk) {
  auto secret = [](std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return bytes;
  };
  auto verifier = [](const std::array<std::uint8_t, 32>& bytes) {
    return hex_lower(sha256(std::span<const std::uint8_t>(bytes)));
  };
  const auto s1 = secret(1), s2 = secret(2), s3 = secret(3), s4 = secret(4), s5 = secret(5);
  // The pairs share a verifier, so the first of them decides. By position, s1 finds nothing
  // because record 0 is revoked, s2 finds 2, s3 finds 5 because the upper-case text in 4 is not
  // equal, s4 finds 8 because 6 has a trailing space, and s5 matches nothing.
  const std::vector<AccessRecord> records{
      {"first of a pair, revoked", verifier(s1), true, 1},
      {"second of that pair", verifier(s1), false, 2},
      {"first of a pair", verifier(s2), false, 3},
      {"second of that pair", verifier(s2), true, 4},
      {"upper-case verifier", upper(verifier(s3)), false, 5},
      {"lower-case verifier", verifier(s3), false, 6},
      {"verifier with a space", verifier(s4) + " ", false, 7},
      {"empty verifier", "", false, 8},
      {"plain", verifier(s4), false, 9},
  };

  // Stops at the first match even when it is revoked, so a later active twin is not reached.
  auto walk = [&](auto equal) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (equal(records[i])) return records[i].revoked ? std::nullopt : std::optional(i);
    }
    return std::nullopt;
  };
  struct Probe {
    std::string text;
    std::optional<std::size_t> by_secret;  // filled from the walk
    std::optional<std::size_t> by_id;
  };
  std::vector<std::string> secrets;
  // Either case has to lead to the same record, and s5 adds a secret without one.
  for (const auto* s : {&s1, &s2, &s3, &s4, &s5}) {
    secrets.push_back(hex_lower(*s));
    secrets.push_back(upper(hex_lower(*s)));
  }
  std::vector<std::string> ids;
  // Look-alike verifiers still give separate ids: the upper-case, spaced and empty ones can be
  // found by id although no secret reaches them. The last id belongs to no record.
  for (const AccessRecord& r : records) ids.push_back(sha256_hex(r.verifier));
  ids.push_back(sha256_hex(verifier(s5)));

  // Hands the records straight to the store over a file that holds nothing. A new store for each
  // lookup keeps earlier last-use marks from blurring which record was hit.
  auto fresh_store = [&] {
    return std::move(*AccessKeyStore::open(kFingerprint, records,
                                           std::make_unique<FakeFile>(std::make_shared<FakeFileState>()),
                                           [] { return std::optional<std::uint64_t>(42); }));
  };
  // Tells which record a lookup reached by its last-use time, since grants do not give a position.
  // No mark means that the lookup failed.
  auto used_position = [](AccessKeyStore& store) -> std::optional<std::size_t> {
    auto keys = store.list_access_keys();
    std::optional<std::size_t> used;
    for (std::size_t i = 0; i < keys->size(); ++i) {
      if ((*keys)[i].last_used_at) {
        EXPECT_FALSE(used) << "two records used by one lookup";
        used = i;
      }
    }
    return used;
  };

  for (const std::string& text : secrets) {
    SCOPED_TRACE("secret " + text);
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    // Hashing yields lower-case hex and the walk compares it exactly, so the case of the probe
    // text drops out here.
    const std::string candidate = verifier(bytes);
    const auto expected = walk([&](const AccessRecord& r) { return r.verifier == candidate; });

    auto store = fresh_store();
    EXPECT_EQ(store->authenticate_access_secret(text).has_value(), expected.has_value());
    EXPECT_EQ(used_position(*store), expected);

    // Replaced so that the mark left by the bare-secret lookup cannot pass for one made by the
    // complete key.
    store = fresh_store();
    auto whole = store->authenticate_access_key(std::string(api::kAccessKeyVersionTag) + "." + kFingerprint + "." + text);
    EXPECT_EQ(whole.has_value(), expected.has_value());
    EXPECT_EQ(used_position(*store), expected);
  }
  for (const std::string& id : ids) {
    SCOPED_TRACE("id " + id);
    const auto expected = walk([&](const AccessRecord& r) { return sha256_hex(r.verifier) == id; });
    auto store = fresh_store();
    EXPECT_EQ(store->find_access_key_by_id(id).has_value(), expected.has_value());
    EXPECT_EQ(used_position(*store), expected);

    // Revocation marks the first record with the id, as the walk finds it.
    store = fresh_store();
    // Unlike the walk, this does not treat a revoked match as none, because revoking it again
    // succeeds. For the id shared by records 0 and 1 it stops at 0, and record 1 must stay active.
    const auto first = std::find_if(records.begin(), records.end(),
                                    [&](const AccessRecord& r) { return sha256_hex(r.verifier) == id; });
    auto revoked = store->revoke_access_key(id);
    ASSERT_EQ(revoked.has_value(), first != records.end());
    auto keys = store->list_access_keys();
    for (std::size_t i = 0; i < records.size(); ++i) {
      // The range check comes first so that no position is marked when the id is unknown.
      const bool marked = first != records.end() && i == static_cast<std::size_t>(first - records.begin());
      EXPECT_EQ((*keys)[i].revoked, records[i].revoked || marked) << i;
    }
  }
}

TEST(AccessRecordCodec, RoundTrip) {
  // Covers non-ASCII text, quotes that need escaping, an absent time and the largest 64-bit value,
  // which would lose digits if it passed through a double.
  const std::vector<AccessRecord> records{
      {"laptop", std::string(64, 'c'), false, 1'700'000'000},
      {"caf\xC3\xA9 \"quoted\"", std::string(64, 'd'), true, std::nullopt},
      {"big", std::string(64, 'e'), false, UINT64_MAX},
  };
  const std::string text = encode_access_records(records).dump();
  EXPECT_TRUE(text.starts_with(R"([{"name":"laptop","verifier":")" + std::string(64, 'c') +
                              R"(","revoked":false,"created_at":1700000000},)"))
      << text;
  EXPECT_NE(text.find(R"("revoked":true,"created_at":null})"), std::string::npos);
  auto decoded = decode_access_records(nlohmann::json::parse(text));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, records);
  EXPECT_EQ(encode_access_records({}).dump(), "[]");
}

TEST(AccessRecordCodec, DecodeRules) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Members may come in any order, unknown ones are ignored, and created_at may be missing or
  // null. Otherwise types are strict: 0 or "false" is no boolean, and a negative or fractional
  // time is refused. One bad record rejects the whole list, as the last row shows.
  const Case cases[] = {
      {R"([])", true},
      {R"([{"revoked":false,"verifier":"v","name":"n"}])", true},
      {R"([{"name":"n","verifier":"v","revoked":true,"created_at":null}])", true},
      {R"([{"name":"n","verifier":"v","revoked":true,"created_at":0,"extra":[1,2]}])", true},
      {R"({})", false},
      {R"(null)", false},
      {R"([[]])", false},
      {R"(["n"])", false},
      {R"([{"verifier":"v","revoked":false}])", false},
      {R"([{"name":1,"verifier":"v","revoked":false}])", false},
      {R"([{"name":"n","verifier":null,"revoked":false}])", false},
      {R"([{"name":"n","verifier":"v"}])", false},
      {R"([{"name":"n","verifier":"v","revoked":"false"}])", false},
      {R"([{"name":"n","verifier":"v","revoked":0}])", false},
      {R"([{"name":"n","verifier":"v","revoked":false,"created_at":-1}])", false},
      {R"([{"name":"n","verifier":"v","revoked":false,"created_at":1.5}])", false},
      {R"([{"name":"n","verifier":"v","revoked":false,"created_at":"5"}])", false},
      {R"([{"name":"n","verifier":"v","revoked":false},{"name":"n"}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_access_records(nlohmann::json::parse(c.text));
    EXPECT_EQ(decoded.has_value(), c.valid) << (decoded ? "" : decoded.error());
  }
  auto one = decode_access_records(nlohmann::json::parse(R"([{"revoked":true,"verifier":"v","name":"n"}])"));
  ASSERT_TRUE(one);
  // A missing created_at decodes to no value, the same as null.
  EXPECT_EQ(*one, (std::vector<AccessRecord>{{"n", "v", true, std::nullopt}}));
  // A value built in code rather than parsed holds a signed integer.
  nlohmann::json built = nlohmann::json::array({{{"name", "n"}, {"verifier", "v"}, {"revoked", false}, {"created_at", 7}}});
  // The parser stores 7 as unsigned, so a decoder that tested for that type alone would refuse
  // this value.
  ASSERT_TRUE(decode_access_records(built));
  EXPECT_EQ(decode_access_records(built)->at(0).created_at, 7u);
}

TEST(AccessKeySummaryJson, MembersInKeyOrderWithNullTimes) {
  // The null time comes before the 5 in the initializer, so the expected text also catches the two
  // times being swapped.
  const AccessKeySummary summary{"id1", "laptop", false, std::nullopt, 5};
  // Times without a value are written as null and not left out, so the set of members stays the
  // same.
  EXPECT_EQ(nlohmann::json(summary).dump(),
            R"({"created_at":null,"id":"id1","last_used_at":5,"name":"laptop","revoked":false})");
  // The second summary reverses which time is missing, and the conversion is made through a whole
  // list.
  const std::vector<AccessKeySummary> both{summary, {"id2", "x", true, 9, std::nullopt}};
  EXPECT_EQ(nlohmann::json(both)[1].dump(),
            R"({"created_at":9,"id":"id2","last_used_at":null,"name":"x","revoked":true})");
}

}  // namespace
}  // namespace tarnwick::access_store
