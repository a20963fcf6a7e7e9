#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <vector>

#include "access_store/certificate.hpp"
#include "api/access.hpp"
#include "secure_serve/tls_config.hpp"
#include "support/engine_support.hpp"
#include "support/tls_fixtures.hpp"

namespace tarnwick::secure_serve {
using core::CauseType;
using core::ErrorKind;
using core::OpensslFree;
using core::Result;

namespace {

using testing::TempDir;
using testing::write_text;
using SslPtr = std::unique_ptr<SSL, OpensslFree<&SSL_free>>;

std::string fingerprint_of(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  auto fp = api::certificate_spki_fingerprint(std::span<const std::uint8_t>(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return fp.value_or("");
}
std::string fingerprint_of(const std::string& pem) { return fingerprint_of(testing::parse_certificate_pem(pem).get()); }

// A handshake between a client and the server configuration over a BIO
// pair in this thread. The client trusts anything: only the protocol
// negotiation is under test.
struct Handshake {
  bool done = false;
  std::string alpn;
  int peer_chain_length = 0;
  std::string peer_leaf_fingerprint;
};

// With `client_max_version`, the client offers no later version, and both
// ends drop the library's security level, which alone would refuse the old
// versions: then only the configuration's minimum version stands in the way.
Handshake handshake(const TlsServerConfig& config, const std::vector<std::string>& offered,
                    int client_max_version = 0) {
  SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (client_max_version) {
    SSL_CTX_set_min_proto_version(client_ctx.get(), 0);
    SSL_CTX_set_max_proto_version(client_ctx.get(), client_max_version);
    SSL_CTX_set_security_level(client_ctx.get(), 0);
  }
  std::vector<unsigned char> wire;
  for (const std::string& p : offered) {
    wire.push_back(static_cast<unsigned char>(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  if (!wire.empty()) SSL_CTX_set_alpn_protos(client_ctx.get(), wire.data(), static_cast<unsigned>(wire.size()));
  SslPtr client(SSL_new(client_ctx.get()));
  SslPtr server(SSL_new(config.native()));
  if (client_max_version) SSL_set_security_level(server.get(), 0);
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client.get(), client_bio, client_bio);
  SSL_set_bio(server.get(), server_bio, server_bio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  Handshake result;
  bool client_done = false, server_done = false;
  for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
    for (auto [ssl, done] : {std::pair{client.get(), &client_done}, std::pair{server.get(), &server_done}}) {
      if (*done) continue;
      const int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
      } else {
        const int err = SSL_get_error(ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          ERR_clear_error();
          return result;
        }
      }
    }
  }
  result.done = client_done && server_done;
  const unsigned char* selected = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(client.get(), &selected, &length);
  result.alpn.assign(reinterpret_cast<const char*>(selected), length);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.get())) {
    result.peer_chain_length = sk_X509_num(chain);
    result.peer_leaf_fingerprint = fingerprint_of(sk_X509_value(chain, 0));
  }
  return result;
}

class TlsConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto generated = access_store::create_server_certificate(std::nullopt);
    ASSERT_TRUE(generated) << generated.error().display();
    pair_ = *generated;
    write_text(dir_ / "cert.pem", pair_.cert_pem);
    write_text(dir_ / "key.pem", pair_.key_pem);
  }

  Result<TlsServerConfig> load(const std::string& cert_name = "cert.pem", const std::string& key_name = "key.pem") {
    return load_tls_server_config(dir_ / cert_name, dir_ / key_name);
  }

  void expect_failure(const std::string& cert_name, const std::string& key_name, ErrorKind kind,
                      const std::string& message, std::optional<std::string> path_name) {
    auto config = load(cert_name, key_name);
    ASSERT_FALSE(config) << cert_name << " / " << key_name;
    EXPECT_EQ(config.error().kind(), kind) << message;
    EXPECT_EQ(config.error().message(), message);
    if (path_name) {
      EXPECT_EQ(config.error().path(), dir_ / *path_name) << message;
    } else {
      EXPECT_FALSE(config.error().path()) << message;
    }
    // The check gives exactly the same error.
    auto checked = check_tls_material(dir_ / cert_name, dir_ / key_name);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().debug(), config.error().debug());
  }

