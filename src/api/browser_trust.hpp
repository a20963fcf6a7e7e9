// Browser trust for a saved server: its certificate, taken from a pinned
// connection and only when it is a restricted TLS leaf, added to or removed
// from the current user's trust store, and the server opened in a browser.
//
// The store is the per-user NSS database sql:$HOME/.pki/nssdb that
// Chromium-based browsers read, changed through certutil (run by its
// absolute path with an argument vector, never through a shell). A trusted
// certificate is named "tarnwick-" + its SHA-256 and trusted as a peer for
// TLS ("P,,"); it is recognised by that SHA-256 alone. Other browsers keep
// stores of their own and do not see it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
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
Result<BrowserTrustStatus> browser_trust_status(std::string_view server_url);
// Trusts it, when its SHA-256 is still the one the user approved (either case).
Result<BrowserTrustStatus> install_browser_trust(std::string_view server_url, std::string_view approved_fingerprint);
// Removes the trusted certificate with this SHA-256 (64 hex digits, either
// case); nothing to remove is success.
Status remove_browser_trust(std::string_view fingerprint);
// Opens the server's address in the user's browser.
Status open_browser(std::string_view server_url);

// Deletes a file when it goes out of scope, ignoring failures.
class FileRemovalGuard {
 public:
  explicit FileRemovalGuard(std::filesystem::path path) : path_(std::move(path)) {}
  FileRemovalGuard(const FileRemovalGuard&) = delete;
  FileRemovalGuard& operator=(const FileRemovalGuard&) = delete;
  ~FileRemovalGuard();

 private:
  std::filesystem::path path_;
};

// The steps, for their tests.
struct ServerCertificate {
  Url destination;
  std::vector<std::uint8_t> der;
};
Result<ServerCertificate> fetch_server_certificate(std::string_view server_url);
// The certificate's names when it cannot act as a certificate authority,
// may sign but not issue certificates, and serves TLS servers only.
Result<std::vector<std::string>> check_restricted_leaf(std::span<const std::uint8_t> der);
// The trust store of the current user ($HOME/.pki/nssdb).
Result<std::filesystem::path> browser_trust_store_dir();
Result<bool> root_certificate_installed(std::string_view fingerprint);
Status import_root_certificate(std::span<const std::uint8_t> der);
Status remove_root_certificate(std::string_view fingerprint);
Status launch_browser(const Url& url);

}  // namespace tarnwick::api
