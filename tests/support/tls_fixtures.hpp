// Keys and certificates for TLS tests, made with OpenSSL directly rather
// than with the program's own certificate code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/openssl.hpp"

namespace tarnwick::testing {
using core::EvpPkeyPtr;
using core::X509Ptr;

// "P-256", "P-384" or "RSA" (2048 bits).
EvpPkeyPtr make_key(std::string_view kind);

// The key as PKCS#8 ("PRIVATE KEY") or in its type's own form ("EC PRIVATE
// KEY", "RSA PRIVATE KEY").
std::string pkcs8_pem(EVP_PKEY* key);
std::string traditional_pem(EVP_PKEY* key);

// A self-signed certificate on `key` as PEM, with the common name, serial
// number and validity (days from now) given.
std::string self_signed_pem(EVP_PKEY* key, std::string_view common_name, long serial = 1, long days = 30);

// A self-signed server certificate on `key` naming `dns` and `ip` (either
// may be empty) as subject alternative names, valid from `not_before` to
// `not_after` seconds from now.
std::string server_certificate_pem(EVP_PKEY* key, std::string_view dns, std::string_view ip, long not_before,
                                   long not_after);

// The DER bytes of the first certificate of a PEM text.
std::vector<std::uint8_t> certificate_der(std::string_view pem);
X509Ptr parse_certificate_pem(std::string_view pem);

// The DER SubjectPublicKeyInfo of a certificate, as OpenSSL encodes it.
std::vector<std::uint8_t> public_key_info_der(X509* cert);

void write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace tarnwick::testing
