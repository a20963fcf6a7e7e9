// The endpoints of the OAuth authorization server: discovery metadata,
// dynamic client registration, the authorization request with its approval
// page, the owner's approval, the token endpoint and revocation. They are
// served on the HTTPS listener only and log nothing of a request (no
// header, body, code, token or redirect).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "oauth/oauth_server.hpp"
#include "serve/http_model.hpp"
#include "serve/http_router.hpp"

namespace tarnwick::oauth {

// The bodies the endpoints read; absent and empty are different.
struct ApproveForm {
  std::string request;
  std::optional<std::string> access_key;
  std::optional<std::string> decision;
};

struct TokenForm {
  std::string grant_type;
  std::string client_id;
  std::optional<std::string> code;
  std::optional<std::string> redirect_uri;
  std::optional<std::string> code_verifier;
  std::optional<std::string> refresh_token;
  std::optional<std::string> resource;
};

struct RevokeForm {
  std::string token;
  std::string client_id;
};

struct RegisterRequest {
  std::vector<std::string> redirect_uris;
  std::optional<std::string> client_name;
  std::optional<std::string> token_endpoint_auth_method;
};

// At most 2048 bytes, an absolute URL without user name, password or
// fragment: https with a host, or http to localhost, 127.0.0.0/8 or [::1].
bool is_allowed_redirect_uri(std::string_view uri);
// "&", "<", ">", '"' and "'" as entities.
std::string escape_html(std::string_view text);
// The approval page of one pending request.
std::string approval_page(const PendingAuthorization& pending, std::string_view request_id);

// The URL-safe unpadded base64 of SHA-256 of the verifier.
std::string pkce_s256_challenge(std::string_view verifier);

// The token endpoint's decision on one request (code exchange or refresh).
// It writes oauth.json: call it from the blocking pool only.
serve::Response issue_oauth_tokens(const OAuthServerState& server, const TokenForm& form);
// 200 with the two tokens, "no-store" and "no-cache".
serve::Response oauth_token_response(std::string_view access_token, std::string_view refresh_token);
// Removes the grant a refresh or access token of that client belongs to;
// 200 whether or not anything matched. Blocking, as above.
serve::Response revoke_oauth_token(const OAuthServerState& server, const RevokeForm& form);

struct OAuthRoute {
  std::string_view method;
  std::string_view pattern;
  serve::RouteHandler handler;
};
// The eight routes in their order, each with `server` as its state.
std::vector<OAuthRoute> oauth_routes(std::shared_ptr<const OAuthServerState> server);
// The same, registered where only the guard, the body limit and the body
// timeout stand in front of them.
core::Status add_oauth_routes(serve::HttpRouter& router, std::shared_ptr<const OAuthServerState> server);

}  // namespace tarnwick::oauth
