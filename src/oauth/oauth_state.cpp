/*
 * Defines how the OAuth record set is stored and which of its records still count. The Record
 * specialisations drive the reading of the JSON document, and encode_oauth_state() writes the same
 * members back, so the two sides must change together. PathStateFile ties reading and writing to
 * one path for the server's update. prune_oauth_state() and find_live_client() judge records
 * against a time the caller passes in, and pruning asks the access key store as well.
 */
#include "oauth/oauth_state.hpp"

#include <array>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "api/json_record.hpp"
#include "api/state_reader.hpp"
#include "core/digest.hpp"
#include "platform/random.hpp"
#include "server_state/server_state.hpp"

namespace tarnwick::api {

template <>
struct Record<oauth::Client> {
  static constexpr std::string_view name = "Client";
  static constexpr bool deny_unknown = false;
  // The positional form may leave out the last value.
  static constexpr std::array<MemberSpec, 5> members{{{"id", Presence::Required},
                                                      {"name", Presence::Required},
                                                      {"redirect_uris", Presence::Required},
                                                      {"expires_at", Presence::Optional},
                                                      {"key_id", Presence::OptionalDefault}}};
  // `m` is a position in `members`, so the cases must follow the order of that array; a member
  // added in the middle shifts the later ones.
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, oauth::Client& out) {
    switch (m) {
      case 0:
        return read_string(ctx, n, out.id);
      case 1:
        return read_string(ctx, n, out.name);
      case 2:
        return read_string_list(ctx, n, out.redirect_uris);
      case 3:
        return read_optional(ctx, n, out.expires_at, read_u64);
      default:
        return read_optional(ctx, n, out.key_id, read_string);
    }
  }
};

