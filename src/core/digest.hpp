// SHA-256 and lower-case hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view text);
// Two lower-case hexadecimal digits per byte, high half first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

enum class HexCase { LowerOnly, Either };
// Exactly `out.size()` bytes written as two hex digits each, high half
// first. No branch depends on a digit, so secrets may pass through it.
bool decode_hex(std::string_view text, std::span<std::uint8_t> out, HexCase accepted);

}  // namespace tarnwick
