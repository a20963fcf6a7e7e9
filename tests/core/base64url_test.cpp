// URL-safe unpadded base64: the test vectors of RFC 4648 without their
// padding, the two characters that differ from standard base64, and the
// texts the strict decoder refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64url.hpp"

namespace tarnwick {
using core::base64url_decode;
using core::base64url_encode;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64Url, EncodesAndDecodesTheVectors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const Case cases[] = {
      {bytes_of(""), ""},
      {bytes_of("f"), "Zg"},
      {bytes_of("fo"), "Zm8"},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg"},
      {bytes_of("fooba"), "Zm9vYmE"},
      {bytes_of("foobar"), "Zm9vYmFy"},
      {{0xFB, 0xEF, 0xBE}, "----"},
      {{0xFF, 0xFF, 0xFF}, "____"},
      {{0xFB, 0xFF}, "-_8"},
      {{0x00}, "AA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    EXPECT_EQ(base64url_decode(c.text), c.bytes);
  }
}

TEST(Base64Url, RefusesWhatNoEncodingGives) {
  const char* refused[] = {
      "Zg==",    // padding
      "Zm8=",    // padding
      "Z",       // one character holds no whole byte
      "Zm9vY",   // nor does a last group of one
      "Zh",      // stray bits in the last character
      "Zm9",     // the same after two bytes
      "Zm9v+w",  // standard base64's characters
      "Zm9v/w",
      " Zg",     // white space
      "Zg\n",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64url_decode(text));
  }
}

}  // namespace
}  // namespace tarnwick
