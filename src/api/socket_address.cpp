/*
 * Splits endpoint text into host and port, checks each half strictly, and turns addresses back
 * into text that the parser accepts. The opening bracket alone decides which address parser runs.
 * Malformed text gives an empty optional without a reason, so a caller that needs a message must
 * supply its own. The only state is a per-thread copy of the last address formatted.
 */
#include "api/socket_address.hpp"

namespace tarnwick::api {

namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal digits only, leading zeros allowed, at most `max`.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `value` is at most `max` before the next multiplication. With
    // the limits used here, 65535 and 4294967295, the 64-bit product cannot overflow however long
    // the text is.
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<boost::asio::ip::address> parse_v6(std::string_view text) {
  unsigned long scope = 0;
  if (auto percent = text.find('%'); percent != std::string_view::npos) {
    // Only a numeric scope: an interface name would need a system lookup.
    auto number = decimal(text.substr(percent + 1), 0xFFFFFFFFu);
    if (!number) return std::nullopt;
    scope = static_cast<unsigned long>(*number);
    // The address parser must not see the scope, since it could try to resolve an interface name
    // itself.
    text = text.substr(0, percent);
  }
  boost::system::error_code ec;
  auto v6 = boost::asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  v6.scope_id(scope);
  return boost::asio::ip::address(v6);
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool bracketed = text.starts_with('[');
  if (bracketed) {
    auto close = text.find(']');
    // For "[::1]:9700" `close` is 4, the colon is at 5 and the port starts at 6. The size test
    // comes before the index, so "[::1]" is refused without reading past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // An unbracketed "::1:80" splits at its first colon, and the port ":1:80" then fails the digit
    // check.
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto port_number = decimal(port, 0xFFFF);
  if (!port_number) return std::nullopt;
  const auto port_value = static_cast<std::uint16_t>(*port_number);
  if (bracketed) {
    auto v6 = parse_v6(host);
    if (!v6) return std::nullopt;
    return SocketAddress(*v6, port_value);
  }
  boost::system::error_code ec;
  auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return SocketAddress(v4, port_value);
}

std::string socket_address_text(const boost::asio::ip::address& ip, std::uint16_t port) {
  if (ip.is_v4()) return ip.to_v4().to_string() + ":" + std::to_string(port);
  auto v6 = ip.to_v6();
  // The scope is written as its number: naming the interface would need a
  // system lookup, and the number is what the parser reads back.
  auto scope = v6.scope_id();
  // Rebuilding the address from its bytes drops the scope, so the library cannot write it in its
  // own way; a nonzero one is added below.
  std::string text = boost::asio::ip::address_v6(v6.to_bytes()).to_string();
  if (scope != 0) text += "%" + std::to_string(scope);
  return "[" + text + "]:" + std::to_string(port);
}

std::string address_text(const boost::asio::ip::address& ip) {
  struct Last {
    boost::asio::ip::address ip;
    std::string text;
  };
  thread_local std::optional<Last> last;
  // Address equality includes the IPv6 scope, so fe80::1%2 does not reuse the text of fe80::1%3.
  // Being thread-local, the cache needs no lock.
  if (!last || last->ip != ip) last = Last{ip, ip.to_string()};
  return last->text;
}

bool is_loopback_ip(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  // Comparing bytes leaves the scope out, so ::1 with a nonzero scope still counts as loopback.
  return ip.to_v6().to_bytes() == boost::asio::ip::address_v6::loopback().to_bytes();
}

}  // namespace tarnwick::api
