// Access keys as clients and the server's key store spell them, the server
// addresses clients accept, and what a client reads from a server
// certificate: the pin of its public key and its validity dates.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "api/url.hpp"
#include "core/error.hpp"

namespace tarnwick::api {

// First field of every access key text; the server writes it and clients
// parse it, so both sides read this one constant.
inline constexpr std::string_view kAccessKeyVersionTag = "tw1";

// SHA-256 of the DER encoding of a certificate's SubjectPublicKeyInfo. Its
// text, hex_lower of the bytes, is the server fingerprint.
struct SpkiPin {
  std::array<std::uint8_t, 32> bytes{};
  std::string hex() const;
  bool operator==(const SpkiPin&) const = default;
};

// A parsed access key: the pin of the server it belongs to and its secret.
// The secret is a credential: never log or print it.
struct AccessKey {
  SpkiPin fingerprint;
  std::array<std::uint8_t, 32> secret{};
};

// "<version tag>.<64 hex fingerprint>.<64 hex secret>", lower-case digits
// only, taken exactly as given.
core::Result<AccessKey> parse_access_key(std::string_view text);

// A remote server's address: an https origin with a host and no
// credentials, path, query or fragment. The result's path is "/" and its
// serialisation is the destination ("https://host[:port]/").
core::Result<Url> validate_server_url(std::string_view text);

// The pin of a DER-encoded X.509 certificate, which must span `der` exactly.
core::Result<SpkiPin> spki_sha256(std::span<const std::uint8_t> der);
// The same as 64 lower-case hexadecimal characters.
core::Result<std::string> certificate_spki_fingerprint(std::span<const std::uint8_t> der);
// The fingerprint of the first certificate in a PEM file.
core::Result<std::string> read_certificate_fingerprint(const std::filesystem::path& pem_file);

// A certificate's validity, in seconds since the Unix epoch (UTC).
struct CertificateValidity {
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  bool operator==(const CertificateValidity&) const = default;
};
core::Result<CertificateValidity> certificate_validity(std::span<const std::uint8_t> der);

// One certificate time by its DER tag: UTCTime (0x17, "YYMMDDHHMMSSZ",
// YY below 50 in the 2000s) or GeneralizedTime (0x18, "YYYYMMDDHHMMSSZ");
// UTC only, no fractions, no leap seconds.
core::Result<std::int64_t> parse_certificate_time(std::uint8_t tag, std::span<const std::uint8_t> content);

}  // namespace tarnwick::api
