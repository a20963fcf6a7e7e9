#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "access_store/certificate.hpp"
#include "api/access.hpp"
#include "core/digest.hpp"
#include "support/engine_support.hpp"
#include "support/tls_fixtures.hpp"

namespace tarnwick::api {
using core::ErrorKind;
using core::Result;
using core::hex_lower;
using core::sha256;

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::certificate_der;

// One DER element with a short or long length, as a certificate holds it.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void expect_invalid_certificate(const Result<SpkiPin>& pin) {
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().kind(), ErrorKind::Usage);
  EXPECT_EQ(pin.error().message(), "server sent an invalid certificate");
  EXPECT_FALSE(pin.error().hint());
  EXPECT_FALSE(pin.error().source());
}

TEST(SpkiPin, IsTheDigestOfTheWholePublicKeyInfo) {
  auto key = testing::make_key("P-256");
  const std::string pem = testing::self_signed_pem(key.get(), "pin test");
  const Bytes der = certificate_der(pem);
  auto pin = spki_sha256(der);
  ASSERT_TRUE(pin) << pin.error().display();
  const Bytes spki = testing::public_key_info_der(testing::parse_certificate_pem(pem).get());
  EXPECT_EQ(pin->bytes, sha256(spki));
  auto fingerprint = certificate_spki_fingerprint(der);
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(*fingerprint, hex_lower(sha256(spki)));
  EXPECT_EQ(fingerprint->size(), 64u);
}

TEST(SpkiPin, DependsOnlyOnTheKey) {
  auto key = testing::make_key("P-256");
  auto other = testing::make_key("P-256");
  auto a = spki_sha256(certificate_der(testing::self_signed_pem(key.get(), "first", 1, 30)));
  auto b = spki_sha256(certificate_der(testing::self_signed_pem(key.get(), "second name", 987654321, 400)));
  auto c = spki_sha256(certificate_der(testing::self_signed_pem(other.get(), "first", 1, 30)));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  // RSA keys have pins too: the walk does not care what the key is.
  auto rsa = testing::make_key("RSA");
  EXPECT_TRUE(spki_sha256(certificate_der(testing::self_signed_pem(rsa.get(), "rsa"))));
}

TEST(SpkiPin, RefusesAnythingButOneWholeCertificate) {
  auto key = testing::make_key("P-256");
  const Bytes der = certificate_der(testing::self_signed_pem(key.get(), "x"));
  Bytes trailing = der;
  trailing.push_back(0x00);
  expect_invalid_certificate(spki_sha256(trailing));
  expect_invalid_certificate(spki_sha256(Bytes(der.begin(), der.end() - 1)));
  expect_invalid_certificate(spki_sha256(Bytes{}));
  expect_invalid_certificate(spki_sha256(text_bytes("-----BEGIN CERTIFICATE-----")));
  // The same certificate with its outer length in a longer form than needed.
  ASSERT_EQ(der[1], 0x82);
  Bytes padded = {0x30, 0x83, 0x00, der[2], der[3]};
  padded.insert(padded.end(), der.begin() + 4, der.end());
  expect_invalid_certificate(spki_sha256(padded));
  // The fingerprint text fails the same way.
  auto fingerprint = certificate_spki_fingerprint(trailing);
  ASSERT_FALSE(fingerprint);
  EXPECT_EQ(fingerprint.error().message(), "server sent an invalid certificate");
  // A trailing byte leaves the dates readable.
  auto validity = certificate_validity(trailing);
  ASSERT_TRUE(validity) << validity.error().display();
  EXPECT_EQ(*validity, *certificate_validity(der));
}

TEST(SpkiPin, RenewalWithOtherNamesKeepsThePin) {
  testing::TempDir dir;
  auto first = access_store::create_server_certificate(std::nullopt);
  ASSERT_TRUE(first) << first.error().display();
  testing::write_text(dir / "key.pem", first->key_pem);
  auto renewed = access_store::renew_server_certificate(dir / "key.pem", "https://pool.example.org:9743/");
  ASSERT_TRUE(renewed) << renewed.error().display();
  const Bytes a = certificate_der(first->cert_pem);
  const Bytes b = certificate_der(*renewed);
  EXPECT_NE(a, b);
  EXPECT_EQ(*spki_sha256(a), *spki_sha256(b));
}

constexpr std::int64_t k1975 = 157766400;
constexpr std::int64_t k4096 = 67090118400;

TEST(CertificateValidity, ReadsBothEncodingsOfAGeneratedCertificate) {
  auto generated = access_store::create_server_certificate(std::nullopt);
  ASSERT_TRUE(generated);
  auto validity = certificate_validity(certificate_der(generated->cert_pem));
  ASSERT_TRUE(validity) << validity.error().display();
  EXPECT_EQ(validity->not_before, k1975);  // UTCTime
  EXPECT_EQ(validity->not_after, k4096);   // GeneralizedTime
}

