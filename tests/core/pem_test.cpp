#include <gtest/gtest.h>

#include <openssl/err.h>

#include <string>
#include <vector>

#include "core/pem.hpp"
#include "support/tls_fixtures.hpp"

namespace tarnwick {
using core::EvpPkeyPtr;
using core::PemReader;
using core::PemSection;
using core::decode_private_key;
using core::is_private_key_label;
using core::openssl_error_text;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every section of a text, or the reason of the first malformed one.
struct Read {
  std::vector<PemSection> sections;
  std::string error;
};
Read read_all(std::string_view text) {
  Read out;
  PemReader reader(text);
  for (;;) {
    auto s = reader.next();
    if (!s) {
      out.error = s.error();
      EXPECT_EQ(reader.next(), std::nullopt) << "a reader stays at the end after an error";
      return out;
    }
    if (!*s) return out;
    out.sections.push_back(std::move(**s));
  }
}

TEST(PemReader, ReadsEverySectionInOrderWithItsBytes) {
  const std::string text =
      "Explanatory text before\n"
      "-----BEGIN CERTIFICATE-----\n"
      "AAEC\n"
      "AwQ=\n"
      "-----END CERTIFICATE-----\n"
      "between\r\n"
      "  -----BEGIN PRIVATE KEY-----  \r\n"
      "  /w\t==  \r\n"
      "-----END PRIVATE KEY-----\r\n"
      "-----BEGIN X509 CRL-----\n"
      "-----END X509 CRL-----";
  Read r = read_all(text);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.sections.size(), 3u);
  EXPECT_EQ(r.sections[0].label, "CERTIFICATE");
  EXPECT_EQ(r.sections[0].der, (Bytes{0, 1, 2, 3, 4}));
  EXPECT_EQ(r.sections[1].label, "PRIVATE KEY");
  EXPECT_EQ(r.sections[1].der, (Bytes{0xFF}));
  EXPECT_EQ(r.sections[2].label, "X509 CRL");
  EXPECT_TRUE(r.sections[2].der.empty());

  EXPECT_TRUE(read_all("").sections.empty());
  EXPECT_TRUE(read_all("no sections here\n----- not one either\n").sections.empty());
}

TEST(PemReader, RefusesMalformedSections) {
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string end = "-----END CERTIFICATE-----\n";
  const std::string cases[] = {
      begin + "AAEC\n",                                       // no end line
      begin,                                                  // ends right after the begin line
      begin + "AAEC\n-----END PRIVATE KEY-----\n",            // another label
      begin + "AAEC\n-----BEGIN CERTIFICATE-----\n" + end,    // a section inside a section
      "-----BEGIN CERTIFICATE\nAAEC\n" + end,                 // begin line not closed
      begin + "AAE\n" + end,                                  // not a multiple of four
      begin + "AA=A\n" + end,                                 // padding in the middle
      begin + "AA==AAAA\n" + end,                             // padding before more data
      begin + "AB==\n" + end,                                 // bits past the last byte
      begin + "AAF=\n" + end,
      begin + "AA-_\n" + end,                                 // the URL-safe alphabet
      begin + "Proc-Type: 4,ENCRYPTED\n\nAAEC\n" + end,       // headers are not base64
  };
  for (const std::string& text : cases) {
    Read r = read_all(text);
    EXPECT_NE(r.error, "") << text;
  }
  // Sections before the broken one are read.
  Read r = read_all(begin + "AAEC\n" + end + begin + "A\n" + end);
  EXPECT_EQ(r.sections.size(), 1u);
  EXPECT_NE(r.error, "");
}

TEST(PemReader, KnowsThePrivateKeyKinds) {
  for (std::string_view label : {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY"}) {
    EXPECT_TRUE(is_private_key_label(label)) << label;
  }
  for (std::string_view label : {"ENCRYPTED PRIVATE KEY", "PUBLIC KEY", "CERTIFICATE", "private key", ""}) {
    EXPECT_FALSE(is_private_key_label(label)) << label;
  }
}

TEST(PemReader, DecodesKeysOnlyAsTheirLabelSays) {
  auto ec = testing::make_key("P-256");
  auto rsa = testing::make_key("RSA");
  auto one = [](const std::string& pem) { return read_all(pem).sections.at(0); };
  const PemSection ec_pkcs8 = one(testing::pkcs8_pem(ec.get()));
  const PemSection ec_sec1 = one(testing::traditional_pem(ec.get()));
  const PemSection rsa_pkcs1 = one(testing::traditional_pem(rsa.get()));
  EXPECT_EQ(ec_sec1.label, "EC PRIVATE KEY");
  EXPECT_EQ(rsa_pkcs1.label, "RSA PRIVATE KEY");
  for (const PemSection* s : {&ec_pkcs8, &ec_sec1}) {
    EvpPkeyPtr key = decode_private_key(*s);
    ASSERT_TRUE(key) << s->label;
    EXPECT_EQ(EVP_PKEY_eq(key.get(), ec.get()), 1);
  }
  EvpPkeyPtr rsa_key = decode_private_key(rsa_pkcs1);
  ASSERT_TRUE(rsa_key);
  EXPECT_EQ(EVP_PKEY_eq(rsa_key.get(), rsa.get()), 1);

  PemSection relabelled = ec_sec1;
  relabelled.label = "RSA PRIVATE KEY";
  EXPECT_FALSE(decode_private_key(relabelled));
  relabelled.label = "CERTIFICATE";
  EXPECT_FALSE(decode_private_key(relabelled));
  PemSection trailing = ec_pkcs8;
  trailing.der.push_back(0);
  EXPECT_FALSE(decode_private_key(trailing));
  PemSection cut = ec_pkcs8;
  cut.der.resize(cut.der.size() / 2);
  EXPECT_FALSE(decode_private_key(cut));
  EXPECT_NE(openssl_error_text("none"), "none");  // the reasons were left for the caller
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace tarnwick
