// The server's access keys: issue, authentication, listing and revocation,
// kept in keys.json of the server state directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/access_grant.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"

namespace tarnwick::access_store {

// One stored key: an element of the keys.json array. The secret itself is
// never stored, only its verifier (hex SHA-256 of the 32 secret bytes).
struct AccessRecord {
  std::string name;
  std::string verifier;
  bool revoked = false;
  // Seconds since the Unix epoch; absent when the clock stood before 1970.
  std::optional<std::uint64_t> created_at;

  bool operator==(const AccessRecord&) const = default;
};

// The records as keys.json holds them: a compact array whose objects carry
// name, verifier, revoked and created_at in that order.
nlohmann::ordered_json encode_access_records(const std::vector<AccessRecord>& records);
// The records of a parsed keys.json; the text says why a document is not
// one. Members given twice are the strict document reader's to refuse.
std::expected<std::vector<AccessRecord>, std::string> decode_access_records(const nlohmann::json& document);

// One key as listed.
struct AccessKeySummary {
  std::string id;
  std::string name;
  bool revoked = false;
  std::optional<std::uint64_t> created_at;
  // Last successful authentication or lookup since the server started.
  std::optional<std::uint64_t> last_used_at;

  bool operator==(const AccessKeySummary&) const = default;
};

// The five members in ascending key order; an absent time is null.
void to_json(nlohmann::json& out, const AccessKeySummary& summary);

// How the store reaches keys.json; the server binds it to its private
// state files.
class AccessKeyFile {
 public:
  virtual ~AccessKeyFile() = default;
  virtual core::Result<std::vector<AccessRecord>> read() = 0;
  virtual core::Status write(const std::vector<AccessRecord>& records) = 0;
};

// Seconds since the Unix epoch, or nothing for a clock before 1970.
using UnixSecondsClock = std::function<std::optional<std::uint64_t>()>;
// The system clock in whole seconds.
std::optional<std::uint64_t> system_unix_seconds();

struct AuthenticatedKey {
  std::string id;
  api::AccessGrant grant;
};

// The key store of one served pool directory, shared by every handler.
// One lock serialises the operations, file writes and re-reads included;
// the lookups cost one hash-table probe, never a scan.
class AccessKeyStore {
 public:
  // `records` as opened from keys.json (none when the file does not exist);
  // `server_fingerprint` is written into every new key and required in
  // every complete key.
  // `file` must not be null.
  static core::Result<std::unique_ptr<AccessKeyStore>> open(std::string server_fingerprint,
                                                      std::vector<AccessRecord> records,
                                                      std::unique_ptr<AccessKeyFile> file,
                                                      UnixSecondsClock clock = system_unix_seconds);

  AccessKeyStore(const AccessKeyStore&) = delete;
  AccessKeyStore& operator=(const AccessKeyStore&) = delete;

  // The new key's text (version tag, fingerprint, secret); the secret is
  // shown only here.
  core::Result<std::string> create_access_key(std::string_view name);
  // A bare secret of 64 hex digits in either case. Lookups never report
  // why they give nothing.
  std::optional<api::AccessGrant> authenticate_access_secret(std::string_view secret);
  // A complete key text, not trimmed.
  std::optional<AuthenticatedKey> authenticate_access_key(std::string_view key);
  std::optional<api::AccessGrant> find_access_key_by_id(std::string_view id);
  core::Result<std::vector<AccessKeySummary>> list_access_keys();
  core::Status revoke_access_key(std::string_view id);

 private:
  struct Usage {
    std::optional<std::uint64_t> last_used_at;
    api::IssuedAccessGrant grant;
  };
  using Index = std::unordered_map<std::string, std::size_t, core::TextHash, std::equal_to<>>;
  // Verifiers compare in constant time.
  using VerifierIndex = std::unordered_map<std::string, std::size_t, core::TextHash, core::ConstantTimeTextEqual>;

  AccessKeyStore(std::string server_fingerprint, std::unique_ptr<AccessKeyFile> file, UnixSecondsClock clock);

  template <typename Body, typename Fallback>
  auto run_locked(Body&& body, Fallback&& fallback) -> decltype(body());

  // Everything below runs under `mutex_`.
  void replace_records(std::vector<AccessRecord> records);
  void index_record(std::size_t position);
  void resync_access_grants();
  // Replaces the records with what keys.json holds and resyncs the grants.
  core::Status read_back();
  // After a failed write: read_back, or degrade when that fails too.
  void reload();
  void degrade() noexcept;
  void poison() noexcept;
  core::Status check_usable();
  std::optional<api::AccessGrant> use(std::size_t position);
  std::optional<api::AccessGrant> find_by_id_locked(std::string_view id);

  const std::string server_fingerprint_;
  const std::unique_ptr<AccessKeyFile> file_;
  const UnixSecondsClock clock_;

  std::mutex mutex_;
  std::vector<AccessRecord> records_;
  std::vector<Usage> usage_;
  // Derived from `records_` whenever it is replaced or grows: each record's
  // key id, and the first position of every verifier and every id.
  std::vector<std::string> ids_;
  VerifierIndex by_verifier_;
  Index by_id_;
  // A write failed and so did the re-read: the file may still hold every
  // key, so nothing is written until a read of it succeeds again.
  bool degraded_ = false;
  // An operation stopped half-way under the lock: nothing is trusted for
  // the rest of the run.
  bool unusable_ = false;
};

}  // namespace tarnwick::access_store
