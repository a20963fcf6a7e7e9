// Browser trust: which certificates count as restricted TLS leaves, the
// user's NSS trust store driven through the real certutil (a database made
// by the test in a home of its own), and the whole path against a real
// server whose connection is saved.
#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "api/access.hpp"
#include "api/browser_opener.hpp"
#include "api/browser_trust.hpp"
#include "api/nss_trust_store.hpp"
#include "api/restricted_leaf.hpp"
#include "api/saved_connections.hpp"
#include "core/digest.hpp"
#include "core/pool.hpp"
#include "support/env_guard.hpp"
#include "support/serve_fixture.hpp"
#include "support/tls_fixtures.hpp"

namespace tarnwick::testing {
using core::ErrorKind;
using core::EvpPkeyPtr;
using core::X509Ptr;
using core::hex_lower;
using core::sha256;

using api::AccessKey;
using api::browser_trust_status;
using api::check_restricted_leaf;
using api::import_root_certificate;
using api::install_browser_trust;
using api::open_browser;
using api::parse_access_key;
using api::remove_browser_trust;
using api::root_certificate_installed;
using api::save_saved_connection;

namespace {

namespace fs = std::filesystem;
using namespace tarnwick::api;

struct Ext {
  int nid = NID_undef;  // NID_undef: a private extension of unknown type
  // Written in OpenSSL's extension config syntax, where a leading "critical," sets the critical
  // flag. It is not read when nid is NID_undef, so a bare {} stands for the private extension.
  std::string value;
};

// A self-signed certificate with exactly these extensions, in this order.
std::vector<std::uint8_t> certificate_with(const std::vector<Ext>& exts) {
  // Generated once and shared by all the certificates built here, so differences between them come
  // from the extensions, the validity times and the signature, not from the key.
  static EvpPkeyPtr key = make_key("P-256");
  X509Ptr cert(X509_new());
  // Extensions exist only in version 3 certificates.
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 3);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  // This pointer belongs to the certificate and must not be freed. Setting the same name as issuer
  // below, together with signing by the certificate's own key, makes the result self-signed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("leaf"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  for (const Ext& e : exts) {
    X509_EXTENSION* ext = nullptr;
    if (e.nid == NID_undef) {
      ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1);
      ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
      // The length is given as 2 because the data holds a zero byte; measuring it as a C string
      // would stop after one byte.
      ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
      // The third argument marks the extension critical. The object and the data are copied into
      // the extension, so both originals are freed right after.
      ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, data);
      ASN1_OBJECT_free(oid);
      ASN1_OCTET_STRING_free(data);
    } else {
      ext = X509V3_EXT_conf_nid(nullptr, nullptr, e.nid, e.value.c_str());
    }
    if (ext == nullptr) throw std::runtime_error("bad extension " + e.value);
    // Position -1 appends, which keeps the caller's order and lets the same type appear twice, as
    // the cases with two name or two usage extensions need. The certificate takes a copy, so ext
    // is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields set above; a change after this
  // point would invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("signing failed");
  // The first call, with a null output, only returns the encoded length. The second writes the
  // bytes and moves its pointer past them, hence the separate variable out.
  int n = i2d_X509(cert.get(), nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

// CA:FALSE is the default value and DER leaves defaults out, so this encodes as an empty sequence.
// That is the "empty basic constraints" of the table below.
const Ext kBasic{NID_basic_constraints, "critical,CA:FALSE"};
const Ext kUsage{NID_key_usage, "critical,digitalSignature"};
const Ext kServer{NID_ext_key_usage, "serverAuth"};

// Accepted cases fix what may vary: extension order, extra name types, a non-critical key usage
// and an unknown critical extension. Apart from the one with no extensions at all, each refused
// case departs from an acceptable leaf in one extension, so a failure points at one rule.
TEST(RestrictedLeaf, AcceptsOnlyLeavesThatServeTlsAlone) {
  struct Case {
    std::string what;
    std::vector<Ext> exts;
    std::vector<std::string> names;  // empty: refused
  };
  // In the first case four name entries yield three results: the e-mail entry is dropped and the
  // rest keep their order. "IP:::1" is the prefix "IP:" followed by the address ::1. With two name
  // extensions, the names are joined in the order the extensions appear.
  const std::vector<Case> cases{
      {"names in certificate order",
       {{NID_subject_alt_name, "DNS:pool.example,IP:127.0.0.1,email:a@b.example,IP:::1"}, kBasic, kUsage, kServer},
       {"pool.example", "127.0.0.1", "::1"}},
      {"IPv6 loopback alone", {kBasic, kUsage, kServer, {NID_subject_alt_name, "IP:::1"}}, {"::1"}},
      {"two name extensions",
       {{NID_subject_alt_name, "DNS:a.example"}, kBasic, kUsage, kServer, {NID_subject_alt_name, "DNS:b.example"}},
       {"a.example", "b.example"}},
      {"empty basic constraints, usage not critical",
       {{NID_subject_alt_name, "DNS:a.example"}, kBasic,
        {NID_key_usage, "digitalSignature,keyEncipherment"}, kServer},
       {"a.example"}},
      {"unknown critical extension", {{NID_subject_alt_name, "DNS:a.example"}, kBasic, kUsage, kServer, {}},
       {"a.example"}},
      {"no subjectAltName", {kBasic, kUsage, kServer}, {}},
      {"e-mail and URI names only",
       {{NID_subject_alt_name, "email:a@b.example,URI:https://a.example/"}, kBasic, kUsage, kServer},
       {}},
      {"basic constraints not critical",
       {{NID_subject_alt_name, "DNS:a.example"}, {NID_basic_constraints, "CA:FALSE"}, kUsage, kServer},
       {}},
      {"a certificate authority",
       {{NID_subject_alt_name, "DNS:a.example"}, {NID_basic_constraints, "critical,CA:TRUE"}, kUsage, kServer},
       {}},
      {"may sign certificates",
       {{NID_subject_alt_name, "DNS:a.example"}, kBasic, {NID_key_usage, "digitalSignature,keyCertSign"}, kServer},
       {}},
      {"no digital signature",
       {{NID_subject_alt_name, "DNS:a.example"}, kBasic, {NID_key_usage, "keyEncipherment"}, kServer},
       {}},
      {"client authentication too",
       {{NID_subject_alt_name, "DNS:a.example"}, kBasic, kUsage, {NID_ext_key_usage, "serverAuth,clientAuth"}},
       {}},
      {"two key usages", {{NID_subject_alt_name, "DNS:a.example"}, kBasic, kUsage, kUsage, kServer}, {}},
      {"no key usage", {{NID_subject_alt_name, "DNS:a.example"}, kBasic, kServer}, {}},
      {"no extended key usage", {{NID_subject_alt_name, "DNS:a.example"}, kBasic, kUsage}, {}},
      {"no extensions at all", {}, {}},
  };
  for (const Case& c : cases) {
    auto names = check_restricted_leaf(certificate_with(c.exts));
    if (c.names.empty()) {
      ASSERT_FALSE(names) << c.what;
      EXPECT_EQ(names.error().kind(), ErrorKind::Usage);
      EXPECT_EQ(names.error().message(), "server certificate is not a restricted TLS leaf");
      EXPECT_TRUE(names.error().hint());
    } else {
      ASSERT_TRUE(names) << c.what;
      EXPECT_EQ(*names, c.names) << c.what;
    }
  }
  auto der = certificate_with({{NID_subject_alt_name, "DNS:a.example"}, kBasic, kUsage, kServer});
  // One stray byte after a complete certificate must cause a refusal, so the input has to be
  // exactly one DER certificate. The two bytes tried next are a well-formed but empty DER
  // sequence, which is no certificate either.
  der.push_back(0);
  EXPECT_FALSE(check_restricted_leaf(der));
  EXPECT_FALSE(check_restricted_leaf(std::vector<std::uint8_t>{0x30, 0x00}));
}

// A home with an NSS database of its own, and a temporary directory whose
// leftovers the tests can see.
class TrustStore : public ::testing::Test {
 protected:
  // The code under test finds the database through HOME and puts its temporary files under TMPDIR,
  // so both must be set before any trust call. The display variables are cleared so that
  // open_browser finds no display, even on a desktop machine.
  void SetUp() override {
    env.set("HOME", home.path().string());
    env.set("TMPDIR", temp.path().string());
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
  }
  fs::path store() const { return home / ".pki" / "nssdb"; }
  // Returns void because ASSERT_EQ needs that. A failed assertion leaves only this helper and does
  // not by itself end the calling test.
  void make_store() {
    fs::create_directories(store());
    // The "sql:" prefix selects the SQLite format, whose certificate file is cert9.db. The empty
    // password keeps certutil from prompting.
    Outcome made = run_program("/usr/bin/certutil", {"-N", "-d", "sql:" + store().string(), "--empty-password"});
    ASSERT_EQ(made.code, 0) << made.err;
  }
  // Reads the database with certutil itself, so the checks on nicknames and trust flags do not
  // rest on the code being tested.
  std::string listing() {
    return run_program("/usr/bin/certutil", {"-L", "-d", "sql:" + store().string()}).out;
  }
  bool temp_empty() const { return fs::is_empty(temp.path()); }

  TempDir home;
  TempDir temp;
  // Declared after the directories, so it is destroyed before the paths its variables point to.
  EnvGuard env;
};

// Built once because a second build would not be byte-identical: ECDSA signatures normally use a
// fresh random value. Tests hash leaf() and import leaf() in separate calls, and the fingerprint
// matches only if both see the same bytes.
const std::vector<std::uint8_t>& leaf() {
  static const auto der = certificate_with({{NID_subject_alt_name, "IP:127.0.0.1"}, kBasic, kUsage, kServer});
  return der;
}

TEST_F(TrustStore, InstallsInspectsAndRemovesByFingerprint) {
  make_store();
  // The fingerprint is the SHA-256 of the whole DER encoding, written as 64 lower-case hex digits.
  // It also forms the nickname, "tarnwick-" plus the digits.
  const std::string sha = hex_lower(sha256(leaf()));
  auto before = root_certificate_installed(sha);
  ASSERT_TRUE(before) << before.error().display();
  EXPECT_FALSE(*before);

  ASSERT_TRUE(import_root_certificate(leaf()));
  EXPECT_TRUE(temp_empty());
  auto after = root_certificate_installed(sha);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_TRUE(*after);
  const std::string listed = listing();
  EXPECT_NE(listed.find("tarnwick-" + sha), std::string::npos) << listed;
  // The three comma-separated fields are trust for TLS, e-mail and object signing. P marks a
  // trusted peer, so this certificate is trusted for TLS as itself and not as an authority.
  EXPECT_NE(listed.find("P,,"), std::string::npos) << listed;

  // An upper-case fingerprint is the same one.
  std::string upper = sha;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto removed = remove_browser_trust(upper);
  ASSERT_TRUE(removed) << removed.error().display();
  auto gone = root_certificate_installed(sha);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(listing().find("tarnwick-"), std::string::npos);
  // Nothing to remove is success.
  EXPECT_TRUE(remove_browser_trust(sha));
}

TEST_F(TrustStore, TrustIsJudgedByTheCertificateAndItsFlags) {
  make_store();
  const std::string sha = hex_lower(sha256(leaf()));
  const std::string db = "sql:" + store().string();
  const fs::path other_file = home / "other.der";
  const auto other = certificate_with({{NID_subject_alt_name, "DNS:other.example"}, kBasic, kUsage, kServer});
  write_file_bytes(other_file, other);
  // Another certificate under this one's name is not this one.
  Outcome added = run_program("/usr/bin/certutil",
                              {"-A", "-d", db, "-n", "tarnwick-" + sha, "-t", "P,,", "-i", other_file.string()});
  ASSERT_EQ(added.code, 0) << added.err;
  // Both the nickname and the trust flags are what an installed certificate would have, so only a
  // comparison of the certificate itself can give false here.
  auto installed = root_certificate_installed(sha);
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_FALSE(*installed);
  // Frees the nickname, so that the next step starts without the other certificate in the
  // database.
  ASSERT_EQ(run_program("/usr/bin/certutil", {"-D", "-d", db, "-n", "tarnwick-" + sha}).code, 0);

  // Present without trust is not trusted; installing sets the trust.
  write_file_bytes(other_file, leaf());
  added = run_program("/usr/bin/certutil",
                      {"-A", "-d", db, "-n", "tarnwick-" + sha, "-t", ",,", "-i", other_file.string()});
  ASSERT_EQ(added.code, 0) << added.err;
  installed = root_certificate_installed(sha);
  ASSERT_TRUE(installed);
  EXPECT_FALSE(*installed);
  // The certificate is already present under this nickname with empty flags, so this covers an
  // import that has to raise the trust of an existing entry.
  ASSERT_TRUE(import_root_certificate(leaf()));
  installed = root_certificate_installed(sha);
  ASSERT_TRUE(installed);
  EXPECT_TRUE(*installed);
}

TEST_F(TrustStore, AMissingDatabaseHoldsNothingAndIsCreatedOnInstall) {
  const std::string sha = hex_lower(sha256(leaf()));
  auto installed = root_certificate_installed(sha);
  ASSERT_TRUE(installed);
  EXPECT_FALSE(*installed);
  EXPECT_TRUE(remove_browser_trust(sha));
  // Neither inspecting nor removing may create the database as a side effect; only an install
  // does.
  EXPECT_FALSE(fs::exists(store()));

  ASSERT_TRUE(import_root_certificate(leaf()));
  EXPECT_TRUE(fs::exists(store() / "cert9.db"));
  struct stat st {};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. Mode 0700 leaves the new
  // directory open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  installed = root_certificate_installed(sha);
  ASSERT_TRUE(installed);
  EXPECT_TRUE(*installed);
  EXPECT_TRUE(temp_empty());
}

TEST_F(TrustStore, RefusalsBeforeAnythingRuns) {
  make_store();
  const std::string sha = hex_lower(sha256(leaf()));
  // In turn: 63 digits, 65 digits, 64 characters with one that is not hexadecimal, and an empty
  // string. Length and alphabet are thus tested apart.
  for (const std::string& bad : {sha.substr(1), sha + "0", sha.substr(1) + "g", std::string()}) {
    auto r = remove_browser_trust(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(r.error().message(), "certificate fingerprint must be 64 hexadecimal characters");
  }
  // A damaged database is reported, not taken for an empty one.
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the database is next opened.
    std::ofstream(store() / "cert9.db", std::ios::trunc) << "not a database";
  }
  auto inspected = root_certificate_installed(sha);
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error().kind(), ErrorKind::Io);
  // Only the prefix is compared here, since the text after it is a detail of the failure. The
  // import message below is matched in full, exit code included.
  EXPECT_TRUE(inspected.error().message()->starts_with("could not inspect browser trust: ")) << inspected.error().display();
  auto imported = import_root_certificate(leaf());
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message(), "could not install browser trust: certutil exited with exit code: 255");
  // The temporary directory must be clean after a failed import too, not just after a successful
  // one.
  EXPECT_TRUE(temp_empty());

  // Without a display there is no browser to open.
  auto opened = open_browser("https://127.0.0.1:9743");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ErrorKind::Io);
  EXPECT_EQ(opened.error().message(), "could not open browser: no graphical display is available");
  // There is still no display, yet the error is about the scheme, so the URL is checked before the
  // display is looked for.
  auto invalid = open_browser("http://127.0.0.1:9743/");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "server URL must use HTTPS");
}

