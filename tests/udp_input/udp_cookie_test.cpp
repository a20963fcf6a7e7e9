/*
 * Checks the signed cookie a follower has to send back before its follow is accepted. CookieState
 * issues a cookie over the follower's address and id, its selection and an expiry, and verify
 * accepts it only while all of these still match. Times are passed in as nanoseconds, so the tests
 * move the clock by hand. Issuing is also limited per window, a count kept in the state. The later
 * tests pin down the exact bytes that are signed and the text form of the tag.
 */
#include "udp_input/udp_cookie.hpp"

#include <gtest/gtest.h>

#include "core/base64url.hpp"

namespace tarnwick::udp_input {
using core::base64url_decode;
using core::base64url_encode;

namespace {

constexpr std::uint64_t kMs = 1'000'000;

// Each test gets its own fixture, so the issue count starts anew. The key must stay declared
// before the state, because members are initialised in declaration order and the state is built
// from the key.
struct CookieFixture : ::testing::Test {
  std::array<std::uint8_t, 32> key{};
  CookieState state{key, 1000 * kMs};
  SubscriptionKey follower{boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 40000), {}};
  api::UdpSelection selection{"events", api::UdpStart{api::UdpStartKind::Last, 3}, true};

  // Zero here is the moment the state was created, at 1000 ms on the raw clock. Expiries count
  // from that moment, which is why a cookie issued at 0 expires at 10000 and not at 11000.
  std::uint64_t at_ms(std::uint64_t ms) const { return (1000 + ms) * kMs; }
};

TEST_F(CookieFixture, ValidForTenSecondsFromTheSameFollowerAndSelectionOnly) {
  auto cookie = state.issue(follower, selection, at_ms(0));
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->expires_ms, 10000u);
  // 43 characters is the length of 32 bytes in unpadded base64url: 256 bits at 6 bits each,
  // rounded up.
  EXPECT_EQ(cookie->mac.size(), 43u);
  EXPECT_TRUE(state.verify(follower, selection, *cookie, at_ms(0)));
  // The expiry moment itself is still valid.
  EXPECT_TRUE(state.verify(follower, selection, *cookie, at_ms(10000)));
  EXPECT_FALSE(state.verify(follower, selection, *cookie, at_ms(10500)));

  SubscriptionKey other_port = follower;
  other_port.peer.port(40001);
  EXPECT_FALSE(state.verify(other_port, selection, *cookie, at_ms(1)));
  SubscriptionKey other_id = follower;
  // Changes the last byte of the id, so a check that covered only its beginning would fail here.
  other_id.id[15] = 1;
  EXPECT_FALSE(state.verify(other_id, selection, *cookie, at_ms(1)));
  // Each variant differs from the issued selection in one field: the count, the live flag or the
  // pool name.
  for (auto changed : {api::UdpSelection{"events", {api::UdpStartKind::Last, 4}, true},
                       api::UdpSelection{"events", {api::UdpStartKind::Last, 3}, false},
                       api::UdpSelection{"other", {api::UdpStartKind::Last, 3}, true}}) {
    EXPECT_FALSE(state.verify(follower, changed, *cookie, at_ms(1))) << changed.pool;
  }
  // Another run's key signs differently.
  std::array<std::uint8_t, 32> other_key{};
  other_key[0] = 1;
  EXPECT_FALSE(CookieState(other_key, 1000 * kMs).verify(follower, selection, *cookie, at_ms(1)));
}

TEST_F(CookieFixture, TamperedOrForeignCookiesAreRefused) {
  auto cookie = *state.issue(follower, selection, at_ms(0));
  // An expiry pushed later no longer matches the tag; one beyond now + 10 s
  // is from the future whatever its tag.
  api::UdpCookie later = cookie;
  later.expires_ms += 1;
  EXPECT_FALSE(state.verify(follower, selection, later, at_ms(0)));
  auto future = *state.issue(follower, selection, at_ms(0));
  future.expires_ms = 20001;
  EXPECT_FALSE(state.verify(follower, selection, future, at_ms(0)));
  // In turn: an empty tag, one character too many, one too few, and the right length made of
  // characters outside the unpadded alphabet.
  for (std::string mac : {std::string(), cookie.mac + "A", cookie.mac.substr(1), std::string(43, '=')}) {
    api::UdpCookie bad = cookie;
    bad.mac = mac;
    EXPECT_FALSE(state.verify(follower, selection, bad, at_ms(0))) << mac;
  }
  api::UdpCookie flipped = cookie;
  // The replacement is always a different letter of the alphabet, so the tag still decodes to full
  // length and can fail only on its value.
  flipped.mac[0] = flipped.mac[0] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(state.verify(follower, selection, flipped, at_ms(0)));
}

TEST_F(CookieFixture, AtMost128PerOneSecondWindow) {
  // The calls are spread over 5, 6 and 7 ms, so the count has to hold across differing times
  // within the window.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(state.issue(follower, selection, at_ms(5 + i % 3))) << i;
  EXPECT_FALSE(state.issue(follower, selection, at_ms(999)));
  // The first window opened with the state; a full second later a new one
  // starts, and lasts a second from then.
  EXPECT_TRUE(state.issue(follower, selection, at_ms(1000)));
  // Starts at 1 because the cookie issued at 1000 already took one of the 128 places in this
  // window.
  for (int i = 1; i < 128; ++i) ASSERT_TRUE(state.issue(follower, selection, at_ms(1500))) << i;
  EXPECT_FALSE(state.issue(follower, selection, at_ms(1999)));
  EXPECT_TRUE(state.issue(follower, selection, at_ms(2000)));
}

TEST(UdpCookieInput, PeerTextIdExpiryAndRewrittenSelection) {
  api::UdpFollowId id{};
  id[0] = 0xab;
  // A New start has no use for the 7. The expected text below leaves it out, so what is signed is
  // the selection written afresh.
  const api::UdpSelection selection{"p", {api::UdpStartKind::New, 7}, false};
  const std::string v4 = udp_cookie_mac_input(
      SubscriptionKey{boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9), id}, selection, 258);
  std::string expected = "127.0.0.1:9";
  expected += '\0';
  expected += std::string(1, '\xab') + std::string(15, '\0');
  // The expiry is eight bytes, high byte first: 258 is 0x0102. The explicit length is needed
  // because the text would otherwise end at its first zero byte.
  expected += std::string("\0\0\0\0\0\0\x01\x02", 8);
  expected += R"({"pool":"p","start":{"kind":"new"},"live":false})";
  EXPECT_EQ(v4, expected);
  const std::string v6 = udp_cookie_mac_input(
      SubscriptionKey{boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("::1"), 9), id}, selection, 0);
  EXPECT_EQ(v6.substr(0, 7), std::string("[::1]:9"));
}

TEST(UdpCookieBase64, UrlSafeUnpaddedRoundTrip) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 250);
  const std::string text = base64url_encode(bytes);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(base64url_decode(text), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  // The bits 111110 111111 1111 give 62, 63 and, filled up with two zero bits, 60: the characters
  // -, _ and 8.
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
  // The last character may carry no stray bits.
  std::string stray = text;
  // The 43rd character carries four data bits and two zero bits, so the next character in the
  // alphabet sets a bit that belongs to no byte. Here the last byte is 0x75, the text ends in U,
  // and V must be refused.
  stray.back() = stray.back() == 'A' ? 'B' : static_cast<char>(stray.back() + 1);
  EXPECT_FALSE(base64url_decode(stray));
}

}  // namespace
}  // namespace tarnwick::udp_input
