// Token issuing (code exchange with PKCE, refresh with rotation) and
// revocation. Presented secrets are hashed before the state lock is taken
// and every comparison of a secret's digest is constant-time.
#include <algorithm>
#include "core/json_dump.hpp"
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base64url.hpp"
#include "core/digest.hpp"
#include "oauth/oauth_routes.hpp"
#include "serve/rejection.hpp"

namespace tarnwick::oauth {
using core::base64url_encode;
using core::constant_time_equal;
using core::sha256;
using core::sha256_hex;

namespace {

// The version tag of refresh tokens: "<tag>.<grant id>.<secret>".
constexpr std::string_view kRefreshTag = "rt1";
// Added to the `now` of the update and also sent as expires_in, so the stored expiry and the one
// told to the client agree: a token issued at 1000 is stored with expires_at 1900.
constexpr std::uint64_t kAccessTokenLifetime = 900;
// One answer for a malformed verifier, an unknown or expired code, a wrong client and a stale
// refresh token, so the caller does not learn which check failed.
constexpr OAuthRefusal kInvalidGrant{400, "invalid_grant"};

// The two extra bytes reserved are the dots. Carrying the grant id in the token lets
// refresh_tokens find the grant even when the secret is no longer the current one.
std::string refresh_token_text(std::string_view grant_id, std::string_view secret) {
  std::string out;
  out.reserve(kRefreshTag.size() + grant_id.size() + secret.size() + 2);
  out.append(kRefreshTag).append(".").append(grant_id).append(".").append(secret);
  return out;
}

// The grant id a refresh token carries, when it has the tag's form.
std::optional<std::string> refresh_grant_id(std::string_view token) {
  // The size test comes first because it keeps the index of the dot in range; the bare tag "rt1"
  // is turned away here.
  if (token.size() <= kRefreshTag.size() || !token.starts_with(kRefreshTag) || token[kRefreshTag.size()] != '.')
    return std::nullopt;
  const std::string_view rest = token.substr(kRefreshTag.size() + 1);
  // The id ends at the first dot after the tag: "rt1.ab.cd" yields "ab", while "rt1.ab" has no
  // secret part and yields nothing. The secret is not looked at, since the digest of the whole
  // text is compared later.
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, dot));
}

// The length and alphabet PKCE allows for a code verifier: 43 to 128 characters, bounds included.
// The explicit ranges do not depend on the locale, as std::isalnum would.
bool is_verifier(std::string_view v) {
  if (v.size() < 43 || v.size() > 128) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
}

void drop_tokens_of(OAuthState& work, std::string_view grant_id) {
  std::erase_if(work.access_tokens, [&](const AccessToken& t) { return t.grant_id == grant_id; });
}

// The new tokens exist before the update decides, so a refusal must win here; otherwise tokens
// that were never stored would be sent out.
serve::Response refusal_or_tokens(std::optional<OAuthRefusal> refused, std::string_view access,
                                  std::string_view refresh) {
  if (refused) return oauth_error_response(*refused);
  return oauth_token_response(access, refresh);
}

// Trades a code for a new grant with its first token pair. Secrets and digests are prepared first;
// the lambda then finds the code, spends it, checks it and records the grant. Only digests enter
// the state, so the response is the one place where the plain tokens appear.
serve::Response exchange_code(const OAuthServerState& server, const TokenForm& form) {
  if (!form.code || !form.redirect_uri || !form.code_verifier) return oauth_error_response(400, "invalid_request");
  if (!is_verifier(*form.code_verifier)) return oauth_error_response(kInvalidGrant);
  const std::string access = random_hex_token();
  const std::string grant_id = random_hex_token();
  const std::string refresh = refresh_token_text(grant_id, random_hex_token());
  const std::string code_hash = sha256_hex(*form.code);
  const std::string challenge = pkce_s256_challenge(*form.code_verifier);

  auto refused = server.update([&](OAuthState& work, std::uint64_t now) {
    auto it = std::find_if(work.codes.begin(), work.codes.end(),
                           [&](const Code& c) { return constant_time_equal(c.hash, code_hash); });
    // Nothing in `work` has changed yet, so a plain refusal is enough; once the code is erased,
    // the refusal has to keep the change.
    if (it == work.codes.end()) return Change::refuse(kInvalidGrant);
    // Spent from here on, whatever the outcome.
    const Code code = std::move(*it);
    // The record was moved out first because erasing invalidates `it`, and the checks below still
    // need its fields.
    work.codes.erase(it);
    // The expiry is exclusive: with expires_at 1000 the code passes at 999 and fails at 1000. The
    // key is looked up again because it may have been removed since it approved the code.
    const bool accepted = now < code.expires_at && code.client_id == form.client_id &&
                          code.redirect_uri == *form.redirect_uri && code.resource == server.resource() &&
                          constant_time_equal(challenge, code.challenge) &&
                          server.keys().find_access_key_by_id(code.key_id).has_value();
    if (!accepted) return Change::keep_and_refuse(kInvalidGrant);
    // A client holds one grant at a time after an exchange, so its earlier grants go first. The
    // sweep that follows removes tokens left without a grant, and must run before the new token is
    // added.
    std::erase_if(work.grants, [&](const Grant& g) { return g.client_id == code.client_id; });
    std::erase_if(work.access_tokens, [&](const AccessToken& t) {
      return std::none_of(work.grants.begin(), work.grants.end(), [&](const Grant& g) { return g.id == t.grant_id; });
    });
    // The digest covers the whole token text, tag and grant id included, which is what
    // refresh_tokens hashes when the token comes back.
    work.grants.push_back(Grant{grant_id, code.client_id, code.resource, code.key_id, sha256_hex(refresh)});
    work.access_tokens.push_back(AccessToken{sha256_hex(access), grant_id, now + kAccessTokenLifetime});
    return Change::done();
  });
  return refusal_or_tokens(refused, access, refresh);
}

