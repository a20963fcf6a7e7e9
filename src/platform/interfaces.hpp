// The addresses of this machine's network interfaces.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::platform {

struct InterfaceAddress {
  std::string interface;
  bool ipv6 = false;
  // Network byte order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};
};

// Every IPv4 and IPv6 address of every interface, in the order the system
// lists them; empty when the list cannot be had.
std::vector<InterfaceAddress> interface_addresses();

}  // namespace tarnwick::platform
