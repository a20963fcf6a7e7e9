// PEM text (RFC 7468): the sections of a text in order, each with its label
// and its decoded bytes, and the private keys they may hold.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/openssl.hpp"

namespace tarnwick::core {

struct PemSection {
  std::string label;               // "CERTIFICATE", "PRIVATE KEY", ...
  std::vector<std::uint8_t> der;   // the base64 body, decoded
};

// Reads the sections of a PEM text one after another. Text outside sections
// is explanatory and skipped. A section is malformed when its end line is
// missing or names another label, when another section begins inside it, or
// when its body is not strict base64 (padded, no stray bits).
class PemReader {
 public:
  explicit PemReader(std::string_view text) : rest_(text) {}

  // The next section; nothing at the end of the text; what is wrong with the
  // next section when it is malformed (the reader then stays at the end).
  std::expected<std::optional<PemSection>, std::string> next();

 private:
  std::string_view rest_;
};

// The first section of `text` whose label `wanted` accepts, the others
// skipped; nothing when there is none; the reason when a section before it
// is malformed.
std::expected<std::optional<PemSection>, std::string> first_pem_section(std::string_view text,
                                                                        bool (*wanted)(std::string_view label));

// Whether a section's label is one of the private key kinds the program
// loads: PKCS#1 RSA, PKCS#8 or SEC1 EC.
bool is_private_key_label(std::string_view label);

// The key a private key section holds, decoded as its label says; null, with
// the reason on the OpenSSL error queue, when the bytes are no such key.
EvpPkeyPtr decode_private_key(const PemSection& section);

}  // namespace tarnwick::core
