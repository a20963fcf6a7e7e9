#include "core/digest.hpp"

#include <openssl/evp.h>

namespace tarnwick {

namespace {

// Fetched once: an implicit fetch per digest searches the provider tables
// under their locks, which costs more than hashing a short input.
const EVP_MD* sha256_method() {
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

}  // namespace tarnwick
