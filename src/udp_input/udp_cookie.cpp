/*
 * Issues and checks cookies that tie a peer, its id, a selection and an expiry time together under
 * HMAC-SHA256. No issued cookie is stored: `verify` recomputes the tag from the same inputs and
 * compares. The state is a random key, a start time and the counters that limit how many cookies
 * `issue` gives in a window. Expiry times count milliseconds from that start, so a cookie holds
 * only for the state that issued it and copies of it.
 */
#include "udp_input/udp_cookie.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <limits>

#include "api/socket_address.hpp"
#include "core/base64url.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"

namespace tarnwick::udp_input {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::base64url_decode;
using core::base64url_encode;

std::size_t SubscriptionKeyHash::operator()(const SubscriptionKey& key) const {
  std::size_t h = std::hash<std::string>{}(api::socket_address_text(key.peer.address(), key.peer.port()));
  // Folds the id into the address hash as a base-131 polynomial; unsigned overflow simply wraps.
  for (std::uint8_t b : key.id) h = h * 131 + b;
  return h;
}

std::string udp_cookie_mac_input(const SubscriptionKey& key, const api::UdpSelection& selection,
                                 std::uint64_t expires_ms) {
  std::string input = api::socket_address_text(key.peer.address(), key.peer.port());
  // The address text varies in length, so a zero byte keeps its end apart from the id.
  input += '\0';
  input.append(reinterpret_cast<const char*>(key.id.data()), key.id.size());
  // The expiry goes in as eight bytes, highest first, whatever the host's byte order: 1000 gives
  // six zero bytes, then 03 E8.
  for (int shift = 56; shift >= 0; shift -= 8) input += static_cast<char>(static_cast<std::uint8_t>(expires_ms >> shift));
  input += api::write_udp_selection_json(selection);
  return input;
}

Result<CookieState> CookieState::create() {
  std::array<std::uint8_t, 32> key{};
  if (int err = platform::fill_random(key); err != 0) return std::unexpected(Error(ErrorKind::Io).with_io_source(err));
  return CookieState(key, platform::monotonic_now_ns());
}

std::uint64_t CookieState::elapsed_ms(std::uint64_t now_ns) const {
  // A time at or before the start gives 0 instead of wrapping to a huge value. Part milliseconds
  // are dropped: 1,999,999 ns is 1 ms.
  return now_ns > start_ns_ ? (now_ns - start_ns_) / 1'000'000 : 0;
}

std::optional<std::array<std::uint8_t, 32>> CookieState::tag(const SubscriptionKey& key, const api::UdpSelection& selection,
                                              std::uint64_t expires_ms) const {
  const std::string input = udp_cookie_mac_input(key, selection, expires_ms);
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(input.data()),
            input.size(), out.data(), &len) ||
      len != out.size())
    return std::nullopt;
  return out;
}

std::optional<api::UdpCookie> CookieState::issue(const SubscriptionKey& key, const api::UdpSelection& selection,
                                                   std::uint64_t now_ns) {
  const std::uint64_t now_ms = elapsed_ms(now_ns);
  // A window opens with the first request after the last one ran out, not on a fixed grid. The
  // subtraction is unsigned, so `now_ns` must not run backwards between calls.
  if (now_ms - window_start_ms_ >= kCookieWindowMs) {
    window_start_ms_ = now_ms;
    issued_in_window_ = 0;
  } else if (issued_in_window_ >= kCookiesPerWindow) {
    return std::nullopt;
  }
  // Counted before the tag is made, so a failed HMAC also uses up a place in the window.
  ++issued_in_window_;
  api::UdpCookie cookie;
  cookie.expires_ms = now_ms + kCookieLifetimeMs;
  const auto t = tag(key, selection, cookie.expires_ms);
  if (!t) return std::nullopt;
  cookie.mac = base64url_encode(*t);
  return cookie;
}

bool CookieState::verify(const SubscriptionKey& key, const api::UdpSelection& selection,
                         const api::UdpCookie& cookie, std::uint64_t now_ns) const {
  const std::uint64_t now_ms = elapsed_ms(now_ns);
  // Saturates near the top of the range, where the sum would wrap to a small number and reject
  // good cookies.
  const std::uint64_t latest =
      now_ms > std::numeric_limits<std::uint64_t>::max() - kCookieLifetimeMs ? std::numeric_limits<std::uint64_t>::max()
                                                                              : now_ms + kCookieLifetimeMs;
  // Both ends are inclusive, so a cookie is still good in its expiry millisecond. An expiry beyond
  // a full lifetime from now cannot have been issued yet, and is refused before any HMAC work.
  if (cookie.expires_ms < now_ms || cookie.expires_ms > latest) return false;
  const auto given = base64url_decode(cookie.mac);
  // The comparison below reads 32 bytes from `given`, so its length must be settled first.
  if (!given || given->size() != 32) return false;
  const auto expected = tag(key, selection, cookie.expires_ms);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a tag matched.
  return expected && CRYPTO_memcmp(expected->data(), given->data(), expected->size()) == 0;
}

}  // namespace tarnwick::udp_input