// Rotates the pair under an existing grant: the grant id stays, while the refresh secret and the
// access token are replaced.
serve::Response refresh_tokens(const OAuthServerState& server, const TokenForm& form) {
  if (!form.refresh_token) return oauth_error_response(400, "invalid_request");
  const std::string access = random_hex_token();
  const std::string secret = random_hex_token();
  const std::string presented_hash = sha256_hex(*form.refresh_token);
  const std::optional<std::string> grant_id = refresh_grant_id(*form.refresh_token);
  if (!grant_id) return oauth_error_response(kInvalidGrant);
  const std::string refresh = refresh_token_text(*grant_id, secret);

  auto refused = server.update([&](OAuthState& work, std::uint64_t now) {
    // The search goes by grant id and not by refresh digest, so that a token already rotated away
    // still leads to its grant and can be recognised below.
    auto it = std::find_if(work.grants.begin(), work.grants.end(), [&](const Grant& g) {
      return constant_time_equal(g.id, *grant_id) && g.client_id == form.client_id && g.resource == server.resource();
    });
    if (it == work.grants.end()) return Change::refuse(kInvalidGrant);
    // Example: R1 was exchanged for R2 and is then presented again. Its id matches but its digest
    // does not, so the grant, R2 and the access tokens under it all end.
    if (!constant_time_equal(it->refresh_hash, presented_hash)) {
      // A superseded token: whoever holds it, the grant ends.
      const std::string id = it->id;
      // The id is copied beforehand because this erase invalidates `it`, and the tokens are
      // dropped by that id.
      work.grants.erase(it);
      drop_tokens_of(work, id);
      return Change::keep_and_refuse(kInvalidGrant);
    }
    // Checked before anything is modified, so a refusal for a missing key leaves the grant as it
    // was.
    if (!server.keys().find_access_key_by_id(it->key_id)) return Change::refuse(kInvalidGrant);
    it->refresh_hash = sha256_hex(refresh);
    // Earlier access tokens end at rotation even if unexpired. `it` stays valid, as only the
    // access token list changes.
    drop_tokens_of(work, it->id);
    work.access_tokens.push_back(AccessToken{sha256_hex(access), it->id, now + kAccessTokenLifetime});
    return Change::done();
  });
  return refusal_or_tokens(refused, access, refresh);
}

}  // namespace

// Encodes the digest bytes themselves, not their hex text, so the result can be compared directly
// with the challenge stored with the code.
std::string pkce_s256_challenge(std::string_view verifier) { return base64url_encode(sha256(verifier)); }

serve::Response oauth_token_response(std::string_view access_token, std::string_view refresh_token) {
  nlohmann::json body;
  body["access_token"] = std::string(access_token);
  body["expires_in"] = kAccessTokenLifetime;
  body["refresh_token"] = std::string(refresh_token);
  body["token_type"] = "Bearer";
  serve::Response response;
  response.headers.set("content-type", std::string(serve::kJsonType));
  response.headers.set("cache-control", "no-store");
  response.headers.set("pragma", "no-cache");
  response.body = core::dump_json(body);
  return response;
}

// The resource is checked ahead of the grant type, so both flows can rely on it being present and
// equal to this server's. Each flow still compares the resource stored in its own record.
serve::Response issue_oauth_tokens(const OAuthServerState& server, const TokenForm& form) {
  if (!form.resource || *form.resource != server.resource()) return oauth_error_response(400, "invalid_target");
  if (form.grant_type == "authorization_code") return exchange_code(server, form);
  if (form.grant_type == "refresh_token") return refresh_tokens(server, form);
  return oauth_error_response(400, "unsupported_grant_type");
}

// Either kind of token ends the whole grant with its access tokens. An unknown token, or one of
// another client, removes nothing and gets the same empty response as a successful revocation.
serve::Response revoke_oauth_token(const OAuthServerState& server, const RevokeForm& form) {
  const std::string hash = sha256_hex(form.token);
  auto refused = server.update([&](OAuthState& work, std::uint64_t) {
    // The grant of a refresh token, else of an access token, of this client.
    auto grant = std::find_if(work.grants.begin(), work.grants.end(), [&](const Grant& g) {
      return g.client_id == form.client_id && constant_time_equal(g.refresh_hash, hash);
    });
    if (grant == work.grants.end()) {
      auto token = std::find_if(work.access_tokens.begin(), work.access_tokens.end(),
                                [&](const AccessToken& t) { return constant_time_equal(t.hash, hash); });
      if (token != work.access_tokens.end())
        grant = std::find_if(work.grants.begin(), work.grants.end(),
                             [&](const Grant& g) { return g.id == token->grant_id; });
      // An access token is found by digest alone, so the owner is checked here; without this a
      // client could end another client's grant.
      if (grant != work.grants.end() && grant->client_id != form.client_id) grant = work.grants.end();
    }
    if (grant != work.grants.end()) {
      // A copy, because erase_if moves elements while it runs and a reference into the vector
      // would change under the comparison.
      const std::string ended = grant->id;
      std::erase_if(work.grants, [&](const Grant& g) { return g.id == ended; });
      drop_tokens_of(work, ended);
    }
    // Written whether or not anything was removed.
    return Change::done();
  });
  if (refused) return oauth_error_response(*refused);
  return serve::Response{};
}

}  // namespace tarnwick::oauth
