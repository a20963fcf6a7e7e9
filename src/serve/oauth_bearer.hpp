// What the HTTPS listener asks of its OAuth authorization server at POST
// /mcp: the grant behind a bearer token, and the 401 that sends a client
// without one to the server's metadata. The server opens no OAuth state
// yet, so HttpState::oauth stays null and the remote /mcp refuses every
// request; the authorization server supplies this interface once it exists.
#pragma once

#include <optional>
#include <string_view>

#include "access_store/key_store.hpp"
#include "serve/http_headers.hpp"
#include "serve/rejection.hpp"

namespace tarnwick::serve {

class OAuthBearerState {
 public:
  virtual ~OAuthBearerState() = default;
  // The AccessGrant of the key that approved the token's client; nothing
  // for an unknown or expired token, a foreign resource or a revoked key.
  virtual std::optional<access_store::AccessGrant> find_bearer_grant(std::string_view token) const = 0;
  // 401 {"error":"invalid_token"} with its WWW-Authenticate challenge.
  virtual Rejection bearer_challenge() const = 0;
};

// The guard's and the handler's test of one POST /mcp: the first
// Authorization field as "Bearer <token>" (see bearer_credential) and the
// grant its token leads to.
std::optional<access_store::AccessGrant> check_oauth_bearer(const OAuthBearerState& oauth, const HttpHeaders& headers);

}  // namespace tarnwick::serve
