/*
 * Opens and settles the state a TLS server keeps in its pool directory. open_server_state takes
 * the lock first, then loads the stored identity, lets choose_tls_material decide on certificate
 * and key, checks the resulting files, and commits the identity record before it opens the access
 * key store. New material always goes into newly named files, so the committed record keeps naming
 * usable old ones until it is replaced. The returned SecureServerState carries the lock and the
 * directory pins, and its destructor lets them go in a fixed order. save_local_listener separately
 * records the listener's address.
 */
#include "secure_serve/server_identity.hpp"
#include "core/json_dump.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <utility>

#include "access_store/certificate.hpp"
#include "access_store/key_file.hpp"
#include "api/access.hpp"
#include "api/local_server.hpp"
#include "api/state_policy.hpp"
#include "api/state_reader.hpp"
#include "core/digest.hpp"
#include "platform/random.hpp"
#include "secure_serve/tls_config.hpp"
#include "server_state/server_state.hpp"
#include "private_state/private_state.hpp"

namespace tarnwick::secure_serve {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::Status;
using core::fail;
using core::hex_lower;

using api::Identity;
using api::SocketAddress;
using api::check_server_state_path;
using api::join_identity_file;
using api::kIdentityFileName;
using api::kLocalFileName;
using api::kStateDirName;
using api::read_identity_state;
using api::socket_address_text;

namespace {

namespace fs = std::filesystem;

constexpr const char* kLockFileName = "lock";

// A copy named in the stored identity: the name rule, then the state checks.
Status check_stored_copy(const fs::path& state_dir, std::string_view name) {
  // The name has to pass the rule before it is joined to the directory, so a stored name that
  // breaks it never becomes a path to check.
  auto path = join_identity_file(state_dir, name);
  if (!path) return fail(std::move(path.error()));
  return check_server_state_path(*path);
}

// The bytes of a supplied pair, read once they proved usable as a pair.
struct SuppliedPair {
  // Comparing and copying work from these bytes, so the supplied files are not read again after
  // this point.
  std::string cert;
  std::string key;
};

// Without a shared address the browser_leaf_v1 mark alone decides. With one, a change of host also
// makes the certificate out of date.
bool generated_is_current(const Identity& working, const std::optional<std::string>& shared_address) {
  return working.browser_leaf_v1 &&
         !(shared_address && access_store::shared_address_host_differs(working.shared_address, *shared_address));
}

// New copies of a certificate and its key, named by the identity from now on.
Status copy_pair(const fs::path& state_dir, std::string_view cert_bytes, std::string_view key_bytes,
                 Identity& working) {
  // Both files are written before either name is stored, so a failure on the key leaves the
  // identity naming its old pair and not a new certificate with an old key.
  auto cert = write_identity_file(state_dir, "cert", cert_bytes);
  if (!cert) return fail(std::move(cert.error()));
  auto key = write_identity_file(state_dir, "key", key_bytes);
  if (!key) return fail(std::move(key.error()));
  working.cert_file = std::move(*cert);
  working.key_file = std::move(*key);
  return {};
}

// Settles which certificate and key the identity names: keeps, copies,
// renews or generates them.
Status choose_tls_material(const fs::path& state_dir, bool stored, Identity& working,
                           const std::optional<SuppliedPair>& supplied,
                           const std::optional<std::string>& shared_address) {
  // A supplied pair wins over whatever is stored, including a generated identity.
  if (supplied) {
    // Both halves must match. When they do, the old names stay, the identity can compare equal
    // later, and a restart with the same pair writes no new copies.
    const bool unchanged = stored && identity_file_matches(state_dir, supplied->cert, working.cert_file) &&
                           identity_file_matches(state_dir, supplied->key, working.key_file);
    if (!unchanged) {
      if (auto copied = copy_pair(state_dir, supplied->cert, supplied->key, working); !copied) return copied;
    }
    // Set even when nothing was copied, so that later starts treat the pair as supplied and do not
    // renew it.
    working.generated = false;
    working.browser_leaf_v1 = false;
    return {};
  }
  // A pair supplied at an earlier start stays in use when this one brings none, and is never
  // renewed here, even for another shared address.
  if (stored && !working.generated) return {};
  if (stored && generated_is_current(working, shared_address)) return {};
  if (stored) {
    // The renewed certificate keeps naming the shared host clients reach
    // the server by, also at a start that does not repeat the address.
    const auto& named = shared_address ? shared_address : working.shared_address;
    // Renewal builds on the stored key, so only cert_file gets a new name and key_file stays. The
    // fingerprint comparison in open_server_state depends on the key being the same.
    auto key_path = join_identity_file(state_dir, working.key_file);
    if (!key_path) return fail(std::move(key_path.error()));
    auto cert_pem = access_store::renew_server_certificate(*key_path, named);
    if (!cert_pem) return fail(std::move(cert_pem.error()));
    auto cert = write_identity_file(state_dir, "cert", *cert_pem);
    if (!cert) return fail(std::move(cert.error()));
    working.cert_file = std::move(*cert);
  } else {
    // With nothing stored and nothing supplied, certificate and key are both made new, and there
    // is no earlier fingerprint to preserve.
    auto created = access_store::create_server_certificate(shared_address);
    if (!created) return fail(std::move(created.error()));
    if (auto copied = copy_pair(state_dir, created->cert_pem, created->key_pem, working); !copied) return copied;
  }
  working.generated = true;
  working.browser_leaf_v1 = true;
  return {};
}

// The fingerprint of the copy `name` in the state directory.
Result<std::string> copy_fingerprint(const fs::path& state_dir, std::string_view name) {
  auto path = join_identity_file(state_dir, name);
  if (!path) return fail(std::move(path.error()));
  return api::read_certificate_fingerprint(*path);
}

}  // namespace

Status write_identity_state(const fs::path& path, const Identity& identity) {
  return server_state::write_state_file(path, api::encode_identity(identity));
}

bool identity_eq(const Identity& a, const Identity& b) { return a == b; }

// The text in what goes into the message, so a failure tells which of the supplied files could not
// be read.
Result<std::string> read_identity_source(const fs::path& path, std::string_view what) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to read owner " + std::string(what))
                    .with_path(path)
                    .with_io_source(bytes.error()));
  }
  return std::move(*bytes);
}

