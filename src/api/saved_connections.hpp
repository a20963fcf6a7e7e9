// The client's saved connections: per server destination, the access key
// it connected with, protected for the current user, in one JSON file of
// the access home that is only ever replaced whole. Processes coordinate
// through a lock file beside it: shared for reads, exclusive for a whole
// read-modify-write, waited for at most kSavedConnectionLockWait.
//
// Destinations are compared byte for byte; callers pass the normalized
// destination of validate_server_url ("https://host[:port]/").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/access.hpp"
#include "api/remote_client.hpp"
#include "core/error.hpp"

namespace tarnwick::api {

// How long an operation waits for another process's lock before it gives
// up with Busy, so that a stuck process cannot hang every remote command.
inline constexpr std::chrono::seconds kSavedConnectionLockWait{10};

// The access home (TARNWICK_ACCESS_HOME, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/tarnwick) and its two files.
struct SavedConnectionPaths {
  std::filesystem::path dir;
  std::filesystem::path data_file;  // connections.json
  std::filesystem::path lock_file;  // connections.lock
};

// connections.json: the format version and, per destination, the lowercase
// hex of its protected entry.
struct CredentialFile {
  std::uint32_t version = 1;
  std::map<std::string, std::string> connections;
};

// The saved key of a destination; nothing when none is saved. Creates
// nothing when there is no access home.
core::Result<std::optional<AccessKey>> load_saved_connection(std::string_view destination);
// The same operation, by the name remote pool references use.
core::Result<std::optional<AccessKey>> lookup_saved_connection(std::string_view destination);
// The saved destinations in ascending byte order.
core::Result<std::vector<std::string>> list_saved_connections();
// Stores or replaces the entry of a destination.
core::Status save_saved_connection(std::string_view destination, const AccessKey& key);
// Deletes the entry of a destination; nothing to delete is success.
core::Status remove_saved_connection(std::string_view destination);

// The lookup a RemoteClient takes: the saved connection of its base URL;
// nothing, without reading the store, for one that is not https://.
core::Result<std::optional<SavedConnection>> saved_connection_for(std::string_view destination);

// The steps, for their tests.
core::Result<SavedConnectionPaths> saved_connection_paths();
// The plaintext that is protected: format 1, the destination's length
// (16 bits, big-endian), the destination, the fingerprint and the secret.
std::vector<std::uint8_t> encode_saved_connection(std::string_view destination, const AccessKey& key);
core::Result<AccessKey> parse_saved_connection(std::string_view destination, std::span<const std::uint8_t> plain);
// A stored text (lowercase hex of a protected entry) back to its key.
core::Result<AccessKey> decode_saved_connection(std::string_view destination, std::string_view stored);
// The compact JSON text of a file, and a file read back from its text.
core::Result<std::string> encode_credential_file(const CredentialFile& file);
core::Result<CredentialFile> parse_credential_file(std::string_view text);

}  // namespace tarnwick::api
