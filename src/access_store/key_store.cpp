/*
 * Issues, checks, lists and revokes access keys, keeping only a hash of each secret. The records,
 * their ids and their usage entries are parallel lists joined by position, with two indexes from
 * verifier and id to that position, all guarded by one mutex. Changes are written to the file
 * before grants are added or revoked to match. If a write fails, the records are read again from
 * the file; if that fails too, the store is emptied and marked degraded until a later read
 * succeeds. An exception under the lock makes it unusable for good.
 */
#include "access_store/key_store.hpp"

#include <array>
#include <span>
#include <utility>

#include <openssl/crypto.h>

#include "api/access.hpp"
#include "core/digest.hpp"
#include "core/utf8.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"

namespace tarnwick::access_store {
using core::CodePoint;
using core::Error;
using core::ErrorKind;
using core::HexCase;
using core::Result;
using core::Status;
using core::constant_time_equal;
using core::decode_hex;
using core::fail;
using core::hex_lower;
using core::is_invalid_step;
using core::next_code_point;
using core::sha256;
using core::sha256_hex;
using core::trim_white_space;

using api::AccessGrant;

namespace {

constexpr std::size_t kSecretBytes = 32;
// Counted in UTF-8 bytes after trimming, so 64 two-byte characters already reach the limit.
constexpr std::size_t kMaxNameBytes = 128;

using SecretBytes = std::array<std::uint8_t, kSecretBytes>;

// Wipes a secret's bytes when the scope ends, however it ends.
class Wipe {
 public:
  // Keeps a bare pointer, so the buffer must outlive this object and must not be reallocated
  // meanwhile. Declaring the Wipe after its buffer ensures that, as locals are destroyed in
  // reverse order.
  Wipe(void* data, std::size_t size) : data_(data), size_(size) {}
  explicit Wipe(SecretBytes& bytes) : Wipe(bytes.data(), bytes.size()) {}
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;
  ~Wipe() { OPENSSL_cleanse(data_, size_); }

 private:
  void* data_;
  std::size_t size_;
};

Error unavailable() { return Error(ErrorKind::Internal).with_message("access key state is unavailable"); }

// The name as stored, or nothing when it breaks the naming rule.
std::optional<std::string_view> stored_name(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > kMaxNameBytes) return std::nullopt;
  for (std::size_t i = 0; i < trimmed.size();) {
    const CodePoint cp = next_code_point(trimmed, i);
    // Refuses malformed UTF-8 and the control characters U+0000 to U+001F and U+007F to U+009F, so
    // a line break inside a name is rejected.
    if (is_invalid_step(cp) || cp.value <= 0x1f || (cp.value >= 0x7f && cp.value <= 0x9f)) return std::nullopt;
    i += cp.length;
  }
  return trimmed;
}

// The 32 bytes of a secret written as 64 hex digits in either case.
bool decode_secret(std::string_view text, SecretBytes& out) { return decode_hex(text, out, HexCase::Either); }

// Hashes the 32 raw bytes, not their hex text, so a secret typed in upper or lower case gives the
// same verifier. The key id is a second hash, taken over the verifier's 64 hex characters.
std::string verifier_of(const SecretBytes& secret) { return hex_lower(sha256(std::span<const std::uint8_t>(secret))); }

// The key id: the public name of a key, derived from its verifier.
std::string key_id_of(std::string_view verifier) { return sha256_hex(verifier); }

}  // namespace

// The ordered JSON type keeps members in the order they are added here. A missing creation time is
// written as null.
nlohmann::ordered_json encode_access_records(const std::vector<AccessRecord>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const AccessRecord& record : records) {
    nlohmann::ordered_json element = nlohmann::ordered_json::object();
    element["name"] = record.name;
    element["verifier"] = record.verifier;
    element["revoked"] = record.revoked;
    element["created_at"] = record.created_at ? nlohmann::ordered_json(*record.created_at) : nullptr;
    out.push_back(std::move(element));
  }
  return out;
}

