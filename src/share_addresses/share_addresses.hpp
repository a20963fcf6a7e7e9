// The addresses this machine could be shared under, as the owner's access
// status offers them: each IPv4 address of each interface labelled by the
// kind of network it belongs to, likeliest first, then the computer name.
// Nothing here contacts the network or fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/interfaces.hpp"

namespace tarnwick::share_addresses {

struct Candidate {
  std::string host;
  // Absent for the computer name.
  std::optional<std::string> interface;
  // "local", "vm", "vpn", "public" or "name".
  std::string kind;

  bool operator==(const Candidate&) const = default;
};

// host, interface (left out when absent) and kind, keys sorted.
nlohmann::json candidate_json(const Candidate& candidate);

// Virtual-machine and VPN interface names first (case-sensitive prefixes),
// then the private ranges 10/8, 172.16/12 and 192.168/16 as "local";
// everything else, loopback and link-local included, is "public".
std::string_view classify_share_address(std::string_view interface, const std::array<std::uint8_t, 4>& address);

// The candidates of `addresses` (IPv6 ones skipped), ordered local, vm,
// vpn, then the rest, each keeping the listed order within its kind; a host
// listed again later is dropped. `computer_name`, when given and UTF-8,
// comes last as kind "name", whatever its text.
std::vector<Candidate> rank_share_addresses(std::span<const platform::InterfaceAddress> addresses,
                                            const std::optional<std::string>& computer_name);

// The candidates of this machine's interfaces and its name.
std::vector<Candidate> share_address_candidates();

}  // namespace tarnwick::share_addresses
