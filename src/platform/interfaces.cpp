/*
 * Walks the linked list getifaddrs allocates and copies each IPv4 or IPv6 address, with its
 * interface's name, into entries that stay valid after the list is freed.
 */
#include "platform/interfaces.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace tarnwick::platform {

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
    // An interface without an address has a null ifa_addr, which must be skipped before its family
    // is read.
    if (at->ifa_addr == nullptr || at->ifa_name == nullptr) continue;
    InterfaceAddress entry;
    if (at->ifa_addr->sa_family == AF_INET) {
      sockaddr_in v4;
      std::memcpy(&v4, at->ifa_addr, sizeof v4);
      // The other twelve bytes stay zero.
      std::memcpy(entry.bytes.data(), &v4.sin_addr, 4);
    } else if (at->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 v6;
      std::memcpy(&v6, at->ifa_addr, sizeof v6);
      std::memcpy(entry.bytes.data(), &v6.sin6_addr, 16);
      entry.ipv6 = true;
    } else {
      continue;
    }
    entry.interface = at->ifa_name;
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tarnwick::platform
