// The server state of one pool directory: its state directory
// `.tarnwick-serve`, the lock that lets one server at a time own it, the TLS
// identity the HTTPS listener serves and clients pin, and the access key
// store. Also the loopback listener address the run loop records there
// (clients read it back through api/local_server.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "access_store/key_store.hpp"
#include "api/identity_record.hpp"
#include "api/socket_address.hpp"
#include "core/error.hpp"
#include "platform/file.hpp"
#include "platform/private_files.hpp"

namespace tarnwick::secure_serve {

using api::SocketAddress;
using api::parse_socket_address;
using api::socket_address_text;

// The identity record committed over `path`.
core::Status write_identity_state(const std::filesystem::path& path, const api::Identity& identity);
bool identity_eq(const api::Identity& a, const api::Identity& b);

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
}  // namespace tarnwick::secure_serve
