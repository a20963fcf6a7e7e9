/*
 * Builds an ordered list of hosts from raw interface addresses. Each IPv4 address is labelled from
 * its interface name and bytes, the list is sorted by the label's rank, and a second pass drops
 * repeated hosts. That pass must follow the sort, because it keeps the first copy it meets. The
 * functions hold no state, and the ranking works only on its arguments; reading the machine is
 * left to the last function.
 */
#include "share_addresses/share_addresses.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/utf8.hpp"
#include "platform/machine_name.hpp"

namespace tarnwick::share_addresses {
using core::is_valid_utf8;

namespace {

bool begins_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return name.starts_with(p); });
}

// Unlisted kinds, "public" among them, share rank 3, so a new kind sorts last until it gets a rank
// here.
int kind_rank(std::string_view kind) {
  if (kind == "local") return 0;
  if (kind == "vm") return 1;
  if (kind == "vpn") return 2;
  return 3;
}

std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

}  // namespace

nlohmann::json candidate_json(const Candidate& candidate) {
  nlohmann::json out = {{"host", candidate.host}, {"kind", candidate.kind}};
  if (candidate.interface) out["interface"] = *candidate.interface;
  return out;
}

std::string_view classify_share_address(std::string_view interface, const std::array<std::uint8_t, 4>& address) {
  if (begins_with_any(interface, {"bridge", "vmnet", "vboxnet", "virbr", "vEthernet"})) return "vm";
  if (begins_with_any(interface, {"utun", "tailscale", "wg", "tun"})) return "vpn";
  // The mask keeps the second byte's top four bits, so 172.16 to 172.31 match: 31 & 0xF0 is 16,
  // but 32 & 0xF0 is 32.
  const bool private_range = address[0] == 10 || (address[0] == 172 && (address[1] & 0xF0) == 16) ||
                             (address[0] == 192 && address[1] == 168);
  return private_range ? "local" : "public";
}

std::vector<Candidate> rank_share_addresses(std::span<const platform::InterfaceAddress> addresses,
                                            const std::optional<std::string>& computer_name) {
  std::vector<Candidate> ranked;
  for (const platform::InterfaceAddress& entry : addresses) {
    if (entry.ipv6) continue;
    const std::array<std::uint8_t, 4> v4{entry.bytes[0], entry.bytes[1], entry.bytes[2], entry.bytes[3]};
    ranked.push_back(Candidate{dotted(v4), entry.interface, std::string(classify_share_address(entry.interface, v4))});
  }
  std::ranges::stable_sort(ranked, {}, [](const Candidate& c) { return kind_rank(c.kind); });

  // Each address once, under its best-ranked kind.
  std::vector<Candidate> out;
  std::unordered_set<std::string> seen;
  // The set copies the host before the candidate is moved from.
  for (Candidate& c : ranked)
    if (seen.insert(c.host).second) out.push_back(std::move(c));

  // Invalid UTF-8 is left out because nlohmann::json throws by default when it serialises such a
  // string.
  if (computer_name && is_valid_utf8(*computer_name)) out.push_back(Candidate{*computer_name, std::nullopt, "name"});
  return out;
}

std::vector<Candidate> share_address_candidates() {
  const std::vector<platform::InterfaceAddress> addresses = platform::interface_addresses();
  return rank_share_addresses(addresses, platform::machine_name());
}

}  // namespace tarnwick::share_addresses