// All or nothing: the first bad element ends decoding with a message naming its index, counted
// from 0. Members other than the four read here are ignored.
std::expected<std::vector<AccessRecord>, std::string> decode_access_records(const nlohmann::json& document) {
  if (!document.is_array()) return std::unexpected("access keys must be a JSON array");
  std::vector<AccessRecord> records;
  records.reserve(document.size());
  for (std::size_t i = 0; i < document.size(); ++i) {
    const nlohmann::json& element = document[i];
    const std::string where = "access record " + std::to_string(i);
    if (!element.is_object()) return std::unexpected(where + " is not an object");
    AccessRecord record;
    for (auto [member, target] : {std::pair{"name", &record.name}, std::pair{"verifier", &record.verifier}}) {
      auto it = element.find(member);
      if (it == element.end() || !it->is_string())
        return std::unexpected(where + " needs \"" + member + "\" as a string");
      *target = it->get<std::string>();
    }
    auto revoked = element.find("revoked");
    if (revoked == element.end() || !revoked->is_boolean())
      return std::unexpected(where + " needs \"revoked\" as a boolean");
    record.revoked = revoked->get<bool>();
    auto created = element.find("created_at");
    // An absent "created_at" and a null one both leave the time empty, while "revoked" above has
    // no default.
    if (created != element.end() && !created->is_null()) {
      // A non-negative number may be held as a signed integer, so the sign is tested only when the
      // type is not unsigned. Both -1 and 1.5 are refused.
      if (!created->is_number_integer() || (!created->is_number_unsigned() && created->get<std::int64_t>() < 0))
        return std::unexpected(where + " needs \"created_at\" as an unsigned integer or null");
      record.created_at = created->get<std::uint64_t>();
    }
    records.push_back(std::move(record));
  }
  return records;
}

// Missing times appear as null, so the object has the same five members for every key.
void to_json(nlohmann::json& out, const AccessKeySummary& summary) {
  auto time = [](const std::optional<std::uint64_t>& t) { return t ? nlohmann::json(*t) : nlohmann::json(nullptr); };
  out = nlohmann::json::object();
  out["created_at"] = time(summary.created_at);
  out["id"] = summary.id;
  out["last_used_at"] = time(summary.last_used_at);
  out["name"] = summary.name;
  out["revoked"] = summary.revoked;
}

std::optional<std::uint64_t> system_unix_seconds() {
  auto now = platform::message_clock_now_ns();
  if (!now) return std::nullopt;
  // Integer division drops the fraction: 1999999999 ns becomes 1 s.
  return *now / 1'000'000'000;
}

AccessKeyStore::AccessKeyStore(std::string server_fingerprint, std::unique_ptr<AccessKeyFile> file,
                               UnixSecondsClock clock)
    : server_fingerprint_(std::move(server_fingerprint)), file_(std::move(file)), clock_(std::move(clock)) {}

Result<std::unique_ptr<AccessKeyStore>> AccessKeyStore::open(std::string server_fingerprint,
                                                             std::vector<AccessRecord> records,
                                                             std::unique_ptr<AccessKeyFile> file,
                                                             UnixSecondsClock clock) {
  try {
    std::unique_ptr<AccessKeyStore> store(
        new AccessKeyStore(std::move(server_fingerprint), std::move(file), std::move(clock)));
    // The records must be in place first, because resync_access_grants sizes the usage list by
    // them. No lock is taken, as no other thread can know the store yet.
    store->replace_records(std::move(records));
    store->resync_access_grants();
    return store;
  } catch (...) {
    return fail(unavailable());
  }
}

// A fault inside `body` may have left the lists half-changed: the store is
// then unusable for good, and the caller gets `fallback()`.
template <typename Body, typename Fallback>
auto AccessKeyStore::run_locked(Body&& body, Fallback&& fallback) -> decltype(body()) {
  // The lock is held until the body's result has been built. A failure the body returns normally
  // does not poison the store; only an exception does.
  std::lock_guard lock(mutex_);
  try {
    return body();
  } catch (...) {
    poison();
    return fallback();
  }
}

// Rebuilds the ids and both indexes but leaves the usage list alone, so resync_access_grants must
// follow before positions are used again.
void AccessKeyStore::replace_records(std::vector<AccessRecord> records) {
  ids_.clear();
  by_verifier_.clear();
  by_id_.clear();
  records_ = std::move(records);
  ids_.reserve(records_.size());
  by_verifier_.reserve(records_.size());
  by_id_.reserve(records_.size());
  for (std::size_t i = 0; i < records_.size(); ++i) index_record(i);
}

// Appends to the id list, so it must be called once per record in rising position order. If
// records 0 and 2 share a verifier, both are listed, but lookups lead to record 0.
void AccessKeyStore::index_record(std::size_t position) {
  const std::string& verifier = records_[position].verifier;
  ids_.push_back(key_id_of(verifier));
  // The first record of a verifier or id answers for it, as a walk in
  // file order would find it.
  by_verifier_.emplace(verifier, position);
  by_id_.emplace(ids_.back(), position);
}

