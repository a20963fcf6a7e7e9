#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include <optional>
#include <string>
#include <vector>

#include "access_store/certificate.hpp"
#include "api/access.hpp"
#include "core/pem.hpp"
#include "support/engine_support.hpp"
#include "support/run_program.hpp"
#include "support/tls_fixtures.hpp"

namespace tarnwick::access_store {
using core::CauseType;
using core::ErrorKind;
using core::EvpPkeyPtr;
using core::PemReader;
using core::PemSection;
using core::X509Ptr;
using core::decode_private_key;

namespace {

using Kind = SubjectAltName::Kind;
using testing::TempDir;
using testing::write_text;

std::vector<PemSection> sections(std::string_view text) {
  std::vector<PemSection> out;
  PemReader reader(text);
  for (;;) {
    auto s = reader.next();
    if (!s || !*s) break;
    out.push_back(std::move(**s));
  }
  return out;
}

// `openssl x509 -text -noout` of a certificate file.
std::string openssl_text(const std::filesystem::path& cert_file) {
  auto out = testing::run_program("openssl", {"x509", "-in", cert_file.string(), "-text", "-noout"});
  EXPECT_EQ(out.code, 0) << out.err;
  return out.out;
}

TEST(ServerCertificateParams, NameTheLoopbackAndTheSharedHost) {
  const std::vector<SubjectAltName> loopback = {{Kind::Dns, "localhost"}, {Kind::Ip, "127.0.0.1"}, {Kind::Ip, "::1"}};
  struct Case {
    std::optional<std::string> shared;
    std::vector<SubjectAltName> extra;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"https://Pool.EXAMPLE.com:9743/", {{Kind::Dns, "pool.example.com"}}},
      {"https://b\xC3\xBC" "cher.example", {{Kind::Dns, "xn--bcher-kva.example"}}},
      {"https://localhost:9743", {}},
      {"https://LOCALHOST/", {}},
      {"https://127.0.0.1:9743", {{Kind::Ip, "127.0.0.1"}}},
      {"https://[::1]:9743/", {{Kind::Ip, "::1"}}},
      {"https://192.168.1.20:9743", {{Kind::Ip, "192.168.1.20"}}},
      {"https://[2001:DB8::7]", {{Kind::Ip, "2001:db8::7"}}},
      {"http://share.example", {{Kind::Dns, "share.example"}}},
  };
  for (const Case& c : cases) {
    auto params = build_server_certificate_params(c.shared);
    ASSERT_TRUE(params) << c.shared.value_or("none") << ": " << params.error().display();
    std::vector<SubjectAltName> expected = loopback;
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(params->subject_alt_names, expected) << c.shared.value_or("none");
    ASSERT_EQ(params->custom_extensions.size(), 1u);
    EXPECT_EQ(params->custom_extensions[0].oid, "2.5.29.19");
    EXPECT_EQ(params->custom_extensions[0].value, (std::vector<std::uint8_t>{0x30, 0x00}));
    EXPECT_TRUE(params->custom_extensions[0].critical);
  }
}

TEST(ServerCertificateParams, RefuseASharedAddressThatIsNoUrl) {
  for (const std::string text : {"pool.example.com:9743", "https://exa mple.com/", "https://", ""}) {
    auto params = build_server_certificate_params(text);
    ASSERT_FALSE(params) << text;
    EXPECT_EQ(params.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(params.error().message(), "invalid shared address");
    ASSERT_TRUE(params.error().source()) << text;
    EXPECT_EQ(params.error().source()->type(), CauseType::Url);
    // Creation and renewal pass the same error on unchanged.
    auto created = create_server_certificate(text);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "invalid shared address");
  }
}

TEST(ServerCertificate, IsALeafForTlsServersAsOpensslReadsIt) {
  TempDir dir;
  auto generated = create_server_certificate("https://Share.Example.net:9743/");
  ASSERT_TRUE(generated) << generated.error().display();
  write_text(dir / "cert.pem", generated->cert_pem);
  const std::string text = openssl_text(dir / "cert.pem");

  EXPECT_NE(text.find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:share.example.net\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:FALSE\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Digital Signature\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
  EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos) << text;
  EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 1975 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("Not After : Jan  1 00:00:00 4096 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: CN = tarnwick server"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = tarnwick server"), std::string::npos) << text;
  // Exactly one basic-constraints extension, and nothing the table does not list.
  EXPECT_EQ(text.find("Basic Constraints"), text.rfind("Basic Constraints"));
  EXPECT_EQ(text.find("Key Identifier"), std::string::npos) << text;

  X509Ptr cert = testing::parse_certificate_pem(generated->cert_pem);
  EXPECT_EQ(X509_get_ext_count(cert.get()), 4);
  X509_EXTENSION* bc = X509_get_ext(cert.get(), X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1));
  const ASN1_OCTET_STRING* bc_value = X509_EXTENSION_get_data(bc);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bc_value)), ASN1_STRING_length(bc_value)),
            std::string("\x30\x00", 2));
  // RFC 5280: UTCTime up to 2049, GeneralizedTime from 2050.
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_GENERALIZEDTIME);
  // Self-signed, by a key that may sign nothing else.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_check_issued(cert.get(), cert.get()), X509_V_ERR_KEYUSAGE_NO_CERTSIGN);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
}

