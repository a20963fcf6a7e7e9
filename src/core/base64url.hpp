// URL-safe base64 (RFC 4648 section 5) without padding, for tokens that
// travel in URLs and datagrams.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::core {

std::string base64url_encode(std::span<const std::uint8_t> bytes);
// The strict reverse: no padding, no other characters, no length that no
// encoding has, and no stray bits in the last character.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace tarnwick::core
