// The durable record set of the OAuth authorization server (clients, codes,
// grants, access tokens), its file oauth.json in the server state
// directory, and the pruning every update applies. Only SHA-256 digests of
// codes, access tokens and refresh tokens are ever kept.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_store/key_store.hpp"
#include "core/error.hpp"

namespace tarnwick::oauth {

inline constexpr std::string_view kOAuthStateFileName = "oauth.json";

struct Client {
  std::string id;
  std::string name;
  std::vector<std::string> redirect_uris;
  // Registration time plus 600 until the first approval; absent after.
  std::optional<std::uint64_t> expires_at;
  // The key that approved the client most recently.
  std::optional<std::string> key_id;
  bool operator==(const Client&) const = default;
};

struct Code {
  std::string hash;  // SHA-256 hex of the code
  std::string client_id;
  std::string redirect_uri;
  std::string challenge;  // PKCE S256
  std::string resource;
  std::string key_id;
  std::uint64_t expires_at = 0;
  bool operator==(const Code&) const = default;
};

struct Grant {
  std::string id;
  std::string client_id;
  std::string resource;
  std::string key_id;
  std::string refresh_hash;  // SHA-256 hex of the current refresh token
  bool operator==(const Grant&) const = default;
};

struct AccessToken {
  std::string hash;  // SHA-256 hex of the bearer token
  std::string grant_id;
  std::uint64_t expires_at = 0;
  bool operator==(const AccessToken&) const = default;
};

struct OAuthState {
  std::vector<Client> clients;
  std::vector<Code> codes;
  std::vector<Grant> grants;
  std::vector<AccessToken> access_tokens;
  bool operator==(const OAuthState&) const = default;
};

// Caps after any update.
inline constexpr std::size_t kMaxClients = 1024;
inline constexpr std::size_t kMaxCodes = 1024;

// Whole UNIX seconds of the system clock; 0 before 1970.
std::uint64_t unix_now_secs();
// 64 lowercase hex digits of 32 random bytes.
std::string random_hex_token();

// The compact file text: clients, codes, grants, access_tokens in that
// order, every member of every record written (null for an absent one).
nlohmann::ordered_json encode_oauth_state(const OAuthState& state);
// The record set of a parsed oauth.json; the text says why it is not one.
std::expected<OAuthState, std::string> decode_oauth_state(const nlohmann::json& document);

// oauth.json read strictly: Io "failed to read server state" or Corrupt
// "invalid server state", each with the path.
core::Result<OAuthState> read_oauth_state(const std::filesystem::path& path);
// Committed whole over `path` through a private temporary file; after a
// failure the file keeps its previous content.
core::Status write_oauth_state(const std::filesystem::path& path, const OAuthState& state);

// How the server reaches oauth.json; tests put a failing one in its place.
class OAuthStateFile {
 public:
  virtual ~OAuthStateFile() = default;
  virtual core::Result<OAuthState> read() = 0;
  virtual core::Status write(const OAuthState& state) = 0;
};
std::unique_ptr<OAuthStateFile> oauth_state_file(std::filesystem::path path);

// Removes the dead records of `state` (expired or key-revoked codes, grants
// of revoked keys, expired or orphaned tokens, clients nothing keeps).
void prune_oauth_state(OAuthState& state, std::uint64_t now, access_store::AccessKeyStore& keys);

// The first client of that id whose expiry is absent or later than `now`.
const Client* find_live_client(const std::vector<Client>& clients, std::string_view id, std::uint64_t now);
// True when one of `resources` is not `resource`.
bool any_foreign_resource(const std::vector<std::string>& resources, std::string_view resource);

}  // namespace tarnwick::oauth