// The whole path against a real server whose connection is saved.
class ServerTrust : public TrustStore {
 protected:
  // Runs once, before the first test's SetUp. The key is prepared in the environment before the
  // server starts on it, and both are kept for all tests of the suite.
  static void SetUpTestSuite() {
    env_ = new ServeEnv();
    key_text_ = new std::string(prepare_server_with_key(*env_));
    server_ = new Server(*env_);
    if (!server_->ready()) throw std::runtime_error("server did not start");
    // The certificate is learnt from the access check; a server without
    // that route answers 404, which the capture rightly refuses.
    Outcome probe = curl({"-i", "--cacert", server_->cacert(), server_->https_url("/v0/access/check")});
    // Only 404 counts as a missing route. The probe sends no access key, so any other status, even
    // a refusal, shows that the route exists.
    has_check_route_ = status_of(probe.out) != 404;
  }
  static void TearDownTestSuite() {
    // Teardown goes in reverse: the server is stopped and deleted before the environment it was
    // built on.
    server_->stop();
    delete server_;
    delete key_text_;
    delete env_;
  }
  // Hides the base version, so it has to call it, and first, to get the HOME and TMPDIR setup. The
  // two extra directories lie in the per-test home, so a connection saved by one test is not seen
  // by the next.
  void SetUp() override {
    TrustStore::SetUp();
    env.set("TARNWICK_ACCESS_HOME", (home / "access").string());
    env.set("XDG_DATA_HOME", (home / "data").string());
  }
  static std::string url() { return server_->https_url("/"); }
  // The expected fingerprint is computed from the server's certificate file, decoded from PEM to
  // DER first, because the hash is over the DER bytes.
  static std::string cert_sha() { return hex_lower(sha256(certificate_der(read_text(server_->cacert())))); }

