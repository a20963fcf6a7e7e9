/*
 * Reads the saved listener address or the certificate fingerprint from a pool's state directory,
 * without contacting a server. Both functions check the directory before reading a state file from
 * it, and return the first failure.
 */
#include "api/local_server.hpp"

#include "api/access.hpp"
#include "api/identity_record.hpp"
#include "api/state_policy.hpp"
#include "api/state_reader.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;

namespace fs = std::filesystem;

Result<SocketAddress> load_local_listener(const fs::path& pool_dir) {
  const fs::path state_dir = pool_dir / kStateDirName;
  auto pins = check_server_state_dir(state_dir);
  if (!pins) return fail(std::move(pins.error()));
  const fs::path path = state_dir / kLocalFileName;
  auto document = read_state_document(path);
  if (!document) return fail(std::move(document.error()));
  // Another JSON type must stop here, because get<std::string>() would throw on it.
  if (!document->is_string()) return fail(invalid_state_error(path, "expected one JSON string"));
  auto address = parse_socket_address(document->get<std::string>());
  if (!address) {
    return fail(Error(ErrorKind::Corrupt).with_message("invalid saved local listener address").with_path(path));
  }
  return *address;
}

Result<std::string> read_pinned_fingerprint(const fs::path& pool_dir) {
  const fs::path state_dir = pool_dir / kStateDirName;
  auto pins = check_server_state_dir(state_dir);
  if (!pins) return fail(std::move(pins.error()));
  auto identity = read_identity_state(state_dir / kIdentityFileName);
  if (!identity) return fail(std::move(identity.error()));
  // A front certificate, when the identity names one, takes precedence over cert_file.
  auto path = join_identity_file(state_dir, identity->front_cert_file.value_or(identity->cert_file));
  if (!path) return fail(std::move(path.error()));
  // The certificate's path gets its own check before the fingerprint is read; the directory check
  // above does not replace it.
  if (auto ok = check_server_state_path(*path); !ok) return fail(std::move(ok.error()));
  return read_certificate_fingerprint(*path);
}

}  // namespace tarnwick::api
