#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/json_number.hpp"
#include "platform/clock.hpp"

namespace tarnwick {
namespace {

TEST(JsonNumber, MatchesTheJsonWriterFloatRule) {
  for (double v : {12.34, 100.0, -0.0, 1e300, 5e-324, 0.1, 123456789.0, -2.5}) {
    std::string s;
    append_json_double(s, v);
    EXPECT_EQ(s, nlohmann::json(v).dump()) << v;
  }
  std::string s;
  append_json_double(s, 100.0);
  EXPECT_EQ(s, "100.0");
}

TEST(Digest, Sha256HexOfKnownText) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(MessageClock, IsWholeHundredsOfNanoseconds) {
  auto now = platform::message_clock_now_ns();
  ASSERT_TRUE(now);
  const std::uint64_t t = *now;
  EXPECT_EQ(t % 100, 0u);
  EXPECT_GT(t, 1'600'000'000'000'000'000ull);
}

}  // namespace
}  // namespace tarnwick
