// The current user's browser trust store: the per-user NSS database
// sql:$HOME/.pki/nssdb that Chromium-based browsers read, changed through
// certutil (run by its absolute path with an argument vector, never through
// a shell). A trusted certificate is named "tarnwick-" + its SHA-256 and
// trusted as a peer for TLS ("P,,"); it is recognised by that SHA-256 alone.
// Other browsers keep stores of their own and do not see it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick::api {

// The trust store of the current user ($HOME/.pki/nssdb).
core::Result<std::filesystem::path> browser_trust_store_dir();
// Whether the store trusts the one certificate with this SHA-256 (64 hex
// digits, either case) for TLS servers.
core::Result<bool> root_certificate_installed(std::string_view fingerprint);
// Adds the certificate, creating the store the way a browser does when
// there is none yet.
core::Status import_root_certificate(std::span<const std::uint8_t> der);
// Removes the certificate with this SHA-256; nothing to remove is success.
core::Status remove_root_certificate(std::string_view fingerprint);

// Fingerprints compare without regard to the case of their hex digits.
bool same_fingerprint(std::string_view a, std::string_view b);
// The text with ASCII upper-case letters made lower-case.
std::string lower_ascii(std::string_view text);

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

}  // namespace tarnwick::api
