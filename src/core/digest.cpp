/*
 * Hashes with SHA-256 through OpenSSL, converts between bytes and hex, and compares strings
 * without revealing where they differ. The hashing overloads all end in the one that takes a byte
 * span.
 */
#include "core/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tarnwick::core {

namespace {

// Fetched once: an implicit fetch per digest searches the provider tables
// under their locks, which costs more than hashing a short input.
const EVP_MD* sha256_method() {
  // Initialised on first use, which the language makes thread-safe, and kept for the life of the
  // process. If the fetch fails, the built-in method stands in.
  static const EVP_MD* const method = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return method;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_method(), nullptr);
  return out;
}

Sha256Digest sha256(std::string_view text) {
  return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* next = out.data();
  for (std::uint8_t b : bytes) {
    *next++ = kDigits[b >> 4];
    *next++ = kDigits[b & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view text) { return hex_lower(sha256(text)); }

// Decodes without branching on the characters or stopping at a bad one, so timing does not depend
// on the content. On bad characters `out` has still been overwritten, so use it only when the
// result is true.
bool decode_hex(std::string_view text, std::span<std::uint8_t> out, HexCase accepted) {
  if (text.size() != out.size() * 2) return false;
  // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61); without it uppercase fails the letter test.
  const unsigned fold = accepted == HexCase::Either ? 0x20u : 0u;
  unsigned bad = 0;
  auto nibble = [&](unsigned char c) {
    // Unsigned subtraction wraps for characters below the range, so one comparison checks both
    // ends.
    const unsigned digit = c - unsigned{'0'};
    const unsigned letter = (c | fold) - unsigned{'a'};
    // All ones when the test holds, otherwise zero, to serve as a mask.
    const unsigned is_digit = 0u - static_cast<unsigned>(digit < 10);
    const unsigned is_letter = 0u - static_cast<unsigned>(letter < 6);
    bad |= ~(is_digit | is_letter);
    return (digit & is_digit) | ((letter + 10) & is_letter);
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned high = nibble(static_cast<unsigned char>(text[2 * i]));
    const unsigned low = nibble(static_cast<unsigned char>(text[2 * i + 1]));
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return bad == 0;
}

// Only a difference in length returns early.
bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarnwick::core
