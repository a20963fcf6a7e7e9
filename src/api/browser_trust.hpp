// Browser trust for a saved server: its certificate, taken from a pinned
// connection and only when it is a restricted TLS leaf (restricted_leaf.hpp),
// added to or removed from the current user's trust store
// (nss_trust_store.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/url.hpp"
#include "core/error.hpp"

namespace tarnwick::api {

struct BrowserTrustStatus {
  std::string destination;         // normalized server URL
  std::string certificate_sha256;  // SHA-256 of the DER, lower-case hex
  std::vector<std::string> names;  // subjectAltName DNS names and IPs, in order
  std::int64_t expires_at = 0;     // not_after, Unix seconds
  bool installed = false;          // the user's trust store holds it
};

// Whether the certificate of a saved server is trusted.
core::Result<BrowserTrustStatus> browser_trust_status(std::string_view server_url);
// Trusts it, when its SHA-256 is still the one the user approved (either case).
core::Result<BrowserTrustStatus> install_browser_trust(std::string_view server_url, std::string_view approved_fingerprint);
// Removes the trusted certificate with this SHA-256 (64 hex digits, either
// case); nothing to remove is success.
core::Status remove_browser_trust(std::string_view fingerprint);

// The certificate of a saved server, fetched through its pinned connection
// (a step, for its tests).
struct ServerCertificate {
  Url destination;
  std::vector<std::uint8_t> der;
};
core::Result<ServerCertificate> fetch_server_certificate(std::string_view server_url);

}  // namespace tarnwick::api
