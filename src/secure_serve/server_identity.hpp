// The server state of one pool directory: its state directory
// `.tarnwick-serve`, the lock that lets one server at a time own it, the TLS
// identity the HTTPS listener serves and clients pin, and the access key
// store. Also the loopback listener address the run loop records there and
// the `access` command reads back.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "access_store/key_store.hpp"
#include "api/socket_address.hpp"
#include "core/error.hpp"
#include "platform/file.hpp"
#include "platform/private_files.hpp"
#include "private_state/private_state.hpp"

namespace tarnwick::secure_serve {

using api::SocketAddress;
using api::parse_socket_address;
using api::socket_address_text;

using private_state::kStateDirName;

// identity.json: which copies in the state directory make up the identity.
struct Identity {
  std::string cert_file;
  std::string key_file;
  std::optional<std::string> front_cert_file;
  // Generated here rather than supplied with --tls-cert/--tls-key.
  bool generated = false;
  // The certificate has the current leaf form; a generated identity without
  // it is renewed at the next start.
  bool browser_leaf_v1 = false;
  std::optional<std::string> shared_address;

  bool operator==(const Identity&) const = default;
};

// The six members in their fixed order, absent ones as null.
nlohmann::ordered_json encode_identity(const Identity& identity);
// The record in the file's bytes: an object with cert_file, key_file and
// generated required, the optional texts absent or null, a missing
// browser_leaf_v1 false and other members skipped; or an array of all six
// fields in their order. The failure is the reader's text with its place.
std::expected<Identity, std::string> read_identity(std::string_view bytes);

core::Result<Identity> read_identity_state(const std::filesystem::path& path);
core::Status write_identity_state(const std::filesystem::path& path, const Identity& identity);
bool identity_eq(const Identity& a, const Identity& b);

// A copy's name from identity.json joined to the state directory: only
// `-`, `.`, digits and lower-case letters, never "..", never empty.
// `Corrupt` "invalid server identity file name" otherwise.
core::Result<std::filesystem::path> join_identity_file(const std::filesystem::path& state_dir, std::string_view name);

// A supplied file's bytes; `what` is "certificate", "TLS key" or "front
// certificate", for "failed to read owner …".
core::Result<std::string> read_identity_source(const std::filesystem::path& path, std::string_view what);
// A new private copy "<stem>-<16 hex>.pem" holding `bytes`, flushed; its name.
core::Result<std::string> write_identity_file(const std::filesystem::path& state_dir, std::string_view stem,
                                        std::string_view bytes);
// Whether `name` is a valid copy name whose file holds exactly `bytes`; a
// file that cannot be read does not match.
bool identity_file_matches(const std::filesystem::path& state_dir, std::string_view bytes, std::string_view name);

// The whole-file lock of `lock` in the state directory, held while the
// server runs; released (failures ignored) and closed when it goes.
class ServerLock {
 public:
  ServerLock() = default;
  explicit ServerLock(platform::PrivateHandle file) : file_(std::move(file)) {}
  ServerLock(ServerLock&&) noexcept = default;
  ServerLock& operator=(ServerLock&& other) noexcept;
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;
  ~ServerLock() { release(); }

  bool held() const { return file_.valid(); }
  void release();

 private:
  platform::PrivateHandle file_;
};

// The open server state, shared by the whole server for its life. Nothing
// changes after opening except the key store's data, which guards itself.
struct SecureServerState {
  std::filesystem::path state_dir;
  std::filesystem::path cert_path;  // the HTTPS listener's chain
  std::filesystem::path key_path;   // and its private key
  ServerLock server_lock;
  platform::PinnedDirs state_dir_pins;
  std::unique_ptr<access_store::AccessKeyStore> access_keys;
  // What clients pin: the front certificate's fingerprint when one is set,
  // else the server certificate's.
  std::string server_fingerprint;
  std::optional<std::string> shared_address;

  SecureServerState() = default;
  SecureServerState(SecureServerState&&) noexcept = default;
  SecureServerState& operator=(SecureServerState&&) noexcept = default;
  // Unlocks and closes the lock file first, then lets go of the pins.
  ~SecureServerState();
};

struct TlsPair {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Takes the server lock of `pool_dir`'s state directory without waiting,
// settles the TLS identity (keeps, copies, generates or renews) and opens
// the access key store.
core::Result<SecureServerState> open_server_state(const std::filesystem::path& pool_dir,
                                            const std::optional<std::string>& shared_address,
                                            const std::optional<TlsPair>& tls_pair,
                                            const std::optional<std::filesystem::path>& front_cert);

// Records the loopback listener's address in `state_dir`/local.json.
core::Status save_local_listener(const std::filesystem::path& state_dir, const SocketAddress& address);
// The address the local server of `pool_dir` recorded.
core::Result<SocketAddress> load_local_listener(const std::filesystem::path& pool_dir);
// The fingerprint a server started on `pool_dir`'s stored identity pins.
core::Result<std::string> read_pinned_fingerprint(const std::filesystem::path& pool_dir);

}  // namespace tarnwick::secure_serve