Result<std::string> write_identity_file(const fs::path& state_dir, std::string_view stem, std::string_view bytes) {
  // Eight random bytes give 16 hex digits, so the stem "cert" becomes "cert-", 16 digits and
  // ".pem". A fresh name means the file in use is not overwritten.
  std::array<std::uint8_t, 8> random{};
  std::string name(stem);
  const int drawn = platform::fill_random(random);
  name += "-" + hex_lower(random) + ".pem";
  const fs::path path = state_dir / name;
  // The name is put together before this test so that the error can carry a path; no file has been
  // created yet.
  if (drawn != 0) {
    return fail(Error(ErrorKind::Io).with_message("failed to write server identity").with_path(path).with_io_source(drawn));
  }
  auto handle = server_state::create_server_state_file(path);
  if (!handle) return fail(std::move(handle.error()));
  int rc = platform::write_all(handle->fd(), bytes);
  // Flushed before the name is returned, so the identity record never names a copy whose bytes
  // were not yet synced. After a failed write the flush is skipped and the write's error is kept.
  if (rc == 0) rc = platform::sync_file(handle->fd());
  handle->close();
  // The name is not returned on failure, so whatever was written stays unreferenced by the
  // identity.
  if (rc != 0) {
    return fail(Error(ErrorKind::Io).with_message("failed to write server identity").with_path(path).with_io_source(rc));
  }
  return name;
}

bool identity_file_matches(const fs::path& state_dir, std::string_view bytes, std::string_view name) {
  auto path = join_identity_file(state_dir, name);
  // A bad name or an unreadable file is no error here: the answer is no match, and callers respond
  // by writing a new copy.
  if (!path) return false;
  auto stored = api::read_private_state_file(*path);
  return stored && *stored == bytes;
}

ServerLock& ServerLock::operator=(ServerLock&& other) noexcept {
  // Assigning a lock to itself must not release it. Otherwise the lock held so far is given up
  // before the other's file is taken over.
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
  }
  return *this;
}

