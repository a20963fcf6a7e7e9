// The server's own certificate: a self-signed TLS server leaf for the
// loopback names and the shared address's host, on a P-256 key that is kept
// across renewals, so the fingerprint clients pin never changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarnwick::access_store {

struct SubjectAltName {
  enum class Kind : std::uint8_t { Dns, Ip };
  Kind kind = Kind::Dns;
  // A DNS name as the URL parser gives it, or an IP address in its usual
  // text ("127.0.0.1", "::1": no brackets).
  std::string value;
  bool operator==(const SubjectAltName&) const = default;
};

// An extension written as given, byte for byte.
struct CustomExtension {
  std::string oid;  // dotted form
  std::vector<std::uint8_t> value;
  bool critical = false;
};

// What a server certificate states beyond its key. Every certificate is a
// leaf for TLS server authentication: key usage digitalSignature, extended
// key usage serverAuth, signed with ecdsa-with-SHA256.
struct CertificateParams {
  std::string common_name;
  std::int64_t not_before = 0;  // seconds since the Unix epoch
  std::int64_t not_after = 0;
  std::vector<SubjectAltName> subject_alt_names;  // in this order
  std::vector<CustomExtension> custom_extensions;
};

// Certificate and private key, each as PEM text. The key is a secret: never
// log or print it.
struct ServerCertificate {
  std::string cert_pem;  // one "CERTIFICATE" block
  std::string key_pem;   // one PKCS#8 "PRIVATE KEY" block
};

// The parameters for the given shared address (a URL), if any: Usage
// "invalid shared address" or "shared address requires a host" when it
// cannot name the certificate's host.
core::Result<CertificateParams> build_server_certificate_params(const std::optional<std::string>& shared_address);

// A new key pair and its certificate.
core::Result<ServerCertificate> create_server_certificate(const std::optional<std::string>& shared_address);

// A new certificate for the key kept in `key_file`; the key file is only read.
core::Result<std::string> renew_server_certificate(const std::filesystem::path& key_file,
                                             const std::optional<std::string>& shared_address);

// The host of an address as the URL parser serialises it; nothing when the
// address does not parse or has no host.
std::optional<std::string> shared_address_host(std::string_view address);

// Whether the hosts of two shared addresses differ (an absent address has
// no host); ports, schemes and paths play no part.
bool shared_address_host_differs(const std::optional<std::string>& stored, std::string_view given);

}  // namespace tarnwick::access_store
