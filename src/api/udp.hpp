// The client side of a server's UDP input: `udp://HOST:PORT/POOL` references,
// the endpoint they name resolved to one unicast address, and append
// datagrams sent on a connected socket. A send only means that the system
// took the datagram; the server never answers, so storage stays unknown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/pool.hpp"
#include "platform/udp_client_socket.hpp"

namespace tarnwick::api {

// Largest datagram of either family, and the largest message a follower
// can be sent back in one Data datagram (40 bytes of header before it).
inline constexpr std::size_t kUdpMaxDatagram = 65507;
inline constexpr std::size_t kUdpDataHeader = 40;
inline constexpr int kUdpSocketBuffer = 131072;

// A parsed reference: `endpoint` is "udp://" + host + ":" + port, the host
// lower-cased as written (an IPv6 literal in brackets); `pool` is decoded.
struct UdpPoolUrl {
  std::string endpoint;
  std::string pool;
};
// Usage errors throughout; a pool name that is not UTF-8 carries its cause.
core::Result<UdpPoolUrl> parse_udp_pool_url(std::string_view text);
// The pool-name rules of a UDP reference (no "\", no drive prefix, then the
// rules of a pool name in a pool directory).
core::Status validate_udp_pool_name(std::string_view name);

// One endpoint: its host as written, its port, the address it resolved to
// and a socket connected there. Immutable once opened; shared by the pool
// handles made from it.
struct UdpClient {
  std::string host;
  std::uint16_t port = 0;
  platform::IpAddress address;
  platform::UdpSocket socket;
};

// Opens the client of `endpoint` ("udp://HOST:PORT", a trailing "/" allowed).
core::Result<std::shared_ptr<const UdpClient>> open_udp_client(std::string_view endpoint);
// A host's candidate addresses to the one used: the first unicast IPv4
// address, else the first unicast IPv6 one.
core::Result<platform::IpAddress> choose_udp_address(std::span<const platform::IpAddress> candidates);
bool is_unicast(const platform::IpAddress& address);

// A socket connected to `address` as the client uses them: bound to the
// unspecified address of its family, both buffers 131072 bytes.
platform::SysResult<platform::UdpSocket> open_udp_socket(const platform::IpAddress& address);

// One pool on one endpoint.
struct UdpPool {
  std::string name;
  std::shared_ptr<const UdpClient> client;
};
// A pool name, or a udp:// reference to the same host and port; a path is refused.
core::Result<UdpPool> open_udp_pool(std::shared_ptr<const UdpClient> client, const core::PoolTarget& target);

// Sends one stored-message payload as one append datagram.
core::Status send_udp_lite3(const UdpPool& pool, std::span<const std::uint8_t> message);
// Encodes `data` (an object) with `tags` and sends it.
core::Status send_udp_json(const UdpPool& pool, const nlohmann::json& data, std::span<const std::string> tags);

// Sends payloads to one pool.
class UdpSender {
 public:
  explicit UdpSender(UdpPool pool) : pool_(std::move(pool)) {}
  core::Status send(std::span<const std::uint8_t> message);
  const UdpPool& pool() const { return pool_; }

 private:
  UdpPool pool_;
  // The datagram being sent, kept so that a stream of sends allocates once.
  std::vector<std::uint8_t> datagram_;
};

}  // namespace tarnwick::api