  static ServeEnv* env_;
  static std::string* key_text_;
  static Server* server_;
  static bool has_check_route_;
};

bool ServerTrust::has_check_route_ = false;
ServeEnv* ServerTrust::env_ = nullptr;
std::string* ServerTrust::key_text_ = nullptr;
Server* ServerTrust::server_ = nullptr;

TEST_F(ServerTrust, StatusInstallAndRemoveForASavedServer) {
  if (!has_check_route_) GTEST_SKIP() << "this server has no GET /v0/access/check";
  make_store();
  // Has to come before the save below, as it checks that a server without a saved connection is
  // refused with a permission error.
  auto unsaved = browser_trust_status(url());
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().kind(), ErrorKind::Permission);
  EXPECT_EQ(unsaved.error().message(), "no native connection is saved for this server");
  EXPECT_EQ(unsaved.error().hint(), "Run access connect before setting up browser trust.");

  ASSERT_TRUE(save_saved_connection(url(), *parse_access_key(*key_text_)));
  auto status = browser_trust_status(url());
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->destination, url());
  EXPECT_EQ(status->certificate_sha256, cert_sha());
  // Searched for rather than compared as a whole list, because the certificate may carry other
  // names too.
  EXPECT_NE(std::find(status->names.begin(), status->names.end(), "127.0.0.1"), status->names.end());
  EXPECT_GT(status->expires_at, 0);
  EXPECT_FALSE(status->installed);

  std::string changed = cert_sha();
  // Changes the first digit to another valid one, for example 'a' to '0' or '0' to '1'. The value
  // stays 64 hex digits, so it is refused for not matching the server's certificate and not for
  // its form.
  changed[0] = changed[0] == '0' ? '1' : '0';
  auto refused = install_browser_trust(url(), changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  EXPECT_EQ(refused.error().message(), "server certificate changed before browser trust approval");
  EXPECT_EQ(refused.error().hint(), "Review the new certificate and approve it separately.");
  // A refused install must leave the database untouched.
  EXPECT_EQ(listing().find("tarnwick-"), std::string::npos);

  std::string upper = cert_sha();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto installed = install_browser_trust(url(), upper);
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_TRUE(installed->installed);
  EXPECT_TRUE(temp_empty());
  // Installed already: nothing is imported again.
  auto again = install_browser_trust(url(), cert_sha());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->installed);
  // Asks again instead of relying on the value install returned, so the state is confirmed by a
  // fresh inspection.
  status = browser_trust_status(url());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->installed);

  ASSERT_TRUE(remove_browser_trust(cert_sha()));
  // Removal takes only a fingerprint and leaves the saved connection alone, which is why the
  // status can still be fetched and now reports the certificate as not installed.
  status = browser_trust_status(url());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->installed);
}

TEST_F(ServerTrust, TheCertificateComesOnlyOverTheSavedPin) {
  AccessKey wrong = *parse_access_key(*key_text_);
  // Flipping the lowest bit always changes the byte, so the pin cannot match the server, while the
  // rest of the key stays as it was.
  wrong.fingerprint.bytes[0] ^= 1;
  // Saving succeeds with the wrong pin; the mismatch shows only when the certificate is fetched.
  // The Io error below also differs from the Permission error for an unsaved server, so the
  // connection was found and its verification failed.
  ASSERT_TRUE(save_saved_connection(url(), wrong));
  auto status = browser_trust_status(url());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::Io);
  EXPECT_EQ(status.error().message(), "could not verify the server certificate");
}

}  // namespace
}  // namespace tarnwick::testing
