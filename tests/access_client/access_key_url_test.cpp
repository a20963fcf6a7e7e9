#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/access.hpp"

namespace tarnwick::api {
using core::ErrorKind;

namespace {

const std::string kFingerprint = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kSecret = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
const std::string kKey = "tw1." + kFingerprint + "." + kSecret;

TEST(AccessKey, ParsesTheThreePartsIntoBytes) {
  ASSERT_EQ(kKey.size(), 133u);
  auto key = parse_access_key(kKey);
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_EQ(key->fingerprint.hex(), kFingerprint);
  EXPECT_EQ(key->fingerprint.bytes[0], 0x00);
  EXPECT_EQ(key->fingerprint.bytes[31], 0xff);
  EXPECT_EQ(key->secret[0], 0xff);
  EXPECT_EQ(key->secret[1], 0xee);
  EXPECT_EQ(key->secret[31], 0x00);
}

TEST(AccessKey, RefusesEveryMalformedTextWithOneMessage) {
  std::string upper_fp = kKey;
  upper_fp[4 + 20] = 'A';  // inside the fingerprint
  std::string upper_secret = kKey;
  upper_secret[4 + 65 + 10] = 'F';
  const std::string cases[] = {
      "",
      upper_fp,
      upper_secret,
      " " + kKey,
      kKey + " ",
      kKey + "\n",
      kKey + ".",
      kKey + ".00",
      "tw1.." + kSecret,
      "tw1." + kFingerprint + ".",
      ".tw1." + kFingerprint + kSecret,
      "tw1." + kFingerprint.substr(1) + "." + kSecret,
      "tw1." + kFingerprint + "0." + kSecret,
      "tw1." + kFingerprint + "." + kSecret.substr(1),
      "tw1." + kFingerprint + "." + kSecret + "0",
      "TW1." + kFingerprint + "." + kSecret,
      "tw2." + kFingerprint + "." + kSecret,
      "tw1" + kFingerprint + kSecret,
      "tw1." + kFingerprint.substr(0, 62) + "g0." + kSecret,
  };
  for (const std::string& text : cases) {
    auto key = parse_access_key(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(key.error().message(), "invalid access key") << text;
    EXPECT_EQ(key.error().hint(), "Use the complete key supplied by the server owner.");
    EXPECT_FALSE(key.error().source());
  }
}

struct UrlCase {
  std::string text;
  std::string destination;  // empty when refused
  std::string message = {};
  std::optional<std::string> hint = std::nullopt;
};

const std::string kHttpsHint = "Use the HTTPS address supplied by the server owner.";
const std::string kOriginHint = "Use a URL such as https://pool.example.com:9743/";
const std::string kCredentials = "server URL must name a host and must not contain credentials";
const std::string kOrigin = "server URL must be an origin without a path, query, or fragment";

TEST(ServerUrl, NormalisesOrRefusesInOrder) {
  const UrlCase cases[] = {
      {"https://EXAMPLE.Com:443", "https://example.com/"},
      {"HTTPS://example.com:443/", "https://example.com/"},
      {"https://pool.example.com:9743", "https://pool.example.com:9743/"},
      {"https://pool.example.com:9743/", "https://pool.example.com:9743/"},
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
      {"https://B\xC3\x9C" "CHER.example:9743", "https://xn--bcher-kva.example:9743/"},
      {"https://[0:0::1]:9743", "https://[::1]:9743/"},
      {"https://127.1:9743", "https://127.0.0.1:9743/"},
      {"https://:@example.com/", "https://example.com/"},  // both parts empty: no credentials
      {"http://example.com/", "", "server URL must use HTTPS", kHttpsHint},
      {"http://127.0.0.1:9743/", "", "server URL must use HTTPS", kHttpsHint},
      {"udp://example.com:9743/", "", "server URL must use HTTPS", kHttpsHint},
      {"https://user@example.com/", "", kCredentials},
      {"https://:secret@example.com/", "", kCredentials},
      {"https://user:secret@example.com/", "", kCredentials},
      {"https://example.com/pool", "", kOrigin, kOriginHint},
      {"https://example.com//", "", kOrigin, kOriginHint},
      {"https://example.com/?", "", kOrigin, kOriginHint},
      {"https://example.com?a=1", "", kOrigin, kOriginHint},
      {"https://example.com/#", "", kOrigin, kOriginHint},
      {"https://example.com#top", "", kOrigin, kOriginHint},
      {"https://example.com:99999/", "", "invalid server URL", kHttpsHint},
      {"example.com:9743", "", "invalid server URL", kHttpsHint},
      {"ftp://example.com/", "", "invalid server URL", kHttpsHint},
      {"https://", "", "invalid server URL", kHttpsHint},
  };
  for (const UrlCase& c : cases) {
    auto url = validate_server_url(c.text);
    if (c.destination.empty()) {
      ASSERT_FALSE(url) << c.text << " gave " << url->serialize();
      EXPECT_EQ(url.error().kind(), ErrorKind::Usage);
      EXPECT_EQ(url.error().message(), c.message) << c.text;
      EXPECT_EQ(url.error().hint(), c.hint) << c.text;
      // Only an address that does not parse carries the parser's reason.
      EXPECT_EQ(url.error().source() != nullptr, c.message == "invalid server URL") << c.text;
    } else {
      ASSERT_TRUE(url) << c.text << ": " << url.error().display();
      EXPECT_EQ(url->serialize(), c.destination) << c.text;
      EXPECT_EQ(url->path, "/");
    }
  }
}

TEST(ServerUrl, DestinationIsAtMost65535Bytes) {
  // "https://" + host + "/" is exactly the limit, one more is refused.
  const std::size_t frame = std::string("https:///").size();
  auto at_limit = validate_server_url("https://" + std::string(65535 - frame, 'a') + "/");
  ASSERT_TRUE(at_limit) << at_limit.error().display();
  EXPECT_EQ(at_limit->serialize().size(), 65535u);
  auto over = validate_server_url("https://" + std::string(65536 - frame, 'a') + "/");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "server URL is too long");
  EXPECT_FALSE(over.error().hint());
}

}  // namespace
}  // namespace tarnwick::api
