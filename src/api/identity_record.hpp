// The record of a server's TLS identity, `identity.json` in its state
// directory: which copies there make up the identity. The server keeps it;
// a client of the local server reads it for the fingerprint it pins.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tarnwick::api {

inline constexpr const char* kIdentityFileName = "identity.json";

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

// The record of the state file `path`, read strictly.
core::Result<Identity> read_identity_state(const std::filesystem::path& path);

// A copy's name from identity.json joined to the state directory: only
// `-`, `.`, digits and lower-case letters, never "..", never empty.
// `Corrupt` "invalid server identity file name" otherwise.
core::Result<std::filesystem::path> join_identity_file(const std::filesystem::path& state_dir, std::string_view name);

}  // namespace tarnwick::api