void ServerLock::release() {
  // Without this test an empty or moved-from lock would try to unlock a descriptor it does not
  // have; the destructor runs this for those as well.
  if (!file_.valid()) return;
  platform::unlock(file_.fd());
  file_.close();
}

// Members are destroyed in reverse order of declaration, which would drop the pins before the
// lock. Releasing both by hand keeps the directory pinned until the lock file is closed.
SecureServerState::~SecureServerState() {
  server_lock.release();
  state_dir_pins = platform::PinnedDirs();
}

Result<SecureServerState> open_server_state(const fs::path& pool_dir, const std::optional<std::string>& shared_address,
                                            const std::optional<TlsPair>& tls_pair,
                                            const std::optional<fs::path>& front_cert) {
  SecureServerState state;
  state.state_dir = pool_dir / kStateDirName;
  const fs::path& state_dir = state.state_dir;

  auto pins = server_state::create_server_state_dir(state_dir);
  if (!pins) return fail(std::move(pins.error()));
  // Kept in the state so that the pins last as long as the server and not just for this call.
  state.state_dir_pins = std::move(*pins);

  const fs::path lock_path = state_dir / kLockFileName;
  auto lock_file = private_state::open_private_state_file(lock_path);
  if (!lock_file) {
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to open server state")
                    .with_path(lock_path)
                    .with_io_source(api::io_cause(lock_file.error())));
  }
  // Taken without waiting: a second server fails at once rather than queue.
  if (int rc = platform::try_lock_exclusive(lock_file->fd()); rc != 0) {
    return fail(Error(ErrorKind::Busy)
                    .with_message("another server owns this pool directory")
                    .with_path(state_dir)
                    .with_io_source(rc));
  }
  // From here the state owns the lock, so each early return below releases it when the state is
  // destroyed.
  state.server_lock = ServerLock(std::move(*lock_file));

  // The stored identity, when there is one, and the copies it names.
  const fs::path identity_path = state_dir / kIdentityFileName;
  // An absent record is a normal first start and yields false; an error means the path did not
  // pass its checks and stops the start.
  auto stored_present = server_state::check_stored_state_path(identity_path);
  if (!stored_present) return fail(std::move(stored_present.error()));
  std::optional<Identity> stored;
  if (*stored_present) {
    auto read = read_identity_state(identity_path);
    if (!read) return fail(std::move(read.error()));
    // The copies are checked before anything reads them, so a record naming an unacceptable file
    // fails before any new material is written.
    for (const std::string* name : {&read->cert_file, &read->key_file}) {
      if (auto ok = check_stored_copy(state_dir, *name); !ok) return fail(std::move(ok.error()));
    }
    if (read->front_cert_file) {
      if (auto ok = check_stored_copy(state_dir, *read->front_cert_file); !ok) return fail(std::move(ok.error()));
    }
    stored = std::move(*read);
  }
  // Changes go to this copy while stored stays as read, which lets the end of the function tell
  // whether the record needs writing.
  Identity working;
  if (stored) {
    working = *stored;
  } else {
    working.generated = !tls_pair.has_value();
  }

  std::optional<SuppliedPair> supplied;
  if (tls_pair) {
    // Loaded only to prove that certificate and key work together; the resulting configuration is
    // dropped. A bad pair therefore fails before any copy is made.
    if (auto loaded = load_tls_server_config(tls_pair->cert, tls_pair->key); !loaded) return fail(std::move(loaded.error()));
    auto cert = read_identity_source(tls_pair->cert, "certificate");
    if (!cert) return fail(std::move(cert.error()));
    auto key = read_identity_source(tls_pair->key, "TLS key");
    if (!key) return fail(std::move(key.error()));
    supplied = SuppliedPair{std::move(*cert), std::move(*key)};
  }
  std::optional<std::string> front_bytes;
  if (front_cert) {
    // The fingerprint itself is not used here. Reading it shows that the file holds a usable
    // certificate before its bytes are taken.
    if (auto fingerprint = api::read_certificate_fingerprint(*front_cert); !fingerprint)
      return fail(std::move(fingerprint.error()));
    auto bytes = read_identity_source(*front_cert, "front certificate");
    if (!bytes) return fail(std::move(bytes.error()));
    front_bytes = std::move(*bytes);
  }

  // Read whether or not a pair replaces it: a stored certificate that
  // cannot be read stops the start.
  std::optional<std::string> old_fingerprint;
  if (stored) {
    auto fingerprint = copy_fingerprint(state_dir, stored->cert_file);
    if (!fingerprint) return fail(std::move(fingerprint.error()));
    old_fingerprint = std::move(*fingerprint);
  }

  if (auto chosen = choose_tls_material(state_dir, stored.has_value(), working, supplied, shared_address); !chosen)
    return fail(std::move(chosen.error()));

  // A front certificate, once set, stays in force until another is given.
  if (front_bytes &&
      !(working.front_cert_file && identity_file_matches(state_dir, *front_bytes, *working.front_cert_file))) {
    auto front = write_identity_file(state_dir, "front", *front_bytes);
    if (!front) return fail(std::move(front.error()));
    working.front_cert_file = std::move(*front);
  }
  // Must follow choose_tls_material, which compares the new address with the old one in working.
  // Set earlier, the two would be equal and a changed host would not lead to a renewal. Without a
  // new address the stored one stays.
  if (shared_address) working.shared_address = shared_address;

  // The copies are checked only now, after they were written: a failure
  // leaves them unnamed, and identity.json still names the old material.
  auto cert_path = join_identity_file(state_dir, working.cert_file);
  if (!cert_path) return fail(std::move(cert_path.error()));
  auto key_path = join_identity_file(state_dir, working.key_file);
  if (!key_path) return fail(std::move(key_path.error()));
  if (auto usable = check_tls_material(*cert_path, *key_path); !usable) return fail(std::move(usable.error()));
  // Compared next with the old fingerprint for generated identities only; a supplied pair may
  // bring another key and so another fingerprint.
  auto server_fingerprint = api::read_certificate_fingerprint(*cert_path);
  if (!server_fingerprint) return fail(std::move(server_fingerprint.error()));

  // Clients pinned the kept key: a generated identity never changes it.
  if (old_fingerprint && working.generated && *server_fingerprint != *old_fingerprint)
    return fail(ErrorKind::Corrupt, "renewed certificate changed the server public key");

  // Starts as the server certificate's fingerprint and is replaced when a front certificate is
  // set, whether given now or kept from an earlier start.
  std::string pinned = *server_fingerprint;
  if (working.front_cert_file) {
    auto front = copy_fingerprint(state_dir, *working.front_cert_file);
    if (!front) return fail(std::move(front.error()));
    pinned = std::move(*front);
  }

  // The commit point: new copies take effect once this record names them. If nothing changed, the
  // record is not rewritten.
  if (!(stored && identity_eq(*stored, working))) {
    if (auto written = write_identity_state(identity_path, working); !written) return fail(std::move(written.error()));
  }

  // The key store is opened with the pinned fingerprint, so this has to wait until the identity is
  // settled. A failure from here on leaves the new record in place.
  auto records = access_store::load_access_keys(state_dir);
  if (!records) return fail(std::move(records.error()));
  auto keys = access_store::AccessKeyStore::open(pinned, std::move(*records),
                                                 access_store::state_access_key_file(state_dir));
  if (!keys) return fail(std::move(keys.error()));

  // The steps that can fail are over, so the local values can be moved out, working.shared_address
  // included now that the record has been written.
  state.cert_path = std::move(*cert_path);
  state.key_path = std::move(*key_path);
  state.access_keys = std::move(*keys);
  state.server_fingerprint = std::move(pinned);
  state.shared_address = std::move(working.shared_address);
  return state;
}

Status save_local_listener(const fs::path& state_dir, const SocketAddress& address) {
  std::string bytes;
  try {
    // The address is stored as a single JSON string, quotes included. A JSON exception is turned
    // into an Internal error, and the commit is then not reached.
    bytes = core::dump_json(nlohmann::json(socket_address_text(address)));
  } catch (const nlohmann::json::exception& ex) {
    return fail(Error(ErrorKind::Internal).with_message("failed to encode server state").with_json_source(ex.what()));
  }
  return server_state::commit_state_file(state_dir / kLocalFileName, bytes);
}

}  // namespace tarnwick::secure_serve