template <>
struct Record<oauth::Code> {
  static constexpr std::string_view name = "Code";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 7> members{{{"hash", Presence::Required},
                                                      {"client_id", Presence::Required},
                                                      {"redirect_uri", Presence::Required},
                                                      {"challenge", Presence::Required},
                                                      {"resource", Presence::Required},
                                                      {"key_id", Presence::Required},
                                                      {"expires_at", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, oauth::Code& out) {
    // The pointers stand in the order of the first six members; position 6, expires_at, is the one
    // number and must not index the array.
    std::string* texts[] = {&out.hash, &out.client_id, &out.redirect_uri, &out.challenge, &out.resource, &out.key_id};
    if (m < 6) return read_string(ctx, n, *texts[m]);
    return read_u64(ctx, n, out.expires_at);
  }
};

template <>
struct Record<oauth::Grant> {
  static constexpr std::string_view name = "Grant";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 5> members{{{"id", Presence::Required},
                                                      {"client_id", Presence::Required},
                                                      {"resource", Presence::Required},
                                                      {"key_id", Presence::Required},
                                                      {"refresh_hash", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, oauth::Grant& out) {
    std::string* texts[] = {&out.id, &out.client_id, &out.resource, &out.key_id, &out.refresh_hash};
    return read_string(ctx, n, *texts[m]);
  }
};

template <>
struct Record<oauth::AccessToken> {
  static constexpr std::string_view name = "AccessToken";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 3> members{{{"hash", Presence::Required},
                                                      {"grant_id", Presence::Required},
                                                      {"expires_at", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, oauth::AccessToken& out) {
    if (m == 0) return read_string(ctx, n, out.hash);
    if (m == 1) return read_string(ctx, n, out.grant_id);
    return read_u64(ctx, n, out.expires_at);
  }
};

template <>
struct Record<oauth::OAuthState> {
  static constexpr std::string_view name = "OAuthState";
  static constexpr bool deny_unknown = false;
  // All four lists are required, so encode_oauth_state() writes an empty one as [] and does not
  // leave it out.
  static constexpr std::array<MemberSpec, 4> members{{{"clients", Presence::Required},
                                                      {"codes", Presence::Required},
                                                      {"grants", Presence::Required},
                                                      {"access_tokens", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, oauth::OAuthState& out) {
    switch (m) {
      case 0:
        return read_record_list(ctx, n, out.clients);
      case 1:
        return read_record_list(ctx, n, out.codes);
      case 2:
        return read_record_list(ctx, n, out.grants);
      default:
        return read_record_list(ctx, n, out.access_tokens);
    }
  }
};

}  // namespace tarnwick::api

namespace tarnwick::oauth {
using core::Result;
using core::Status;
using core::hex_lower;

namespace {

// An absent value becomes an explicit null, so a stored client has all five members. For
// expires_at, null means no end, which find_live_client() takes as live.
nlohmann::ordered_json optional_json(const auto& value) {
  if (!value) return nullptr;
  return *value;
}

// Binds the two file functions to one path, so that OAuthServerState can read and write through
// OAuthStateFile without knowing where the file is.
class PathStateFile : public OAuthStateFile {
 public:
  explicit PathStateFile(std::filesystem::path path) : path_(std::move(path)) {}
  Result<OAuthState> read() override { return read_oauth_state(path_); }
  Status write(const OAuthState& state) override { return write_oauth_state(path_, state); }

 private:
  std::filesystem::path path_;
};

bool key_is_live(access_store::AccessKeyStore& keys, const std::string& key_id) {
  return keys.find_access_key_by_id(key_id).has_value();
}

}  // namespace

// A clock set before 1970 gives 0. Cast directly, -1 would become the largest 64-bit value, and
// every expiry would seem long past.
std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The 32 random bytes give 64 lowercase hex digits. If this throws inside the change of an
// OAuthServerState::update(), the update catches it and poisons the state, so no half-made record
// is stored.
std::string random_hex_token() {
  std::array<std::uint8_t, 32> bytes{};
  // The system's random source does not fail on this platform; if it ever
  // did, no predictable secret may be handed out.
  if (platform::fill_random(bytes) != 0)
    throw std::runtime_error("random source failed");
  return hex_lower(bytes);
}

// The keys must match the names in the Record members above, or the next start cannot read the
// file back. The ordered JSON type keeps the members in the order they are set here.
nlohmann::ordered_json encode_oauth_state(const OAuthState& state) {
  nlohmann::ordered_json clients = nlohmann::ordered_json::array();
  for (const Client& c : state.clients) {
    nlohmann::ordered_json o;
    o["id"] = c.id;
    o["name"] = c.name;
    o["redirect_uris"] = c.redirect_uris;
    o["expires_at"] = optional_json(c.expires_at);
    o["key_id"] = optional_json(c.key_id);
    clients.push_back(std::move(o));
  }
  nlohmann::ordered_json codes = nlohmann::ordered_json::array();
  for (const Code& c : state.codes) {
    nlohmann::ordered_json o;
    o["hash"] = c.hash;
    o["client_id"] = c.client_id;
    o["redirect_uri"] = c.redirect_uri;
    o["challenge"] = c.challenge;
    o["resource"] = c.resource;
    o["key_id"] = c.key_id;
    o["expires_at"] = c.expires_at;
    codes.push_back(std::move(o));
  }
  nlohmann::ordered_json grants = nlohmann::ordered_json::array();
  for (const Grant& g : state.grants) {
    nlohmann::ordered_json o;
    o["id"] = g.id;
    o["client_id"] = g.client_id;
    o["resource"] = g.resource;
    o["key_id"] = g.key_id;
    o["refresh_hash"] = g.refresh_hash;
    grants.push_back(std::move(o));
  }
  nlohmann::ordered_json tokens = nlohmann::ordered_json::array();
  for (const AccessToken& t : state.access_tokens) {
    nlohmann::ordered_json o;
    o["hash"] = t.hash;
    o["grant_id"] = t.grant_id;
    o["expires_at"] = t.expires_at;
    tokens.push_back(std::move(o));
  }
  nlohmann::ordered_json out;
  out["clients"] = std::move(clients);
  out["codes"] = std::move(codes);
  out["grants"] = std::move(grants);
  out["access_tokens"] = std::move(tokens);
  return out;
}

// Puts the place of the error before its message, as in "path: message"; an error with an empty
// path gives the message alone.
std::expected<OAuthState, std::string> decode_oauth_state(const nlohmann::json& document) {
  auto state = api::record_from_value<OAuthState>(document);
  if (!state) {
    std::string why = state.error().path.empty() ? std::string() : state.error().path + ": ";
    return std::unexpected(why + state.error().message);
  }
  return std::move(*state);
}

Result<OAuthState> read_oauth_state(const std::filesystem::path& path) {
  return api::read_state_file<OAuthState>(path, decode_oauth_state);
}

Status write_oauth_state(const std::filesystem::path& path, const OAuthState& state) {
  return server_state::write_state_file(path, encode_oauth_state(state));
}

std::unique_ptr<OAuthStateFile> oauth_state_file(std::filesystem::path path) {
  return std::make_unique<PathStateFile>(std::move(path));
}

// The order of the sweeps matters, as the later ones look at what the earlier ones left. Take now
// = 1000 and a key that is gone: its grant is removed, then that grant's access token although it
// expires at 2000, then the client, if its expires_at is 900 and nothing else keeps it. Sweeping
// clients first would keep that client until the next prune.
void prune_oauth_state(OAuthState& state, std::uint64_t now, access_store::AccessKeyStore& keys) {
  std::erase_if(state.codes, [&](const Code& c) { return !(now < c.expires_at && key_is_live(keys, c.key_id)); });
  // Grants carry no expiry of their own; they last as long as their key.
  std::erase_if(state.grants, [&](const Grant& g) { return !key_is_live(keys, g.key_id); });
  auto grant_kept = [&](std::string_view id) {
    for (const Grant& g : state.grants)
      if (g.id == id) return true;
    return false;
  };
  std::erase_if(state.access_tokens,
                [&](const AccessToken& t) { return !(now < t.expires_at && grant_kept(t.grant_id)); });
  // One reason is enough to keep a client: time left, a live key, or a code or grant that survived
  // above. A missing expires_at is no reason in itself, so such a client without a live key stays
  // only while a code or grant names it.
  std::erase_if(state.clients, [&](const Client& c) {
    if (c.expires_at && now < *c.expires_at) return false;
    if (c.key_id && key_is_live(keys, *c.key_id)) return false;
    for (const Code& code : state.codes)
      if (code.client_id == c.id) return false;
    for (const Grant& g : state.grants)
      if (g.client_id == c.id) return false;
    return true;
  });
}

// The search goes on past an expired match, so a later entry with the same id can still be found.
// The pointer leads into `clients` and is good only while that vector is unchanged.
const Client* find_live_client(const std::vector<Client>& clients, std::string_view id, std::uint64_t now) {
  for (const Client& c : clients) {
    if (c.id != id) continue;
    if (!c.expires_at || now < *c.expires_at) return &c;
  }
  return nullptr;
}

// An empty list gives false: a request that names no resource names no foreign one. The comparison
// is exact, so a trailing slash already makes a resource foreign.
bool any_foreign_resource(const std::vector<std::string>& resources, std::string_view resource) {
  for (const std::string& r : resources)
    if (r != resource) return true;
  return false;
}

}  // namespace tarnwick::oauth