  TempDir dir_;
  access_store::ServerCertificate pair_;
};

TEST_F(TlsConfig, AGeneratedPairLoads) {
  auto config = load();
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_TRUE(check_tls_material(dir_ / "cert.pem", dir_ / "key.pem"));
  auto hs = handshake(*config, {"h2", "http/1.1"});
  ASSERT_TRUE(hs.done);
  EXPECT_EQ(hs.peer_leaf_fingerprint, fingerprint_of(pair_.cert_pem));
}

TEST_F(TlsConfig, AlpnPrefersH2ThenHttp11) {
  auto config = load();
  ASSERT_TRUE(config);
  struct Case {
    std::vector<std::string> offered;
    bool done;
    std::string alpn;
  };
  const Case cases[] = {
      {{"http/1.1"}, true, "http/1.1"},
      {{"h2", "http/1.1"}, true, "h2"},
      {{"http/1.1", "h2"}, true, "h2"},  // the server's preference decides
      {{"h2"}, true, "h2"},
      {{"spdy/3", "http/1.1"}, true, "http/1.1"},
      {{}, true, ""},               // no ALPN offered: none chosen
      {{"spdy/3"}, false, ""},      // nothing in common: no_application_protocol
  };
  for (const Case& c : cases) {
    auto hs = handshake(*config, c.offered);
    EXPECT_EQ(hs.done, c.done) << ::testing::PrintToString(c.offered);
    EXPECT_EQ(hs.alpn, c.alpn) << ::testing::PrintToString(c.offered);
  }
}

TEST_F(TlsConfig, AcceptsTls12AndNothingOlder) {
  auto config = load();
  ASSERT_TRUE(config);
  EXPECT_TRUE(handshake(*config, {"h2"}, TLS1_2_VERSION).done);
  EXPECT_FALSE(handshake(*config, {"h2"}, TLS1_1_VERSION).done);
}

TEST_F(TlsConfig, TheWholeChainIsServedInFileOrder) {
  auto other = testing::make_key("P-256");
  const std::string intermediate = testing::self_signed_pem(other.get(), "intermediate");
  write_text(dir_ / "chain.pem", pair_.key_pem + pair_.cert_pem + "between the two\n" + intermediate);
  auto config = load("chain.pem");
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(fingerprint_of(SSL_CTX_get0_certificate(config->native())), fingerprint_of(pair_.cert_pem));
  STACK_OF(X509)* extra = nullptr;
  SSL_CTX_get0_chain_certs(config->native(), &extra);
  ASSERT_EQ(sk_X509_num(extra), 1);
  EXPECT_EQ(fingerprint_of(sk_X509_value(extra, 0)), fingerprint_of(intermediate));
  auto hs = handshake(*config, {"http/1.1"});
  ASSERT_TRUE(hs.done);
  EXPECT_EQ(hs.peer_chain_length, 2);
}

