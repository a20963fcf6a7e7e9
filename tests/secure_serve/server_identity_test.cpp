/*
 * Checks what a secure server keeps on disk under its pool directory: the identity record, the
 * certificate and key copies it names, the lock, the listener address and the access keys. The
 * usual path through a test is to start on a fresh pool, change an option or a file, start again
 * and compare the directory from before with the one after. The state returned by a start holds
 * the server lock while it lives, so a test has to let one go before the next start, which is what
 * the inner blocks do. Other tests call the readers and writers directly.
 */
#include <gtest/gtest.h>

#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "access_store/key_file.hpp"
#include "api/access.hpp"
#include "api/identity_record.hpp"
#include "api/local_server.hpp"
#include "api/state_policy.hpp"
#include "secure_serve/server_identity.hpp"
#include "support/engine_support.hpp"
#include "support/tls_fixtures.hpp"

namespace tarnwick::secure_serve {
using core::CauseType;
using core::Error;
using core::ErrorKind;
using core::IoCause;
using core::Result;
using core::fail;

using api::Identity;
using api::SocketAddress;
using api::encode_identity;
using api::join_identity_file;
using api::kStateDirName;
using api::load_local_listener;
using api::parse_socket_address;
using api::read_identity;
using api::read_identity_state;
using api::read_pinned_fingerprint;
using api::socket_address_text;

namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file as the server's own would be: owner-only.
void put_private(const fs::path& path, std::string_view text) {
  testing::write_text(path, text);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0) << path;
}

// What a start may have changed about one entry of the state directory.
struct EntryState {
  std::string content;
  // What equal content would hide shows up in the other two fields: a file replaced by a rename
  // gets a new inode, and one rewritten in place gets a new modification time.
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const EntryState&) const = default;
};
using Snapshot = std::map<std::string, EntryState>;

