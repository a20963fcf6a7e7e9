// The pinned certificate check on its own: names, dates and pins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/access.hpp"
#include "api/http_client.hpp"
#include "support/tls_fixtures.hpp"

namespace tarnwick::api {
namespace {

using testing::certificate_der;
using testing::make_key;
using testing::server_certificate_pem;

TEST(PinnedCertificate, ChecksNameDatesAndPin) {
  auto key = make_key("P-256");
  auto der = certificate_der(server_certificate_pem(key.get(), "server.test", "127.0.0.1", -60, 3600));
  // The bounds are read back from the certificate instead of being worked out from the clock, so
  // the edge cases below hit the exact first and last valid second.
  auto validity = *certificate_validity(der);
  const SpkiPin pin = *spki_sha256(der);
  SpkiPin other = pin;
  // Flipping one bit in byte 31, the last of the SHA-256 digest, catches a comparison that stops
  // before the end.
  other.bytes[31] ^= 1;
  const std::int64_t now = validity.not_before + 10;

  struct Case {
    std::string label;
    std::string host;
    std::int64_t now;
    // Without a pin the name and the dates still have to pass.
    std::optional<SpkiPin> pin;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"dns name", "server.test", now, pin, true},
      {"ip address", "127.0.0.1", now, pin, true},
      {"no pin", "server.test", now, std::nullopt, true},
      {"first valid second", "server.test", validity.not_before, pin, true},
      {"last valid second", "server.test", validity.not_after, pin, true},
      {"a second after", "server.test", validity.not_after + 1, pin, false},
      {"a second before", "server.test", validity.not_before - 1, pin, false},
      {"other name", "other.test", now, pin, false},
      {"other address", "127.0.0.2", now, pin, false},
      {"ipv6 not named", "[::1]", now, pin, false},
      {"pin differs in its last byte", "server.test", now, other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The check returns a value only when it refuses, so an empty result means accepted and the
    // test negates it.
    EXPECT_EQ(!check_pinned_certificate(der, c.host, c.now, c.pin).has_value(), c.accepted);
  }
  EXPECT_EQ(check_pinned_certificate(der, "server.test", validity.not_after + 1, pin)->reason, "certificate has expired");
  EXPECT_EQ(check_pinned_certificate(der, "server.test", validity.not_before - 1, pin)->reason,
            "certificate is not valid yet");
  EXPECT_EQ(check_pinned_certificate(der, "server.test", now, other)->reason, "certificate does not match the pin");
}

// The host equals the common name, the time is within the dates and no pin is given, so the
// refusal can only be about the name.
TEST(PinnedCertificate, ACommonNameAloneNamesNoHost) {
  auto key = make_key("P-256");
  auto der = certificate_der(testing::self_signed_pem(key.get(), "localhost"));
  auto validity = *certificate_validity(der);
  EXPECT_TRUE(check_pinned_certificate(der, "localhost", validity.not_before + 1, std::nullopt).has_value());
}

// The host arrives in brackets, as a URL writes it, while the certificate was made for the bare
// address. The brackets must not spoil the match, and a neighbouring address must still fail.
TEST(PinnedCertificate, IPv6AddressesAreComparedAsAddresses) {
  auto key = make_key("P-256");
  auto der = certificate_der(server_certificate_pem(key.get(), "", "::1", -60, 3600));
  auto validity = *certificate_validity(der);
  EXPECT_FALSE(check_pinned_certificate(der, "[::1]", validity.not_before + 1, std::nullopt).has_value());
  EXPECT_TRUE(check_pinned_certificate(der, "[::2]", validity.not_before + 1, std::nullopt).has_value());
}

// Input that does not parse has to come back as a refusal too. No pin is passed, so a pin mismatch
// cannot be what refuses it.
TEST(PinnedCertificate, RefusesBytesThatAreNoCertificate) {
  const std::vector<std::uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_TRUE(check_pinned_certificate(junk, "localhost", 0, std::nullopt).has_value());
}

}  // namespace
}  // namespace tarnwick::api
