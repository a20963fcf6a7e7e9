// Numeric socket addresses as the serve options write them: an IPv4
// address and a port ("127.0.0.1:9700"), or an IPv6 address in brackets
// and a port ("[::1]:9700"). Host names are never resolved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarnwick::api {

using SocketAddress = boost::asio::ip::tcp::endpoint;

// The address, or nothing when the text is not one of the two forms. An
// IPv6 address may carry a numeric scope ("[fe80::1%2]:80").
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The usual text of an address: "127.0.0.1:9700", "[::1]:9700".
std::string socket_address_text(const boost::asio::ip::address& ip, std::uint16_t port);
inline std::string socket_address_text(const SocketAddress& address) {
  return socket_address_text(address.address(), address.port());
}

// ip.to_string(): a request's peer is formatted for each one, and a peer
// mostly sends many, so the last text made on this thread is kept.
std::string address_text(const boost::asio::ip::address& ip);

// IPv4 127.0.0.0/8, or exactly ::1 (an IPv4-mapped form does not count).
bool is_loopback_ip(const boost::asio::ip::address& ip);

}  // namespace tarnwick::api