TEST_F(TlsConfig, TakesTheFirstKeyOfAnyOfThreeKinds) {
  // A certificate before the key is skipped.
  write_text(dir_ / "cert-then-key.pem", pair_.cert_pem + pair_.key_pem);
  EXPECT_TRUE(load("cert.pem", "cert-then-key.pem"));

  auto ec = testing::make_key("P-256");
  write_text(dir_ / "ec-cert.pem", testing::self_signed_pem(ec.get(), "ec"));
  write_text(dir_ / "ec-key.pem", testing::traditional_pem(ec.get()));  // "EC PRIVATE KEY"
  auto ec_config = load("ec-cert.pem", "ec-key.pem");
  EXPECT_TRUE(ec_config) << ec_config.error().display();

  auto rsa = testing::make_key("RSA");
  write_text(dir_ / "rsa-cert.pem", testing::self_signed_pem(rsa.get(), "rsa"));
  write_text(dir_ / "rsa-key.pem", testing::traditional_pem(rsa.get()));  // "RSA PRIVATE KEY"
  auto rsa_config = load("rsa-cert.pem", "rsa-key.pem");
  ASSERT_TRUE(rsa_config) << rsa_config.error().display();
  EXPECT_EQ(handshake(*rsa_config, {"h2"}).alpn, "h2");

  // The first key wins, even when a later one would match.
  write_text(dir_ / "two-keys.pem", testing::pkcs8_pem(ec.get()) + pair_.key_pem);
  expect_failure("cert.pem", "two-keys.pem", ErrorKind::Usage, "invalid TLS certificate or key", std::nullopt);
}

TEST_F(TlsConfig, FailuresFollowTheOrderOfTheFiles) {
  write_text(dir_ / "empty.pem", "");
  write_text(dir_ / "key-only.pem", pair_.key_pem);
  write_text(dir_ / "certs-only.pem", pair_.cert_pem + pair_.cert_pem);
  write_text(dir_ / "broken.pem", pair_.cert_pem + "-----BEGIN CERTIFICATE-----\nAAAA\n");
  write_text(dir_ / "broken-key.pem", "-----BEGIN PRIVATE KEY-----\nA=AA\n-----END PRIVATE KEY-----\n" + pair_.key_pem);
  write_text(dir_ / "garbage-cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  auto other = access_store::create_server_certificate(std::nullopt);
  ASSERT_TRUE(other);
  write_text(dir_ / "other-key.pem", other->key_pem);

  expect_failure("absent.pem", "key.pem", ErrorKind::Io, "failed to read TLS certificate", "absent.pem");
  // Both files broken: the certificate's problem is the one reported.
  expect_failure("absent.pem", "absent-key.pem", ErrorKind::Io, "failed to read TLS certificate", "absent.pem");
  expect_failure("empty.pem", "absent-key.pem", ErrorKind::Usage, "TLS certificate file contains no certificates",
                 "empty.pem");
  expect_failure("key-only.pem", "key.pem", ErrorKind::Usage, "TLS certificate file contains no certificates",
                 "key-only.pem");
  expect_failure("broken.pem", "key.pem", ErrorKind::Io, "failed to parse TLS certificate", "broken.pem");
  expect_failure("cert.pem", "absent-key.pem", ErrorKind::Io, "failed to read TLS key", "absent-key.pem");
  expect_failure("cert.pem", "certs-only.pem", ErrorKind::Usage, "TLS key file contains no private key",
                 "certs-only.pem");
  expect_failure("cert.pem", "empty.pem", ErrorKind::Usage, "TLS key file contains no private key", "empty.pem");
  expect_failure("cert.pem", "broken-key.pem", ErrorKind::Io, "failed to parse TLS key", "broken-key.pem");
  expect_failure("cert.pem", "other-key.pem", ErrorKind::Usage, "invalid TLS certificate or key", std::nullopt);
  expect_failure("garbage-cert.pem", "key.pem", ErrorKind::Usage, "invalid TLS certificate or key", std::nullopt);
  // The directory itself cannot be read as a file.
  expect_failure(".", "key.pem", ErrorKind::Io, "failed to read TLS certificate", ".");

  auto parse = load("broken.pem");
  ASSERT_FALSE(parse);
  ASSERT_TRUE(parse.error().source());
  EXPECT_EQ(parse.error().source()->type(), CauseType::Pem);
  auto refused = load("cert.pem", "other-key.pem");
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().source());
  EXPECT_EQ(refused.error().source()->type(), CauseType::Tls);
}

}  // namespace
}  // namespace tarnwick::secure_serve
