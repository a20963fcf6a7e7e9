// The stateless cookie that binds a UDP follow to the address that asked
// for it: an HMAC-SHA256 tag over the peer, the follow id, an expiry and the
// selection, under a key drawn for one run of the UDP input. A Challenge
// carries it; the follow-up Subscribe echoes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"
#include "api/udp_wire.hpp"

namespace tarnwick::udp_input {

inline constexpr std::uint64_t kCookieLifetimeMs = 10000;
inline constexpr std::uint32_t kCookiesPerWindow = 128;
inline constexpr std::uint64_t kCookieWindowMs = 1000;

// A follower: the peer's address as the receive call reported it, and the
// follow id of its header.
struct SubscriptionKey {
  boost::asio::ip::udp::endpoint peer;
  api::UdpFollowId id{};
  bool operator==(const SubscriptionKey&) const = default;
};

struct SubscriptionKeyHash {
  std::size_t operator()(const SubscriptionKey& key) const;
};

// Times are milliseconds since the state was made, on the monotonic clock,
// so a cookie is worthless after a restart.
class CookieState {
 public:
  // With a fresh random key; Io when the system random source fails.
  static core::Result<CookieState> create();
  // With a given key and start time (monotonic ns), for tests.
  CookieState(const std::array<std::uint8_t, 32>& key, std::uint64_t start_ns)
      : key_(key), start_ns_(start_ns), window_start_ms_(0) {}

  // Milliseconds since the start, at monotonic time `now_ns`.
  std::uint64_t elapsed_ms(std::uint64_t now_ns) const;

  // Nothing when 128 cookies were issued in the current one-second window.
  std::optional<api::UdpCookie> issue(const SubscriptionKey& key, const api::UdpSelection& selection,
                                        std::uint64_t now_ns);
  bool verify(const SubscriptionKey& key, const api::UdpSelection& selection, const api::UdpCookie& cookie,
              std::uint64_t now_ns) const;

 private:
  // Nothing when the HMAC cannot be computed.
  std::optional<std::array<std::uint8_t, 32>> tag(const SubscriptionKey& key, const api::UdpSelection& selection,
                                   std::uint64_t expires_ms) const;

  std::array<std::uint8_t, 32> key_{};
  std::uint64_t start_ns_ = 0;
  std::uint64_t window_start_ms_ = 0;
  std::uint32_t issued_in_window_ = 0;
};

// The bytes the tag signs: peer text, 0x00, id, expiry (u64 big-endian) and
// the selection's compact JSON, rewritten from the parsed record.
std::string udp_cookie_mac_input(const SubscriptionKey& key, const api::UdpSelection& selection,
                                 std::uint64_t expires_ms);

}  // namespace tarnwick::udp_input
