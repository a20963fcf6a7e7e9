// What the HTTPS listener asks of its OAuth authorization server: the grant
// behind a bearer token at POST /mcp, the 401 that sends a client without
// one to the server's metadata, and the server's own routes. The server is
// opened through the listener's OAuthOpener (the oauth module supplies it);
// without one, or without a shared address, HttpState::oauth stays null
// and the remote /mcp refuses every request.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "access_store/key_store.hpp"
#include "core/error.hpp"
#include "serve/http_headers.hpp"
#include "serve/rejection.hpp"

namespace tarnwick::serve {

class BlockingPool;
class HttpRouter;

class OAuthBearerState {
 public:
  virtual ~OAuthBearerState() = default;
  // The AccessGrant of the key that approved the token's client; nothing
  // for an unknown or expired token, a foreign resource or a revoked key.
  virtual std::optional<api::AccessGrant> find_bearer_grant(std::string_view token) const = 0;
  // 401 {"error":"invalid_token"} with its WWW-Authenticate challenge.
  virtual Rejection bearer_challenge() const = 0;
  // Registers the authorization server's routes on the HTTPS router; they
  // pass its guard, body limit and body timeout, and no other layer. A
  // checker without routes of its own adds none.
  virtual core::Status add_routes(HttpRouter& router) const;
};

// What opening the authorization server takes from the server.
struct OAuthOpening {
  std::shared_ptr<access_store::AccessKeyStore> keys;
  std::filesystem::path state_dir;
  std::optional<std::string> shared_address;
  std::shared_ptr<BlockingPool> blocking;
};
// Null: OAuth is off (no shared address). An error stops the start.
using OAuthOpener = std::function<core::Result<std::shared_ptr<const OAuthBearerState>>(OAuthOpening)>;

// The guard's and the handler's test of one POST /mcp: the first
// Authorization field as "Bearer <token>" (see bearer_credential) and the
// grant its token leads to.
std::optional<api::AccessGrant> check_oauth_bearer(const OAuthBearerState& oauth, const RequestHeaders& headers);

}  // namespace tarnwick::serve
