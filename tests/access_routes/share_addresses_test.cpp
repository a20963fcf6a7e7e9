// The share-address candidates: classification by interface name and
// address range, the kind order, de-duplication and the computer name,
// from fixed interface lists rather than this machine's; and the machine's
// own name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "platform/interfaces.hpp"
#include "platform/machine_name.hpp"
#include "share_addresses/share_addresses.hpp"
#include "support/env_guard.hpp"

namespace tarnwick::share_addresses {
namespace {

using platform::InterfaceAddress;

// The four octets fill the front of the 16-byte array and the remaining twelve stay zero from the
// empty initializer. The false flag marks the entry as not IPv6.
InterfaceAddress v4(std::string name, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  InterfaceAddress entry{std::move(name), false, {}};
  entry.bytes[0] = a;
  entry.bytes[1] = b;
  entry.bytes[2] = c;
  entry.bytes[3] = d;
  return entry;
}

InterfaceAddress v6(std::string name, std::array<std::uint8_t, 16> bytes) {
  return InterfaceAddress{std::move(name), true, bytes};
}

// Fills in the interface, so it suits address candidates. Name candidates have none and are
// spelled out in the tables with std::nullopt.
Candidate at(std::string host, std::string interface, std::string kind) {
  return Candidate{std::move(host), std::move(interface), std::move(kind)};
}

TEST(ShareAddresses, ClassifyTable) {
  struct Case {
    std::string interface;
    std::array<std::uint8_t, 4> address;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"eth0", {192, 168, 1, 20}, "local"},
      {"eth0", {10, 0, 0, 1}, "local"},
      {"eth0", {172, 16, 0, 1}, "local"},
      {"eth0", {172, 31, 255, 255}, "local"},
      {"eth0", {172, 32, 0, 1}, "public"},
      {"eth0", {172, 15, 255, 255}, "public"},
      {"eth0", {192, 169, 0, 1}, "public"},
      {"eth0", {11, 0, 0, 1}, "public"},
      {"eth0", {203, 0, 113, 7}, "public"},
      // Loopback, link-local and carrier-grade shared addresses have no
      // range rule of their own.
      {"lo", {127, 0, 0, 1}, "public"},
      {"eth1", {169, 254, 3, 4}, "public"},
      {"eth0", {100, 64, 0, 1}, "public"},
      // Names win over ranges, and the prefixes are case-sensitive.
      {"wg0", {10, 1, 2, 3}, "vpn"},
      {"Wg0", {10, 1, 2, 3}, "local"},
      {"tunnel", {8, 8, 8, 8}, "vpn"},
      {"tun0", {192, 168, 0, 1}, "vpn"},
      {"utun3", {100, 64, 1, 1}, "vpn"},
      {"tailscale0", {100, 100, 1, 1}, "vpn"},
      {"vEthernet (Default Switch)", {172, 20, 0, 1}, "vm"},
      {"vethernet0", {172, 20, 0, 1}, "local"},
      {"virbr0", {192, 168, 122, 1}, "vm"},
      {"vboxnet0", {192, 168, 56, 1}, "vm"},
      {"vmnet8", {10, 0, 0, 2}, "vm"},
      {"bridge100", {192, 168, 64, 1}, "vm"},
      {"br0", {192, 168, 64, 1}, "local"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_share_address(c.interface, c.address), c.kind) << c.interface;
}

TEST(ShareAddresses, RankTable) {
  // This is ::1, and the next array is fe80::7. They are the IPv6 counterparts of addresses that
  // do become candidates in their IPv4 form.
  std::array<std::uint8_t, 16> loopback6{};
  loopback6[15] = 1;
  std::array<std::uint8_t, 16> link_local6{0xfe, 0x80};
  link_local6[15] = 7;
  struct Case {
    std::string what;
    std::vector<InterfaceAddress> addresses;
    std::optional<std::string> computer_name;
    std::vector<Candidate> expected;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, {}},
      {"the name alone", {}, "DESK", {Candidate{"DESK", std::nullopt, "name"}}},
      {"an empty name still counts", {}, "", {Candidate{"", std::nullopt, "name"}}},
      {"a name that is not UTF-8 is left out", {}, std::string("DE\xff", 3), {}},
      {"kinds ordered local, vm, vpn, public",
       {v4("eth0", 203, 0, 113, 7), v4("vboxnet0", 192, 168, 56, 1), v4("en0", 192, 168, 1, 5),
        v4("utun3", 100, 64, 0, 9)},
       std::nullopt,
       {at("192.168.1.5", "en0", "local"), at("192.168.56.1", "vboxnet0", "vm"), at("100.64.0.9", "utun3", "vpn"),
        at("203.0.113.7", "eth0", "public")}},
      {"one kind keeps the listed order, loopback among the public ones",
       {v4("lo", 127, 0, 0, 1), v4("eth0", 10, 0, 0, 9), v4("eth1", 169, 254, 1, 1), v4("eth2", 10, 0, 0, 3)},
       std::nullopt,
       {at("10.0.0.9", "eth0", "local"), at("10.0.0.3", "eth2", "local"), at("127.0.0.1", "lo", "public"),
        at("169.254.1.1", "eth1", "public")}},
      {"IPv6 addresses are no candidates",
       {v6("lo", loopback6), v4("eth0", 192, 168, 0, 2), v6("eth0", link_local6)},
       std::nullopt,
       {at("192.168.0.2", "eth0", "local")}},
      {"an address listed twice stays under its best kind",
       {v4("wg0", 10, 1, 2, 3), v4("eth0", 10, 1, 2, 3), v4("eth1", 10, 1, 2, 3)},
       std::nullopt,
       {at("10.1.2.3", "eth0", "local")}},
      {"the name comes last even when it repeats a host",
       {v4("eth0", 192, 168, 0, 2)},
       "192.168.0.2",
       {at("192.168.0.2", "eth0", "local"), Candidate{"192.168.0.2", std::nullopt, "name"}}},
  };
  // Whole vectors are compared, so a missing, extra or misplaced candidate fails the row.
  for (const Case& c : cases) EXPECT_EQ(rank_share_addresses(c.addresses, c.computer_name), c.expected) << c.what;
}

TEST(ShareAddresses, CandidateJsonLeavesOutAMissingInterface) {
  // The exact text is compared, which shows that an absent interface drops the member instead of
  // writing null.
  EXPECT_EQ(candidate_json(at("10.0.0.1", "eth0", "local")).dump(),
            R"({"host":"10.0.0.1","interface":"eth0","kind":"local"})");
  EXPECT_EQ(candidate_json(Candidate{"DESK", std::nullopt, "name"}).dump(), R"({"host":"DESK","kind":"name"})");
}

TEST(ShareAddresses, TheNameIsComputerNameWhenSetElseTheHostName) {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  // One byte less than the buffer is offered, so the last zero survives and ends the string even
  // if the system cuts the name short without a terminator.
  ASSERT_EQ(::gethostname(buf.data(), buf.size() - 1), 0);
  const std::string host(buf.data());
  // With an empty host name the unset row would expect the same as the empty one and could no
  // longer tell the two apart.
  ASSERT_FALSE(host.empty());
  struct Case {
    const char* what;
    std::optional<std::string> computer_name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"set", "DESK-7", "DESK-7"},
      {"set but empty", "", ""},
      {"unset", std::nullopt, host},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::EnvGuard env;
    env.set("COMPUTERNAME", c.computer_name);
    EXPECT_EQ(platform::machine_name(), c.expected);
    // This reads the real interfaces, so the number and content of the earlier candidates vary by
    // machine. The last entry alone is predictable, because the name is ranked behind the
    // addresses.
    const auto candidates = share_address_candidates();
    // Must stop the test here, since back() on an empty vector is undefined. Even the empty name
    // has to yield a candidate.
    ASSERT_FALSE(candidates.empty());
    // The parentheses keep the commas inside the braces from being read as macro argument
    // separators.
    EXPECT_EQ(candidates.back(), (Candidate{c.expected, std::nullopt, "name"}));
  }
}

}  // namespace
}  // namespace tarnwick::share_addresses