// Makes the usage list match the records by position, keeping existing entries and their last use.
// With 3 entries and 2 records, entry 2 is revoked and removed; with 4 records, a fresh entry is
// added for position 3.
void AccessKeyStore::resync_access_grants() {
  const std::size_t n = records_.size();
  if (n < usage_.size()) {
    // Revoked before removal, because afterwards the store has no hold on these grants.
    for (std::size_t i = n; i < usage_.size(); ++i) usage_[i].grant.revoke();
    usage_.erase(usage_.begin() + static_cast<std::ptrdiff_t>(n), usage_.end());
  }
  usage_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i < usage_.size()) {
      // Revocation is final: a flag once set keeps its record revoked, even
      // when the file read back says otherwise.
      if (records_[i].revoked) {
        usage_[i].grant.revoke();
      } else if (usage_[i].grant.revoked()) {
        records_[i].revoked = true;
      }
    } else {
      usage_.push_back(Usage{std::nullopt, api::IssuedAccessGrant(records_[i].revoked)});
    }
  }
}

// A failed read returns before anything is changed, and the degraded mark is cleared only once the
// lists are rebuilt.
Status AccessKeyStore::read_back() {
  auto records = file_->read();
  if (!records) return fail(std::move(records.error()));
  replace_records(std::move(*records));
  resync_access_grants();
  degraded_ = false;
  return {};
}

// Used after a failed write, when memory and file may disagree: the file's content wins.
void AccessKeyStore::reload() {
  if (!read_back()) degrade();
}

// Recoverable, unlike poison: check_usable tries the file again. The usage list is dropped, so
// recovery creates new grants, and last-use times are lost.
void AccessKeyStore::degrade() noexcept {
  for (Usage& entry : usage_) entry.grant.revoke();
  usage_.clear();
  records_.clear();
  ids_.clear();
  by_verifier_.clear();
  by_id_.clear();
  degraded_ = true;
}

// The lists may be inconsistent here, so they are left as they are, and the checks of unusable_
// keep later calls from using them. Nothing sets the flag back.
void AccessKeyStore::poison() noexcept {
  for (Usage& entry : usage_) entry.grant.revoke();
  unusable_ = true;
}

// Called with the lock held by create, list and revoke, which may therefore reread the file to
// recover. Lookups and authentication do not: they find nothing while the store is degraded.
Status AccessKeyStore::check_usable() {
  if (unusable_) return fail(unavailable());
  if (!degraded_) return {};
  if (auto read = read_back(); !read) return fail(unavailable().with_error_source(std::move(read.error())));
  return {};
}

// Needs the lock and a position valid in both lists. If the clock gives no time, the previous last
// use stays. That time lives in memory only, as encode_access_records does not write it.
std::optional<AccessGrant> AccessKeyStore::use(std::size_t position) {
  if (records_[position].revoked) return std::nullopt;
  Usage& entry = usage_[position];
  if (auto now = clock_()) entry.last_used_at = now;
  return entry.grant.grant();
}

std::optional<AccessGrant> AccessKeyStore::find_by_id_locked(std::string_view id) {
  if (unusable_ || degraded_) return std::nullopt;
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return use(it->second);
}

Result<std::string> AccessKeyStore::create_access_key(std::string_view name) {
  try {
    const auto stored = stored_name(name);
    if (!stored) return fail(ErrorKind::Usage, "access key name must contain 1 to 128 characters");

    // Random bytes, hashing and the key text are prepared before the lock is taken, which keeps
    // the locked part to the lists and the file.
    SecretBytes secret;
    Wipe wipe_secret(secret);
    if (platform::fill_random(secret) != 0)
      return fail(ErrorKind::Internal, "failed to generate an access key");
    std::string secret_hex = hex_lower(secret);
    Wipe wipe_secret_hex(secret_hex.data(), secret_hex.size());
    std::string key;
    // The exact final length, with 2 for the dots. Without it, growing the string could leave a
    // partial copy of the secret in freed memory.
    key.reserve(api::kAccessKeyVersionTag.size() + server_fingerprint_.size() + secret_hex.size() + 2);
    key.append(api::kAccessKeyVersionTag).append(".").append(server_fingerprint_).append(".").append(secret_hex);
    AccessRecord record{std::string(*stored), verifier_of(secret), false, clock_()};
    api::IssuedAccessGrant grant(false);

    return run_locked(
        [&]() -> Result<std::string> {
          if (auto usable = check_usable(); !usable) return fail(std::move(usable.error()));
          const std::size_t position = records_.size();
          // Room is reserved before the file is written, so that appending to these two lists
          // afterwards needs no reallocation.
          usage_.reserve(position + 1);
          ids_.reserve(position + 1);
          // Added before the write because the file takes the whole list. On failure, reload
          // replaces the list with what the file holds.
          records_.push_back(std::move(record));
          auto written = file_->write(records_);
          if (!written) {
            reload();
            OPENSSL_cleanse(key.data(), key.size());
            return fail(std::move(written.error()));
          }
          // The usage entry comes before the index entries, so a position found through an index
          // has its usage.
          usage_.push_back(Usage{std::nullopt, std::move(grant)});
          index_record(position);
          // The key belongs to the enclosing function and is only captured by reference, so
          // without the move it would be copied.
          return std::move(key);
        },
        [] { return Result<std::string>(fail(unavailable())); });
  } catch (...) {
    return fail(unavailable());
  }
}