// A certificate reduced to what the validity reader walks: the outer and
// tbsCertificate elements, an optional version, serial, signature, issuer
// and validity.
Bytes skeleton(const Bytes& validity_content, bool version = false, std::uint8_t outer_tag = 0x30) {
  Bytes fields = cat({version ? tlv(0xA0, tlv(0x02, {0x02})) : Bytes{}, tlv(0x02, {0x01}), tlv(0x30, {}),
                      tlv(0x30, {}), tlv(0x30, validity_content)});
  return tlv(outer_tag, cat({tlv(0x30, fields), tlv(0x30, {})}));
}
Bytes utc(std::string_view text) { return tlv(0x17, text_bytes(text)); }
Bytes generalized(std::string_view text) { return tlv(0x18, text_bytes(text)); }

TEST(CertificateValidity, WalksTheFieldsByPosition) {
  const Bytes times = cat({utc("750101000000Z"), generalized("40960101000000Z")});
  const CertificateValidity expected{k1975, k4096};
  EXPECT_EQ(certificate_validity(skeleton(times)), expected);
  EXPECT_EQ(certificate_validity(skeleton(times, true)), expected);
  EXPECT_EQ(certificate_validity(skeleton(times, false, 0x31)), expected);  // outer tag not checked

  auto refused = [](const Bytes& der) {
    auto v = certificate_validity(der);
    return !v && v.error().message() == "server sent an invalid certificate";
  };
  EXPECT_TRUE(refused(skeleton(cat({times, utc("750101000000Z")}))));  // a third time value
  EXPECT_TRUE(refused(skeleton(utc("750101000000Z"))));                // only one
  EXPECT_TRUE(refused(skeleton(cat({times, Bytes{0x00}}))));           // a stray byte after the second
  Bytes cut = skeleton(times);
  cut.resize(cut.size() - 1);
  EXPECT_TRUE(refused(cut));
  EXPECT_TRUE(refused(skeleton(cat({utc("750101000000Z"), utc("500101000000+0000")}))));
  // Not a pin source, though: the skeleton is no certificate.
  expect_invalid_certificate(spki_sha256(skeleton(times)));
}

struct TimeCase {
  std::uint8_t tag;
  std::string text;
  std::optional<std::int64_t> seconds;
};

TEST(CertificateTime, FollowsTheUtcRulesOfEachTag) {
  const TimeCase cases[] = {
      {0x17, "490101000000Z", 2493072000},      // YY 49: 2049
      {0x17, "500101000000Z", -631152000},      // YY 50: 1950
      {0x17, "491231235959Z", 2524607999},
      {0x18, "20240229000000Z", 1709164800},    // a leap day
      {0x18, "20230229000000Z", std::nullopt},  // no such day
      {0x18, "19000229000000Z", std::nullopt},  // century, not a leap year
      {0x18, "20000229000000Z", 951782400},     // 400-year leap year
      {0x17, "240229000000Z", 1709164800},
      {0x17, "230431000000Z", std::nullopt},
      {0x18, "20240101000000+0000", std::nullopt},
      {0x17, "2401010000+0000", std::nullopt},
      {0x17, "240101000000", std::nullopt},
      {0x18, "20240101000000.5Z", std::nullopt},
      {0x17, "20240101000000Z", std::nullopt},  // GeneralizedTime text under UTCTime
      {0x18, "240101000000Z", std::nullopt},
      {0x13, "240101000000Z", std::nullopt},    // another string type
      {0x17, "241301000000Z", std::nullopt},
      {0x17, "240001000000Z", std::nullopt},
      {0x17, "240100000000Z", std::nullopt},
      {0x17, "240101240000Z", std::nullopt},
      {0x17, "240101006000Z", std::nullopt},
      {0x17, "240101000060Z", std::nullopt},    // leap second
      {0x17, "24010100000 Z", std::nullopt},
      {0x17, "2401-1000000Z", std::nullopt},
      {0x17, "", std::nullopt},
      {0x17, "Z", std::nullopt},
      {0x17, "24010100000\xC3\xA9", std::nullopt},
  };
  for (const TimeCase& c : cases) {
    const Bytes content = text_bytes(c.text);
    auto t = parse_certificate_time(c.tag, content);
    if (c.seconds) {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(*t, *c.seconds) << c.text;
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().message(), "server sent an invalid certificate");
    }
  }
}

}  // namespace
}  // namespace tarnwick::api
