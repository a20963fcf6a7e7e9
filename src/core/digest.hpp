// SHA-256 and lower-case hexadecimal text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view text);
// Two lower-case hexadecimal digits per byte, high half first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

// Equality of two texts (secrets, verifiers, digests) that takes the same
// time wherever they differ, so a comparison does not tell how much of a
// guess was right.
bool constant_time_equal(std::string_view a, std::string_view b);

// For hash maps keyed by such texts, looked up by string_view.
struct ConstantTimeTextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return constant_time_equal(a, b); }
};
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

enum class HexCase { LowerOnly, Either };
// Exactly `out.size()` bytes written as two hex digits each, high half
// first. No branch depends on a digit, so secrets may pass through it.
bool decode_hex(std::string_view text, std::span<std::uint8_t> out, HexCase accepted);

}  // namespace tarnwick::core