std::optional<AccessGrant> AccessKeyStore::authenticate_access_secret(std::string_view secret) {
  try {
    SecretBytes bytes;
    Wipe wipe_bytes(bytes);
    if (!decode_secret(secret, bytes)) return std::nullopt;
    const std::string candidate = verifier_of(bytes);
    return run_locked(
        [&]() -> std::optional<AccessGrant> {
          // A degraded store refuses at once and does not reread the file.
          if (unusable_ || degraded_) return std::nullopt;
          auto it = by_verifier_.find(std::string_view(candidate));
          if (it == by_verifier_.end()) return std::nullopt;
          // The record itself confirms what the index found.
          if (!constant_time_equal(records_[it->second].verifier, candidate)) return std::nullopt;
          return use(it->second);
        },
        [] { return std::optional<AccessGrant>(); });
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<AuthenticatedKey> AccessKeyStore::authenticate_access_key(std::string_view key) {
  try {
    const std::size_t first = key.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = key.find('.', first + 1);
    // Exactly two dots are allowed. In "a.b.c" they are at 1 and 3, so the parts are "a", the one
    // character from index 2, and the rest from index 4.
    if (second == std::string_view::npos || key.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    if (key.substr(0, first) != api::kAccessKeyVersionTag) return std::nullopt;
    if (key.substr(first + 1, second - first - 1) != server_fingerprint_) return std::nullopt;
    SecretBytes bytes;
    Wipe wipe_bytes(bytes);
    if (!decode_secret(key.substr(second + 1), bytes)) return std::nullopt;
    // The id is computed from the presented secret, so finding it shows that the secret belongs to
    // a stored record.
    std::string id = key_id_of(verifier_of(bytes));
    // Takes the mutex itself, so it must not be called with the lock held.
    auto grant = find_access_key_by_id(id);
    if (!grant) return std::nullopt;
    return AuthenticatedKey{std::move(id), std::move(*grant)};
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<AccessGrant> AccessKeyStore::find_access_key_by_id(std::string_view id) {
  return run_locked([&] { return find_by_id_locked(id); }, [] { return std::optional<AccessGrant>(); });
}

Result<std::vector<AccessKeySummary>> AccessKeyStore::list_access_keys() {
  try {
    return run_locked(
        [&]() -> Result<std::vector<AccessKeySummary>> {
          if (auto usable = check_usable(); !usable) return fail(std::move(usable.error()));
          std::vector<AccessKeySummary> list;
          list.reserve(records_.size());
          // Lists revoked keys too, in record order; the same index reads all three parallel
          // lists.
          for (std::size_t i = 0; i < records_.size(); ++i) {
            const AccessRecord& record = records_[i];
            list.push_back({ids_[i], record.name, record.revoked, record.created_at, usage_[i].last_used_at});
          }
          return list;
        },
        [] { return Result<std::vector<AccessKeySummary>>(fail(unavailable())); });
  } catch (...) {
    return fail(unavailable());
  }
}

Status AccessKeyStore::revoke_access_key(std::string_view id) {
  try {
    return run_locked(
        [&]() -> Status {
          if (auto usable = check_usable(); !usable) return usable;
          auto it = by_id_.find(id);
          if (it == by_id_.end()) return fail(ErrorKind::NotFound, "access key not found");
          const std::size_t position = it->second;
          // Revoking twice succeeds without another write.
          if (records_[position].revoked) return {};
          // Marked in place: a failed write reloads every record from the file.
          records_[position].revoked = true;
          auto written = file_->write(records_);
          if (!written) {
            reload();
            return written;
          }
          // Existing grants are revoked only after the file has the change. If the write failed,
          // reload has already brought them in line with the file or revoked them all.
          usage_[position].grant.revoke();
          return {};
        },
        [] { return Status(fail(unavailable())); });
  } catch (...) {
    return fail(unavailable());
  }
}

}  // namespace tarnwick::access_store