TEST(ServerCertificate, WithoutASharedAddressNamesOnlyTheLoopback) {
  TempDir dir;
  auto generated = create_server_certificate(std::nullopt);
  ASSERT_TRUE(generated);
  write_text(dir / "cert.pem", generated->cert_pem);
  EXPECT_NE(openssl_text(dir / "cert.pem").find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1\n"),
            std::string::npos);
}

TEST(ServerCertificate, PemFormsAndSerialNumbers) {
  auto a = create_server_certificate(std::nullopt);
  auto b = create_server_certificate(std::nullopt);
  ASSERT_TRUE(a && b);
  auto cert_sections = sections(a->cert_pem);
  ASSERT_EQ(cert_sections.size(), 1u);
  EXPECT_EQ(cert_sections[0].label, "CERTIFICATE");
  auto key_sections = sections(a->key_pem);
  ASSERT_EQ(key_sections.size(), 1u);
  EXPECT_EQ(key_sections[0].label, "PRIVATE KEY");
  EvpPkeyPtr key = decode_private_key(key_sections[0]);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);

  X509Ptr ca = testing::parse_certificate_pem(a->cert_pem);
  X509Ptr cb = testing::parse_certificate_pem(b->cert_pem);
  const ASN1_INTEGER* sa = X509_get0_serialNumber(ca.get());
  const ASN1_INTEGER* sb = X509_get0_serialNumber(cb.get());
  EXPECT_NE(ASN1_INTEGER_cmp(sa, sb), 0);
  for (const ASN1_INTEGER* serial : {sa, sb}) {
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // not V_ASN1_NEG_INTEGER
    EXPECT_LE(ASN1_STRING_length(serial), 16);
    EXPECT_GE(ASN1_STRING_length(serial), 14);  // random bytes, not a counter
  }
  // Different keys, different fingerprints.
  EXPECT_NE(api::certificate_spki_fingerprint(cert_sections[0].der).value(),
            api::certificate_spki_fingerprint(sections(b->cert_pem)[0].der).value());
}

TEST(ServerCertificateRenewal, KeepsTheKeyAndSoTheFingerprint) {
  TempDir dir;
  auto first = create_server_certificate("https://old.example");
  ASSERT_TRUE(first);
  write_text(dir / "key.pem", first->key_pem);
  write_text(dir / "cert.pem", first->cert_pem);
  auto before = api::read_certificate_fingerprint(dir / "cert.pem");
  ASSERT_TRUE(before) << before.error().display();

  auto renewed = renew_server_certificate(dir / "key.pem", "https://new.example:9743/");
  ASSERT_TRUE(renewed) << renewed.error().display();
  EXPECT_NE(*renewed, first->cert_pem);
  write_text(dir / "renewed.pem", *renewed);
  EXPECT_EQ(api::read_certificate_fingerprint(dir / "renewed.pem").value_or(""), *before);
  EXPECT_NE(openssl_text(dir / "renewed.pem").find(", DNS:new.example\n"), std::string::npos);
  // The key file is only read.
  EXPECT_EQ(testing::read_file_bytes(dir / "key.pem").size(), first->key_pem.size());
}

TEST(ServerCertificateRenewal, TakesASec1P256KeyToo) {
  TempDir dir;
  auto key = testing::make_key("P-256");
  write_text(dir / "key.pem", testing::traditional_pem(key.get()));
  auto renewed = renew_server_certificate(dir / "key.pem", std::nullopt);
  ASSERT_TRUE(renewed) << renewed.error().display();
  X509Ptr cert = testing::parse_certificate_pem(*renewed);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
}

TEST(ServerCertificateRenewal, RefusesAKeyFileItCannotUse) {
  TempDir dir;
  auto rsa = testing::make_key("RSA");
  auto p384 = testing::make_key("P-384");
  auto p256 = testing::make_key("P-256");
  const std::string cert = testing::self_signed_pem(p256.get(), "x");
  const std::string p256_pkcs8 = testing::pkcs8_pem(p256.get());
  const std::string cases[] = {
      testing::traditional_pem(rsa.get()),  // "RSA PRIVATE KEY"
      testing::pkcs8_pem(rsa.get()),
      testing::pkcs8_pem(p384.get()),
      cert,  // no key at all
      "",
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",  // no key inside
      "-----BEGIN PRIVATE KEY-----\n" + p256_pkcs8.substr(28, 40) + "\n",  // cut short
      p256_pkcs8.substr(0, 60) + "!" + p256_pkcs8.substr(60),              // not base64
  };
  for (const std::string& text : cases) {
    write_text(dir / "key.pem", text);
    auto renewed = renew_server_certificate(dir / "key.pem", std::nullopt);
    ASSERT_FALSE(renewed) << text;
    EXPECT_EQ(renewed.error().kind(), ErrorKind::Corrupt);
    EXPECT_EQ(renewed.error().message(), "invalid retained server key");
    EXPECT_TRUE(renewed.error().source());
  }
}

