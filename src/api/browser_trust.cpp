/*
 * Reports, installs and removes a server certificate in the root store that browsers use. Status
 * and install both begin by fetching the certificate with the fingerprint from the saved
 * connection, and both end in status_of, which reads the store again. Installation needs the
 * caller to pass the fingerprint that was approved, and goes ahead only if the certificate fetched
 * now still matches it. Removal works from a fingerprint alone and contacts no server.
 */
#include "api/browser_trust.hpp"

#include "api/access.hpp"
#include "api/nss_trust_store.hpp"
#include "api/remote_client.hpp"
#include "api/restricted_leaf.hpp"
#include "api/saved_connections.hpp"
#include "core/digest.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::Status;
using core::fail;
using core::hex_lower;
using core::sha256;

namespace {

Error trust_io(std::string_view message) { return Error(ErrorKind::Io).with_message(message); }

}  // namespace

Result<ServerCertificate> fetch_server_certificate(std::string_view server_url) {
  auto url = validate_server_url(server_url);
  if (!url) return fail(std::move(url.error()));
  // Looked up by the serialised URL, so it must have been saved under that same spelling.
  auto key = load_saved_connection(url->serialize());
  if (!key) return fail(std::move(key.error()));
  // A failed load was returned above; an empty result means that nothing is saved for this server,
  // and the request ends before any certificate is captured.
  if (!*key) {
    return fail(Error(ErrorKind::Permission)
                    .with_message("no native connection is saved for this server")
                    .with_hint("Run access connect before setting up browser trust."));
  }
  auto der = capture_server_certificate(*url, (*key)->fingerprint);
  if (!der) return fail(std::move(der.error()));
  return ServerCertificate{std::move(*url), std::move(*der)};
}

namespace {

// The status of a fetched certificate, its presence in the store read afresh.
Result<BrowserTrustStatus> status_of(const ServerCertificate& cert) {
  auto names = check_restricted_leaf(cert.der);
  if (!names) return fail(std::move(names.error()));
  BrowserTrustStatus status;
  status.destination = cert.destination.serialize();
  // A hash of the whole certificate, unlike the pin, which covers only its public key. A reissued
  // certificate has a new value here even when its key is unchanged.
  status.certificate_sha256 = hex_lower(sha256(cert.der));
  status.names = std::move(*names);
  auto validity = certificate_validity(cert.der);
  if (!validity) return fail(std::move(validity.error()));
  // Reported as it stands: an expired certificate still gets a status.
  status.expires_at = validity->not_after;
  auto installed = root_certificate_installed(status.certificate_sha256);
  if (!installed) return fail(std::move(installed.error()));
  status.installed = *installed;
  return status;
}

}  // namespace

Result<BrowserTrustStatus> browser_trust_status(std::string_view server_url) {
  auto cert = fetch_server_certificate(server_url);
  if (!cert) return fail(std::move(cert.error()));
  return status_of(*cert);
}

Result<BrowserTrustStatus> install_browser_trust(std::string_view server_url, std::string_view approved_fingerprint) {
  auto cert = fetch_server_certificate(server_url);
  if (!cert) return fail(std::move(cert.error()));
  auto names = check_restricted_leaf(cert->der);
  if (!names) return fail(std::move(names.error()));
  const std::string sha = hex_lower(sha256(cert->der));
  // The server may have changed its certificate since the user saw it. What is hashed here are the
  // very bytes imported below, with no second fetch between.
  if (!same_fingerprint(sha, approved_fingerprint)) {
    return fail(trust_io("server certificate changed before browser trust approval")
                    .with_hint("Review the new certificate and approve it separately."));
  }
  // The dates are not used here; reading them now stops a certificate whose dates cannot be parsed
  // before it is imported, not afterwards in status_of.
  if (auto validity = certificate_validity(cert->der); !validity) return fail(std::move(validity.error()));
  auto installed = root_certificate_installed(sha);
  if (!installed) return fail(std::move(installed.error()));
  // A repeated install skips the import and just returns the status.
  if (!*installed) {
    if (auto imported = import_root_certificate(cert->der); !imported) return fail(std::move(imported.error()));
  }
  auto status = status_of(*cert);
  if (!status) return fail(std::move(status.error()));
  // The import's own success is not taken as proof; the fresh look at the store decides.
  if (!status->installed) return fail(trust_io("the operating system did not install browser trust"));
  return status;
}

Status remove_browser_trust(std::string_view fingerprint) {
  if (fingerprint.size() != 64 || fingerprint.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    return fail(Error(ErrorKind::Usage).with_message("certificate fingerprint must be 64 hexadecimal characters"));
  }
  // Either case is accepted above, but the store's other lookups here use the lower-case form from
  // hex_lower.
  return remove_root_certificate(lower_ascii(fingerprint));
}

}  // namespace tarnwick::api