Snapshot snapshot(const fs::path& dir) {
  Snapshot out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    // Keyed by file name, so the order in which the directory is read does not matter. A
    // subdirectory appears as `<dir>` and its content is not followed. The LL factor makes the
    // time a 64-bit count of nanoseconds.
    out[entry.path().filename()] = {entry.is_regular_file() ? read_text(entry.path()) : std::string("<dir>"),
                                    st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

std::size_t copies_of(const fs::path& dir, std::string_view stem) {
  std::size_t n = 0;
  // A bool adds as 0 or 1. Copies that identity.json no longer names are counted too. For keys the
  // stem has to include the dash: "key" alone would also match keys.json.
  for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().filename().string().starts_with(stem);
  return n;
}

// The subject alternative names of a PEM certificate file, as "DNS:…" and "IP:…".
std::vector<std::string> alt_names(const fs::path& cert_file) {
  auto cert = testing::parse_certificate_pem(read_text(cert_file));
  std::vector<std::string> out;
  // Returns a decoded list that the caller owns, or null when the extension is missing, in which
  // case the loop does not run and the result is empty.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // Takes a name that is not a DNS name for an IP address, so this fits certificates that carry
    // no other kinds.
    const ASN1_STRING* value = name->type == GEN_DNS ? name->d.dNSName : name->d.iPAddress;
    const unsigned char* data = ASN1_STRING_get0_data(value);
    const auto size = static_cast<std::size_t>(ASN1_STRING_length(value));
    if (name->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(data), size));
    } else if (size == 4) {
      std::array<unsigned char, 4> bytes{};
      std::copy_n(data, 4, bytes.begin());
      out.push_back("IP:" + boost::asio::ip::address_v4(bytes).to_string());
    } else {
      std::array<unsigned char, 16> bytes{};
      // Copies at most 16 bytes, and fewer when the value is shorter, leaving zeros behind, so
      // neither the value nor the array is overrun.
      std::copy_n(data, std::min<std::size_t>(size, 16), bytes.begin());
      out.push_back("IP:" + boost::asio::ip::address_v6(bytes).to_string());
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// The tests compare whole vectors, so the order counts as well: this is the order in which the
// names stand in a generated certificate, with the shared host after them.
const std::vector<std::string> kLoopbackNames = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};

std::vector<std::string> loopback_and(std::string extra) {
  auto names = kLoopbackNames;
  names.push_back(std::move(extra));
  return names;
}

// The error with its causes, for failure messages.
std::string describe(const Error& error) {
  std::string text = error.display();
  for (const auto& cause : error.cause_texts()) text += "; " + cause;
  return text;
}

void expect_error(const Error& error, ErrorKind kind, std::string_view message) {
  EXPECT_EQ(error.kind(), kind) << describe(error);
  EXPECT_EQ(error.message(), message) << describe(error);
}

// A pool directory in a temporary directory and the ways to start on it.
// The serve entry creates the pool directory before the state opens.
class ServerStateTest : public ::testing::Test {
 protected:
  ServerStateTest() { fs::create_directory(pool()); }
  fs::path pool() const { return tmp_ / "pool"; }
  fs::path state_dir() const { return pool() / kStateDirName; }
  fs::path identity_path() const { return state_dir() / "identity.json"; }

  // An argument left out stands for an option not given, which does not clear what is stored: a
  // stored address, pair or front certificate stays in force. The lock is held until the returned
  // state is destroyed.
  Result<SecureServerState> start(const std::optional<std::string>& shared = std::nullopt,
                                  const std::optional<TlsPair>& pair = std::nullopt,
                                  const std::optional<fs::path>& front = std::nullopt) {
    return open_server_state(pool(), shared, pair, front);
  }
  // Starts and stops again; the start must succeed.
  void start_once(const std::optional<std::string>& shared = std::nullopt,
                  const std::optional<TlsPair>& pair = std::nullopt,
                  const std::optional<fs::path>& front = std::nullopt) {
    // The state is destroyed on return and the lock goes with it. A failed ASSERT leaves just this
    // function; the calling test carries on.
    auto state = start(shared, pair, front);
    ASSERT_TRUE(state) << describe(state.error());
  }

  nlohmann::json identity() const { return nlohmann::json::parse(read_text(identity_path())); }
  // identity.json with one member replaced, or removed when `value` is discarded.
  void edit_identity(const std::string& member, const nlohmann::json& value) const {
    auto doc = identity();
    // A discarded value stands for removal because null cannot: null is a value a member can hold,
    // and for `browser_leaf_v1` the reader refuses null while it accepts an absent member.
    if (value.is_discarded()) {
      doc.erase(member);
    } else {
      doc[member] = value;
    }
    // nlohmann::json writes its members sorted by name, so the edited file has another member
    // order than the server's own; the reader does not depend on the order.
    put_private(identity_path(), doc.dump());
  }

  // A certificate and key made outside the program, in files of their own.
  TlsPair supplied_pair(EVP_PKEY* key, const std::string& name, long serial = 1) {
    // The files lie beside the pool and not in it. The same key with another serial gives a
    // certificate with different bytes and an unchanged public key.
    TlsPair pair{tmp_ / (name + "-cert.pem"), tmp_ / (name + "-key.pem")};
    testing::write_text(pair.cert, testing::self_signed_pem(key, name, serial));
    testing::write_text(pair.key, testing::pkcs8_pem(key));
    return pair;
  }
  fs::path front_cert(const std::string& name) {
    auto key = testing::make_key("P-256");
    const fs::path path = tmp_ / (name + "-front.pem");
    testing::write_text(path, testing::self_signed_pem(key.get(), name));
    return path;
  }

  TempDir tmp_;
};

bool is_copy_name(const std::string& name, std::string_view stem) {
  const std::string prefix = std::string(stem) + "-";
  if (!name.starts_with(prefix) || !name.ends_with(".pem")) return false;
  // The length cannot go below zero: the prefix ends in a dash and ".pem" starts with a dot, so
  // the two cannot overlap. For "cert-0011223344556677.pem" it is 25 - 5 - 4 = 16.
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  return digits.size() == 16 && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

TEST_F(ServerStateTest, FirstStartGeneratesAnIdentityForTheLoopbackNames) {
  auto state = start();
  ASSERT_TRUE(state) << describe(state.error());

  // ordered_json keeps the members as they stand in the file; plain json would sort them and hide
  // a change of order.
  const auto stored = nlohmann::ordered_json::parse(read_text(identity_path()));
  std::vector<std::string> members;
  for (const auto& item : stored.items()) members.push_back(item.key());
  EXPECT_EQ(members, (std::vector<std::string>{"cert_file", "key_file", "front_cert_file", "generated",
                                               "browser_leaf_v1", "shared_address"}));
  const std::string cert_file = stored["cert_file"];
  const std::string key_file = stored["key_file"];
  EXPECT_TRUE(is_copy_name(cert_file, "cert")) << cert_file;
  EXPECT_TRUE(is_copy_name(key_file, "key")) << key_file;
  EXPECT_TRUE(stored["front_cert_file"].is_null());
  EXPECT_EQ(stored["generated"], true);
  EXPECT_EQ(stored["browser_leaf_v1"], true);
  EXPECT_TRUE(stored["shared_address"].is_null());

  EXPECT_EQ(state->state_dir, state_dir());
  EXPECT_EQ(state->cert_path, state_dir() / cert_file);
  EXPECT_EQ(state->key_path, state_dir() / key_file);
  EXPECT_TRUE(state->server_lock.held());
  EXPECT_EQ(state->state_dir_pins.dir(), state_dir());
  EXPECT_FALSE(state->shared_address);
  // Without a front certificate, the fingerprint is that of the server's own certificate.
  EXPECT_EQ(state->server_fingerprint, api::read_certificate_fingerprint(state->cert_path).value());
  EXPECT_EQ(alt_names(state->cert_path), kLoopbackNames);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(state_dir())) names.push_back(entry.path().filename());
  // Directory order is unspecified, so the names are sorted before comparing. The list is
  // complete: four entries, and no temporary file or keys.json.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{cert_file, "identity.json", key_file, "lock"}));
  for (const auto& name : names) {
    struct stat st {};
    ASSERT_EQ(::lstat((state_dir() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }

  // No keys.json: a store without keys, and nothing written for it.
  auto keys = state->access_keys->list_access_keys();
  ASSERT_TRUE(keys) << describe(keys.error());
  EXPECT_TRUE(keys->empty());

  auto pinned = read_pinned_fingerprint(pool());
  ASSERT_TRUE(pinned) << describe(pinned.error());
  EXPECT_EQ(*pinned, state->server_fingerprint);
}

TEST_F(ServerStateTest, ARepeatedStartWritesNothing) {
  auto key = testing::make_key("P-256");
  const TlsPair pair = supplied_pair(key.get(), "owner");
  const fs::path front = front_cert("proxy");
  struct Case {
    const char* what;
    std::optional<std::string> shared;
    std::optional<TlsPair> pair;
    std::optional<fs::path> front;
  };
  // Each kind of option gets a repeat. A start that compared something wrongly would copy or renew
  // again on every run, and the directory would fill with unused copies.
  const Case cases[] = {
      {"no options", std::nullopt, std::nullopt, std::nullopt},
      {"shared address", "https://pool.example.com:9743/", std::nullopt, std::nullopt},
      {"supplied pair", std::nullopt, pair, std::nullopt},
      {"front certificate", "https://pool.example.com/", std::nullopt, front},
      {"pair and front", std::nullopt, pair, front},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh pool per case, as the stored identity of the case before would otherwise still be in
    // force.
    fs::remove_all(pool());
    fs::create_directory(pool());
    std::string fingerprint;
    {
      // Destroyed before the second start, which would otherwise find the lock taken and fail with
      // Busy.
      auto first = start(c.shared, c.pair, c.front);
      ASSERT_TRUE(first) << describe(first.error());
      fingerprint = first->server_fingerprint;
    }
    const Snapshot before = snapshot(state_dir());
    auto second = start(c.shared, c.pair, c.front);
    ASSERT_TRUE(second) << describe(second.error());
    EXPECT_EQ(second->server_fingerprint, fingerprint);
    EXPECT_EQ(second->shared_address, c.shared);
    EXPECT_EQ(snapshot(state_dir()), before);
  }
}

TEST_F(ServerStateTest, AnIdentityOfAnOlderServerIsRenewedWithItsKey) {
  std::string fingerprint;
  {
    auto first = start();
    ASSERT_TRUE(first) << describe(first.error());
    fingerprint = first->server_fingerprint;
  }
  // Without the member the record reads as `browser_leaf_v1` false, which on a generated identity
  // makes the next start renew the certificate.
  edit_identity("browser_leaf_v1", nlohmann::json::value_t::discarded);
  const auto old = identity();
  const std::string key_bytes = read_text(state_dir() / old["key_file"].get<std::string>());

  auto state = start();
  ASSERT_TRUE(state) << describe(state.error());
  const auto now = identity();
  EXPECT_NE(now["cert_file"], old["cert_file"]);
  EXPECT_EQ(now["key_file"], old["key_file"]);
  EXPECT_EQ(now["browser_leaf_v1"], true);
  EXPECT_EQ(now["generated"], true);
  // The fingerprint follows the public key and not the certificate's bytes, so clients that pinned
  // it still find a match after the renewal.
  EXPECT_EQ(state->server_fingerprint, fingerprint);
  EXPECT_EQ(read_text(state->key_path), key_bytes);
  EXPECT_EQ(copies_of(state_dir(), "key-"), 1u);
  // The old copy stays behind, named nowhere.
  EXPECT_TRUE(fs::exists(state_dir() / old["cert_file"].get<std::string>()));
}

TEST_F(ServerStateTest, TheSharedHostDecidesRenewalNotItsPort) {
  std::string fingerprint;
  {
    auto first = start("https://a.example:9743/");
    ASSERT_TRUE(first) << describe(first.error());
    fingerprint = first->server_fingerprint;
    EXPECT_EQ(alt_names(first->cert_path), loopback_and("DNS:a.example"));
  }
  const std::string first_cert = identity()["cert_file"];

  // Another host: a certificate for it, on the same key.
  {
    // The certificate names the host in lowercase, while the stored address keeps the spelling it
    // was given.
    auto state = start("https://B.example:9743/");
    ASSERT_TRUE(state) << describe(state.error());
    EXPECT_NE(identity()["cert_file"], first_cert);
    EXPECT_EQ(alt_names(state->cert_path), loopback_and("DNS:b.example"));
    EXPECT_EQ(state->server_fingerprint, fingerprint);
    EXPECT_EQ(identity()["shared_address"], "https://B.example:9743/");
  }

  // The same host on another port: only the stored address changes.
  const std::string second_cert = identity()["cert_file"];
  {
    // Hosts are compared without regard to case: the stored B.example and b.example are the same,
    // so no certificate is issued although both spelling and port changed.
    auto state = start("https://b.example:1234/");
    ASSERT_TRUE(state) << describe(state.error());
    EXPECT_EQ(identity()["cert_file"], second_cert);
    EXPECT_EQ(identity()["shared_address"], "https://b.example:1234/");
    EXPECT_EQ(copies_of(state_dir(), "cert-"), 2u);
  }

  // No address given: the stored one stays in force and nothing is written.
  const Snapshot before = snapshot(state_dir());
  auto state = start();
  ASSERT_TRUE(state) << describe(state.error());
  EXPECT_EQ(state->shared_address, "https://b.example:1234/");
  EXPECT_EQ(state->server_fingerprint, fingerprint);
  EXPECT_EQ(snapshot(state_dir()), before);
}

TEST_F(ServerStateTest, ARenewalWithoutASharedAddressKeepsNamingTheStoredHost) {
  start_once("https://pool.example.com:9743/");
  edit_identity("browser_leaf_v1", false);
  {
    // This start gets no address, so the host for the new certificate has to come from the stored
    // record.
    auto state = start();
    ASSERT_TRUE(state) << describe(state.error());
    EXPECT_EQ(identity()["browser_leaf_v1"], true);
    // Clients reaching the server by the shared address keep passing the
    // name check.
    EXPECT_EQ(alt_names(state->cert_path), loopback_and("DNS:pool.example.com"));
    EXPECT_EQ(state->shared_address, "https://pool.example.com:9743/");
  }
  const Snapshot before = snapshot(state_dir());
  auto again = start("https://pool.example.com:9743/");
  ASSERT_TRUE(again) << describe(again.error());
  EXPECT_EQ(snapshot(state_dir()), before);
}

TEST_F(ServerStateTest, SuppliedMaterialIsCopiedOnlyWhenItChanged) {
  auto key = testing::make_key("P-256");
  const TlsPair pair = supplied_pair(key.get(), "owner", 1);
  std::string generated_fingerprint;
  {
    auto state = start();
    ASSERT_TRUE(state) << describe(state.error());
    generated_fingerprint = state->server_fingerprint;
  }
  const std::string expected = api::read_certificate_fingerprint(pair.cert).value();
  // If the two fingerprints were equal, the checks below could pass without the supplied pair
  // being used.
  ASSERT_NE(expected, generated_fingerprint);

  // The first round copies the pair; the second finds the same bytes in the stored copies and adds
  // none, as the counts after the loop show.
  for (int i = 0; i < 2; ++i) {
    auto state = start(std::nullopt, pair);
    ASSERT_TRUE(state) << describe(state.error());
    EXPECT_EQ(state->server_fingerprint, expected);
    EXPECT_EQ(read_text(state->cert_path), read_text(pair.cert));
    EXPECT_EQ(read_text(state->key_path), read_text(pair.key));
  }
  // One copy of the pair beside the generated one.
  EXPECT_EQ(copies_of(state_dir(), "cert-"), 2u);
  EXPECT_EQ(copies_of(state_dir(), "key-"), 2u);
  // `generated` false keeps the server from renewing this certificate: it is the owner's, and
  // `browser_leaf_v1` is false without leading to a new one.
  EXPECT_EQ(identity()["generated"], false);
  EXPECT_EQ(identity()["browser_leaf_v1"], false);

  // Supplied material stays in force without the options, untouched.
  {
    const Snapshot before = snapshot(state_dir());
    // A new shared host would make the server reissue a generated certificate. A supplied one is
    // left as it is, whether or not it names the host.
    auto state = start("https://pool.example.com/");
    ASSERT_TRUE(state) << describe(state.error());
    EXPECT_EQ(state->server_fingerprint, expected);
    EXPECT_EQ(read_text(state->cert_path), read_text(pair.cert));
    auto after = snapshot(state_dir());
    // identity.json is left out of the comparison because this start stores the shared address in
    // it.
    after.erase("identity.json");
    auto expected_after = before;
    expected_after.erase("identity.json");
    EXPECT_EQ(after, expected_after);
  }

  // A certificate re-issued for the same key: new copies of both files.
  const auto old = identity();
  // Another serial and the same key: the certificate's bytes differ while the key's do not. The
  // pair is copied as a unit, so the key gets another copy too, with equal content.
  testing::write_text(pair.cert, testing::self_signed_pem(key.get(), "owner", 2));
  auto state = start(std::nullopt, pair);
  ASSERT_TRUE(state) << describe(state.error());
  EXPECT_NE(identity()["cert_file"], old["cert_file"]);
  EXPECT_NE(identity()["key_file"], old["key_file"]);
  EXPECT_EQ(read_text(state->key_path), read_text(state_dir() / old["key_file"].get<std::string>()));
  EXPECT_EQ(state->server_fingerprint, expected);
  // Three copies of either: the generated pair, the first supplied pair and this one. Old copies
  // are not deleted.
  EXPECT_EQ(copies_of(state_dir(), "cert-"), 3u);
  EXPECT_EQ(copies_of(state_dir(), "key-"), 3u);
}

TEST_F(ServerStateTest, ASuppliedPairThatDoesNotLoadWritesNothing) {
  start_once();
  const Snapshot before = snapshot(state_dir());
  auto key = testing::make_key("P-256");
  auto other = testing::make_key("P-256");
  TlsPair pair = supplied_pair(key.get(), "owner");
  testing::write_text(pair.key, testing::pkcs8_pem(other.get()));
  auto state = start(std::nullopt, pair);
  ASSERT_FALSE(state);
  expect_error(state.error(), ErrorKind::Usage, "invalid TLS certificate or key");
  // The pair is tried before a copy is made, so a bad one leaves the stored identity as it was.
  EXPECT_EQ(snapshot(state_dir()), before);
}

TEST_F(ServerStateTest, AFrontCertificateIsPinnedUntilAnotherReplacesIt) {
  const fs::path front = front_cert("proxy");
  const std::string front_fingerprint = api::read_certificate_fingerprint(front).value();
  std::string server_fingerprint;
  {
    auto state = start("https://pool.example.com/", std::nullopt, front);
    ASSERT_TRUE(state) << describe(state.error());
    // Clients meet the front certificate and not the server's own, so its fingerprint is the one
    // to pin. Both ways of asking, the open state and the reader of the pool directory, must agree
    // on it.
    EXPECT_EQ(state->server_fingerprint, front_fingerprint);
    EXPECT_EQ(read_pinned_fingerprint(pool()).value(), front_fingerprint);
    server_fingerprint = api::read_certificate_fingerprint(state->cert_path).value();
    const std::string front_file = identity()["front_cert_file"];
    EXPECT_TRUE(is_copy_name(front_file, "front")) << front_file;
    EXPECT_EQ(read_text(state_dir() / front_file), read_text(front));
  }
  ASSERT_NE(server_fingerprint, front_fingerprint);
  {
    const Snapshot before = snapshot(state_dir());
    auto state = start();
    ASSERT_TRUE(state) << describe(state.error());
    EXPECT_EQ(state->server_fingerprint, front_fingerprint);
    EXPECT_EQ(snapshot(state_dir()), before);
  }
  // Keys are issued for the pinned fingerprint.
  const fs::path other = front_cert("other-proxy");
  auto state = start(std::nullopt, std::nullopt, other);
  ASSERT_TRUE(state) << describe(state.error());
  const std::string other_fingerprint = api::read_certificate_fingerprint(other).value();
  EXPECT_EQ(state->server_fingerprint, other_fingerprint);
  EXPECT_EQ(copies_of(state_dir(), "front-"), 2u);
  // The key text carries the pinned fingerprint between two dots, so keys made after the change
  // hold the new one.
  auto key = state->access_keys->create_access_key("laptop");
  ASSERT_TRUE(key) << describe(key.error());
  EXPECT_NE(key->find("." + other_fingerprint + "."), std::string::npos);
}

TEST_F(ServerStateTest, AReplacedKeyCopyStopsTheRenewal) {
  start_once();
  edit_identity("browser_leaf_v1", false);
  const std::string identity_before = read_text(identity_path());
  const std::string key_file = identity()["key_file"];
  auto stranger = testing::make_key("P-256");
  // A valid key that is not the one the certificate was made for. Renewing on it would quietly
  // change the fingerprint that clients have pinned.
  put_private(state_dir() / key_file, testing::pkcs8_pem(stranger.get()));

  auto state = start();
  ASSERT_FALSE(state);
  expect_error(state.error(), ErrorKind::Corrupt, "renewed certificate changed the server public key");
  EXPECT_FALSE(state.error().path());
  EXPECT_FALSE(state.error().source());
  // The record is written after the check, so it still names the old certificate and the new copy
  // has no effect.
  EXPECT_EQ(read_text(identity_path()), identity_before);
  // The renewed copy was written before the check and is left unnamed.
  EXPECT_EQ(copies_of(state_dir(), "cert-"), 2u);
}

TEST_F(ServerStateTest, StoredNamesMustBePlainCopyNames) {
  start_once();
  const std::string good_cert = identity()["cert_file"];
  const std::string original = read_text(identity_path());
  struct Case {
    const char* member;
    std::string name;
  };
  // The names break the rule in different ways: a slash, two dots in a row, a capital, an empty
  // name, an absolute path, an underscore. "cert-..pem" would stay inside the directory but is
  // refused all the same.
  const Case cases[] = {
      {"cert_file", "sub/cert-0011223344556677.pem"},
      {"cert_file", "../cert-0011223344556677.pem"},
      {"cert_file", "cert-..pem"},
      {"cert_file", "Cert-0011223344556677.pem"},
      {"cert_file", ""},
      {"key_file", "/etc/passwd"},
      {"key_file", "key_0011.pem"},
      {"front_cert_file", "FRONT.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " = " + c.name);
    put_private(identity_path(), original);
    edit_identity(c.member, c.name);
    auto state = start();
    ASSERT_FALSE(state);
    expect_error(state.error(), ErrorKind::Corrupt, "invalid server identity file name");
    EXPECT_FALSE(state.error().path());
  }

  // The rule itself, as the readers apply it.
  EXPECT_EQ(join_identity_file(state_dir(), good_cert).value(), state_dir() / good_cert);
  EXPECT_TRUE(join_identity_file(state_dir(), "a-b.c-9"));
  EXPECT_FALSE(join_identity_file(state_dir(), "a..b"));
  EXPECT_FALSE(join_identity_file(state_dir(), "a b"));
  // The answer is yes or no, without an error: a refused name, one extra byte and a missing file
  // all give false. The last call expects an empty text, so a file that cannot be read must not
  // count as an empty one.
  EXPECT_FALSE(identity_file_matches(state_dir(), read_text(state_dir() / good_cert), "../" + good_cert));
  EXPECT_TRUE(identity_file_matches(state_dir(), read_text(state_dir() / good_cert), good_cert));
  EXPECT_FALSE(identity_file_matches(state_dir(), read_text(state_dir() / good_cert) + "\n", good_cert));
  EXPECT_FALSE(identity_file_matches(state_dir(), "", "cert-ffffffffffffffff.pem"));

  put_private(identity_path(), original);
  edit_identity("front_cert_file", "front-..pem");
  auto pinned = read_pinned_fingerprint(pool());
  ASSERT_FALSE(pinned);
  expect_error(pinned.error(), ErrorKind::Corrupt, "invalid server identity file name");
}

TEST_F(ServerStateTest, StoredCopiesMustExistAndBePrivate) {
  start_once();
  const fs::path cert = state_dir() / identity()["cert_file"].get<std::string>();
  // 0644 lets others read the copy, and that is enough to stop the start, even for a certificate,
  // which holds no secret.
  ASSERT_EQ(::chmod(cert.c_str(), 0644), 0);
  auto state = start();
  ASSERT_FALSE(state);
  expect_error(state.error(), ErrorKind::Permission, "server state must be private to its owner");
  EXPECT_EQ(state.error().path(), cert);

  fs::remove(cert);
  state = start();
  ASSERT_FALSE(state);
  expect_error(state.error(), ErrorKind::Io, "failed to inspect server state permissions");
  EXPECT_EQ(state.error().path(), cert);
}

TEST(IdentityRecord, IsWrittenInItsOrderAndReadStrictly) {
  Identity identity{"cert-1.pem", "key-1.pem", std::nullopt, true, true, "https://x.example/"};
  // Pins the exact bytes: fixed member order, no blanks, and null for an absent optional member
  // instead of leaving it out.
  EXPECT_EQ(encode_identity(identity).dump(),
            R"({"cert_file":"cert-1.pem","key_file":"key-1.pem","front_cert_file":null,"generated":true,)"
            R"("browser_leaf_v1":true,"shared_address":"https://x.example/"})");

  TempDir tmp;
  const fs::path state = tmp / kStateDirName;
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  const fs::path path = state / "identity.json";
  ASSERT_TRUE(write_identity_state(path, identity));
  EXPECT_EQ(read_text(path), encode_identity(identity).dump());
  auto back = read_identity_state(path);
  ASSERT_TRUE(back) << describe(back.error());
  EXPECT_TRUE(identity_eq(*back, identity));

  struct Case {
    const char* text;
    std::optional<Identity> expected;  // nothing: "invalid server state"
  };
  // `cert_file`, `key_file` and `generated` are required. The other three may be absent; null
  // stands for absent in two of them, but `browser_leaf_v1` has to be a boolean when present.
  // Unknown members are ignored and repeated ones refused. A six-element array in member order is
  // read like an object. Empty strings pass here, since the rule for names is applied when a name
  // is joined to the directory.
  const Case cases[] = {
      {R"({"cert_file":"c","key_file":"k","generated":false})", Identity{"c", "k", std::nullopt, false, false, std::nullopt}},
      {R"({"cert_file":"c","key_file":"k","generated":true,"front_cert_file":"f","shared_address":null,"extra":[1]})",
       Identity{"c", "k", "f", true, false, std::nullopt}},
      {R"({"cert_file":"c","key_file":"k","generated":true,"browser_leaf_v1":true})",
       Identity{"c", "k", std::nullopt, true, true, std::nullopt}},
      {R"({"key_file":"k","generated":true})", std::nullopt},
      {R"({"cert_file":"c","generated":true})", std::nullopt},
      {R"({"cert_file":"c","key_file":"k"})", std::nullopt},
      {R"({"cert_file":"c","key_file":"k","generated":"yes"})", std::nullopt},
      {R"({"cert_file":1,"key_file":"k","generated":true})", std::nullopt},
      {R"({"cert_file":"c","key_file":"k","generated":true,"browser_leaf_v1":null})", std::nullopt},
      {R"({"cert_file":"c","key_file":"k","generated":true,"shared_address":7})", std::nullopt},
      {R"({"cert_file":"c","key_file":"k","generated":true,"generated":false})", std::nullopt},
      {R"(["c","k",true])", std::nullopt},
      {R"(["c","k",null,true,false,"https://x.example/"])",
       Identity{"c", "k", std::nullopt, true, false, "https://x.example/"}},
      {R"({"cert_file":"","key_file":"k","generated":false,"shared_address":""})",
       Identity{"", "k", std::nullopt, false, false, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put_private(path, c.text);
    auto read = read_identity_state(path);
    if (c.expected) {
      ASSERT_TRUE(read) << describe(read.error());
      EXPECT_TRUE(identity_eq(*read, *c.expected));
    } else {
      ASSERT_FALSE(read);
      expect_error(read.error(), ErrorKind::Corrupt, "invalid server state");
      EXPECT_EQ(read.error().path(), path);
    }
  }

  // Two absent optional members are equal; any member that differs is not.
  Identity other = identity;
  EXPECT_TRUE(identity_eq(identity, other));
  other.shared_address.reset();
  EXPECT_FALSE(identity_eq(identity, other));
  other = identity;
  other.browser_leaf_v1 = false;
  EXPECT_FALSE(identity_eq(identity, other));
}

// The reader's failure is the cause of "invalid server state": what was
// wrong, then where reading stopped.
TEST(IdentityRecord, FailuresNameWhatWasWrongAndWhere) {
  // The outer object counts as a level: 1 + 126 arrays = 127 levels are read, 1 + 127 = 128 are
  // not. The refusal names the bracket that goes too deep, at column 5 + 127 = 132.
  const std::string deep_ok = R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string too_deep = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  struct Case {
    std::string text;
    std::string cause;  // a prefix when it ends in "..."
  };
  const Case cases[] = {
      {R"({"cert_file":"c","cert_file":"c","key_file":"k","generated":true})",
       "duplicate field `cert_file` at line 1 column 28"},
      {R"({"generated":true,"other":1})", "missing field `cert_file` at line 1 column 28"},
      {R"({"cert_file":"c","generated":true})", "missing field `key_file` at line 1 column 34"},
      {"{\"cert_file\":\"c\",\n\"key_file\":\"k\"}", "missing field `generated` at line 2 column 15"},
      {R"({"cert_file":"c","key_file":"k","generated":"yes"})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 49)"},
      {R"({"cert_file":"c","key_file":"k","generated":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 45"},
      {R"({"cert_file":"c","key_file":"k","generated":true,"browser_leaf_v1":null})",
       "invalid type: null, expected a boolean at line 1 column 71"},
      {R"({"cert_file":["c"],"key_file":"k","generated":true})",
       "invalid type: sequence, expected a string at line 1 column 18"},
      {R"("identity")", R"(invalid type: string "identity", expected struct Identity at line 1 column 10)"},
      {"null", "invalid type: null, expected struct Identity at line 1 column 4"},
      {R"(["c","k",null,true,false])", "invalid length 5, expected struct Identity with 6 elements at line 1 column 25"},
      {R"(["c","k",null,true,false,null,1])", "trailing characters at line 1 column 31"},
      {R"({"cert_file":"c","key_file":"k","generated":true} {})", "trailing characters at line 1 column 51"},
      {"\xEF\xBB\xBF{\"cert_file\":\"c\",\"key_file\":\"k\",\"generated\":true}",
       "byte order mark before the document at line 1 column 0"},
      {R"({"cert_file":)", "parse error at line 1, column 14: ..."},
      {"", "parse error at line 1, column 1: ..."},
      {deep_ok, "missing field `cert_file` at line 1 column 258"},
      {too_deep, "recursion limit exceeded at line 1 column 132"},
  };
  TempDir tmp;
  const fs::path state = tmp / kStateDirName;
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  const fs::path path = state / "identity.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put_private(path, c.text);
    auto read = read_identity_state(path);
    ASSERT_FALSE(read);
    expect_error(read.error(), ErrorKind::Corrupt, "invalid server state");
    EXPECT_EQ(read.error().path(), path);
    ASSERT_TRUE(read.error().source());
    EXPECT_EQ(read.error().source()->type(), CauseType::Json);
    const std::string cause = read.error().source()->display();
    if (c.cause.ends_with("...")) {
      EXPECT_TRUE(cause.starts_with(c.cause.substr(0, c.cause.size() - 3))) << cause;
    } else {
      EXPECT_EQ(cause, c.cause);
    }
    // Reading the text directly must give the same wording as the cause stored in the file error,
    // so the two paths cannot drift apart unnoticed.
    EXPECT_EQ(read_identity(c.text).error(), cause);
  }

  // A file that cannot be read is not a reading failure.
  fs::remove(path);
  auto missing = read_identity_state(path);
  ASSERT_FALSE(missing);
  expect_error(missing.error(), ErrorKind::Io, "failed to read server state");
}

TEST(IdentityFiles, CopiesAreNewPrivateFilesAndSourcesNameWhatFailed) {
  TempDir tmp;
  const fs::path state = tmp / kStateDirName;
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  auto first = write_identity_file(state, "front", "bytes");
  auto second = write_identity_file(state, "front", "bytes");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(is_copy_name(*first, "front")) << *first;
  EXPECT_EQ(read_text(state / *first), "bytes");
  struct stat st {};
  ASSERT_EQ(::lstat((state / *first).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  for (const char* what : {"certificate", "TLS key", "front certificate"}) {
    auto read = read_identity_source(tmp / "missing.pem", what);
    ASSERT_FALSE(read);
    expect_error(read.error(), ErrorKind::Io, std::string("failed to read owner ") + what);
    EXPECT_EQ(read.error().path(), tmp / "missing.pem");
    ASSERT_TRUE(read.error().source());
    EXPECT_EQ(read.error().source()->type(), CauseType::Io);
  }
}

// Writes one byte to a pipe and reads one back, so both sides wait for the
// other without any timing.
void signal_pipe(int fd) { ASSERT_EQ(::write(fd, "x", 1), 1); }
// Gives false at end of file, when the writing ends are closed without a byte sent, so a child
// that dies early does not leave the parent waiting. This depends on the parent having closed its
// own writing end.
bool wait_pipe(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 1;
}

TEST_F(ServerStateTest, OneServerAtATimeOwnsThePoolDirectory) {
  start_once();
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes the ends it does not use. Otherwise its own copy of the release pipe's
  // writing end would keep the read below from ending if the parent died.
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    int rc = 0;
    {
      auto held = open_server_state(pool(), std::nullopt, std::nullopt, std::nullopt);
      if (!held) rc = 2;
      // The byte is sent even when the open failed, so the parent does not block; the failure
      // reaches it through the exit code.
      if (::write(ready[1], "x", 1) != 1) rc = 3;
      char c = 0;
      if (::read(release[0], &c, 1) != 1) rc = 4;
    }
    ::_exit(rc);
  }
  ::close(ready[1]);
  ::close(release[0]);
  ASSERT_TRUE(wait_pipe(ready[0]));
  const Snapshot before = snapshot(state_dir());

  // Another shared host would normally renew the certificate and rewrite the record. The unchanged
  // snapshot shows that the lock is taken before such work begins.
  auto second = start("https://other.example/");
  ASSERT_FALSE(second);
  expect_error(second.error(), ErrorKind::Busy, "another server owns this pool directory");
  EXPECT_EQ(second.error().path(), state_dir());
  ASSERT_TRUE(second.error().source());
  EXPECT_EQ(second.error().source()->type(), CauseType::Io);
  // The cause keeps the errno of the lock attempt; EWOULDBLOCK says it was refused without
  // waiting.
  EXPECT_EQ(std::static_pointer_cast<const IoCause>(second.error().source())->code(), EWOULDBLOCK);
  EXPECT_EQ(snapshot(state_dir()), before);

  signal_pipe(release[1]);
  int status = 0;
  // Waits for the exit, not just for the signal: the child may hold the lock until it is done, and
  // the start below would then fail.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(release[1]);

  // The lock went with the process that held it.
  auto after = start();
  ASSERT_TRUE(after) << describe(after.error());
}

TEST_F(ServerStateTest, TheLockLastsAsLongAsTheStateThatHoldsIt) {
  auto first = start();
  ASSERT_TRUE(first) << describe(first.error());
  // The lock moves with the state. Overwriting the moved-from result destroys what is left in it,
  // which must not release the lock that `moved` now holds.
  SecureServerState moved = std::move(*first);
  first = fail(ErrorKind::Internal, "moved away");
  auto second = start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::Busy);

  // Assigning an empty state drops the held one and frees the lock, without waiting for the end of
  // a scope.
  moved = SecureServerState();
  auto third = start();
  ASSERT_TRUE(third) << describe(third.error());
}

TEST(SocketAddressText, RoundTripsIpAddressesOnly) {
  struct Case {
    const char* text;
    bool valid;
  };
  // An IPv6 address needs brackets and an IPv4 address must not have them. The port is plain
  // digits up to 65535, and 0 is accepted. A scope may be a number but not an interface name, and
  // short forms such as 127.1 are refused.
  const Case cases[] = {
      {"127.0.0.1:9700", true}, {"[::1]:9700", true},       {"0.0.0.0:0", true},
      {"[::]:65535", true},     {"[fe80::1%2]:80", true},   {"127.0.0.1", false},
      {"::1:9700", false},      {"[::1]", false},           {"127.0.0.1:65536", false},
      {"127.0.0.1:", false},    {"127.0.0.1:+80", false},   {"localhost:9700", false},
      {"[fe80::1%lo]:80", false}, {"127.1:80", false},      {"[127.0.0.1]:80", false},
      {" 127.0.0.1:80", false}, {"", false},
  };
  for (const Case& c : cases) {
    auto address = parse_socket_address(c.text);
    EXPECT_EQ(address.has_value(), c.valid) << c.text;
    if (address) {
      EXPECT_EQ(socket_address_text(*address), c.text);
    }
  }
}

TEST_F(ServerStateTest, TheLocalListenerAddressRoundTrips) {
  start_once();
  const fs::path local = state_dir() / "local.json";
  auto missing = load_local_listener(pool());
  ASSERT_FALSE(missing);
  expect_error(missing.error(), ErrorKind::Io, "failed to read server state");
  EXPECT_EQ(missing.error().path(), local);

  for (const char* text : {"127.0.0.1:9700", "[::1]:9701"}) {
    const SocketAddress address = parse_socket_address(text).value();
    ASSERT_TRUE(save_local_listener(state_dir(), address));
    EXPECT_EQ(read_text(local), "\"" + std::string(text) + "\"");
    auto loaded = load_local_listener(pool());
    ASSERT_TRUE(loaded) << describe(loaded.error());
    EXPECT_EQ(*loaded, address);
  }

  // Valid JSON, but a host name and not an IP address. That has its own message and no cause, as
  // nothing failed in reading the JSON.
  put_private(local, "\"localhost:9700\"");
  auto named = load_local_listener(pool());
  ASSERT_FALSE(named);
  expect_error(named.error(), ErrorKind::Corrupt, "invalid saved local listener address");
  EXPECT_EQ(named.error().path(), local);
  EXPECT_FALSE(named.error().source());

  for (const char* text : {"9700", "\"127.0.0.1:9700\" x", "[\"127.0.0.1:9700\"]"}) {
    put_private(local, text);
    auto bad = load_local_listener(pool());
    ASSERT_FALSE(bad) << text;
    expect_error(bad.error(), ErrorKind::Corrupt, "invalid server state");
    EXPECT_EQ(bad.error().path(), local);
  }
}

TEST_F(ServerStateTest, ReadersOfAMissingStateDirectoryFail) {
  auto local = load_local_listener(pool());
  ASSERT_FALSE(local);
  expect_error(local.error(), ErrorKind::Permission, "server state must use a private directory");
  auto pinned = read_pinned_fingerprint(pool());
  ASSERT_FALSE(pinned);
  expect_error(pinned.error(), ErrorKind::Permission, "server state must use a private directory");
}

TEST_F(ServerStateTest, AccessKeysSurviveARestartThroughKeysJson) {
  std::string key;
  {
    auto state = start();
    ASSERT_TRUE(state) << describe(state.error());
    // The blanks around the name are dropped before it is stored, as the record read back below
    // shows.
    auto issued = state->access_keys->create_access_key("  laptop ");
    ASSERT_TRUE(issued) << describe(issued.error());
    key = *issued;
  }
  auto records = access_store::read_access_keys_state(state_dir() / "keys.json");
  ASSERT_TRUE(records) << describe(records.error());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].name, "laptop");

  {
    auto state = start();
    ASSERT_TRUE(state) << describe(state.error());
    // The key text from the first start is what a client holds; it must be accepted by a state
    // that knows it from keys.json alone.
    auto found = state->access_keys->authenticate_access_key(key);
    ASSERT_TRUE(found);
    auto list = state->access_keys->list_access_keys();
    ASSERT_TRUE(list) << describe(list.error());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].id, found->id);
    ASSERT_TRUE(state->access_keys->revoke_access_key(found->id));
  }
  {
    auto state = start();
    ASSERT_TRUE(state) << describe(state.error());
    // The revocation was written to the file as well, so the next start knows of it.
    EXPECT_FALSE(state->access_keys->authenticate_access_key(key));
  }

  // A damaged key file stops the start instead of counting as empty, which would lock out the
  // holders of keys without a word.
  for (const char* text : {"[{\"name\":\"x\"}]", "{}", "[] x"}) {
    put_private(state_dir() / "keys.json", text);
    auto state = start();
    ASSERT_FALSE(state) << text;
    expect_error(state.error(), ErrorKind::Corrupt, "invalid server state");
    EXPECT_EQ(state.error().path(), state_dir() / "keys.json");
  }

  // The file still holds `[] x` from the last round. The Permission error shows that the mode is
  // checked before the content is parsed.
  ASSERT_EQ(::chmod((state_dir() / "keys.json").c_str(), 0640), 0);
  auto state = start();
  ASSERT_FALSE(state);
  expect_error(state.error(), ErrorKind::Permission, "server state must be private to its owner");
}

TEST_F(ServerStateTest, AKeyFileThatCanBeNeitherWrittenNorReadStopsTheKeysUntilItIsBack) {
  auto state = start();
  ASSERT_TRUE(state) << describe(state.error());
  auto& keys = *state->access_keys;
  auto first = keys.create_access_key("laptop");
  ASSERT_TRUE(first) << describe(first.error());
  auto held = keys.authenticate_access_key(*first);
  ASSERT_TRUE(held);

  const fs::path file = state_dir() / "keys.json";
  const fs::path aside = tmp_ / "keys.json.aside";
  fs::rename(file, aside);
  // A file can be neither renamed over a directory nor read from one, so both the commit and a
  // reread of the keys fail.
  ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);

  auto second = keys.create_access_key("phone");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::Io) << describe(second.error());
  EXPECT_EQ(second.error().message(), "failed to commit server state");
  // With the stored state unknown, the keys close: the grant already given out is revoked, a good
  // key is refused and the listing fails.
  EXPECT_TRUE(held->grant.revoked());
  EXPECT_FALSE(keys.authenticate_access_key(*first));
  auto list = keys.list_access_keys();
  ASSERT_FALSE(list);
  expect_error(list.error(), ErrorKind::Internal, "access key state is unavailable");
  // Nothing was left behind by the failed commit.
  EXPECT_EQ(copies_of(state_dir(), "keys.tmp-"), 0u);

  fs::remove(file);
  fs::rename(aside, file);
  // Listing alone brings the keys back once the file is readable; no restart is needed.
  list = keys.list_access_keys();
  ASSERT_TRUE(list) << describe(list.error());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "laptop");
  EXPECT_TRUE(keys.authenticate_access_key(*first));
  auto third = keys.create_access_key("tablet");
  ASSERT_TRUE(third) << describe(third.error());
  // Laptop and tablet. The phone, whose commit failed, did not slip in with the later write.
  EXPECT_EQ(access_store::read_access_keys_state(file).value().size(), 2u);
}

}  // namespace
}  // namespace tarnwick::secure_serve