TEST(ServerCertificateRenewal, ReportsAnUnreadableKeyFileWithoutItsPath) {
  TempDir dir;
  auto missing = renew_server_certificate(dir / "absent.pem", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().message(), "failed to read retained server key");
  EXPECT_FALSE(missing.error().path());
  ASSERT_TRUE(missing.error().source());
  EXPECT_EQ(missing.error().source()->type(), CauseType::Io);

  write_text(dir / "latin1.pem", "-----BEGIN PRIVATE KEY-----\n\xE9\n-----END PRIVATE KEY-----\n");
  auto latin1 = renew_server_certificate(dir / "latin1.pem", std::nullopt);
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().kind(), ErrorKind::Io);
  EXPECT_EQ(latin1.error().message(), "failed to read retained server key");

  // The key file is read before the shared address is looked at.
  auto both = renew_server_certificate(dir / "absent.pem", "not a url");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "failed to read retained server key");
}

TEST(CertificateFingerprint, ComesFromTheFirstCertificateOfTheFile) {
  TempDir dir;
  auto leaf = testing::make_key("P-256");
  auto other = testing::make_key("P-256");
  const std::string leaf_pem = testing::self_signed_pem(leaf.get(), "leaf");
  const std::string other_pem = testing::self_signed_pem(other.get(), "intermediate");
  const std::string leaf_fp = *api::certificate_spki_fingerprint(testing::certificate_der(leaf_pem));

  write_text(dir / "key-then-cert.pem", testing::pkcs8_pem(leaf.get()) + leaf_pem);
  EXPECT_EQ(api::read_certificate_fingerprint(dir / "key-then-cert.pem"), leaf_fp);
  write_text(dir / "chain.pem", "explanatory text\n" + leaf_pem + other_pem);
  EXPECT_EQ(api::read_certificate_fingerprint(dir / "chain.pem"), leaf_fp);
  // Whatever follows the first certificate plays no part.
  write_text(dir / "tail.pem", leaf_pem + "-----BEGIN CERTIFICATE-----\nnot base64\n");
  EXPECT_EQ(api::read_certificate_fingerprint(dir / "tail.pem"), leaf_fp);
}

TEST(CertificateFingerprint, FailuresNameTheFile) {
  TempDir dir;
  auto key = testing::make_key("P-256");
  const std::string cert = testing::self_signed_pem(key.get(), "x");
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no such file
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"absent.pem", std::nullopt, ErrorKind::Io, "failed to read certificate"},
      {"key-only.pem", testing::pkcs8_pem(key.get()), ErrorKind::Usage, "certificate file contains no certificate"},
      {"empty.pem", "", ErrorKind::Usage, "certificate file contains no certificate"},
      {"broken-first.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n" + cert, ErrorKind::Usage, "invalid certificate PEM"},
      {"garbage.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", ErrorKind::Usage,
       "server sent an invalid certificate"},
  };
  for (const Case& c : cases) {
    if (c.content) write_text(dir / c.name, *c.content);
    auto fp = api::read_certificate_fingerprint(dir / c.name);
    ASSERT_FALSE(fp) << c.name;
    EXPECT_EQ(fp.error().kind(), c.kind) << c.name;
    EXPECT_EQ(fp.error().message(), c.message) << c.name;
    if (c.message == "server sent an invalid certificate") {
      EXPECT_FALSE(fp.error().path());  // passed on unchanged
    } else {
      EXPECT_EQ(fp.error().path(), dir / c.name);
    }
  }
}

TEST(SharedAddressHost, IsTheSerialisedHost) {
  EXPECT_EQ(shared_address_host("https://Pool.Example.COM:9743/x?y"), "pool.example.com");
  EXPECT_EQ(shared_address_host("https://[0::1]:9743"), "[::1]");
  EXPECT_EQ(shared_address_host("https://127.1/"), "127.0.0.1");
  EXPECT_EQ(shared_address_host("pool.example.com"), std::nullopt);
  EXPECT_EQ(shared_address_host(""), std::nullopt);
}

TEST(SharedAddressHost, DiffersOnlyWhenTheHostsDo) {
  struct Case {
    std::optional<std::string> stored;
    std::string given;
    bool differs;
  };
  const Case cases[] = {
      {std::nullopt, "https://pool.example.com", true},
      {std::nullopt, "not a url", false},  // neither has a host
      {"https://pool.example.com:9743/", "https://POOL.example.com:443/other", false},
      {"http://pool.example.com", "https://pool.example.com", false},
      {"https://pool.example.com", "https://other.example.com", true},
      {"https://pool.example.com", "not a url", true},
      {"not a url", "https://pool.example.com", true},
      {"https://[::1]", "https://[0:0::1]:1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shared_address_host_differs(c.stored, c.given), c.differs) << c.stored.value_or("none") << " / " << c.given;
  }
}

}  // namespace
}  // namespace tarnwick::access_store
