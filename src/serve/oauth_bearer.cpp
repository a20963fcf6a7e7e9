/*
 * Looks up the grant behind a request's Authorization header; a missing field, a value without a
 * bearer credential and an unaccepted token all give the same empty result.
 */
#include "serve/oauth_bearer.hpp"

#include "serve/header_checks.hpp"

namespace tarnwick::serve {
using core::Status;

Status OAuthBearerState::add_routes(HttpRouter&) const { return {}; }

std::optional<api::AccessGrant> check_oauth_bearer(const OAuthBearerState& oauth, const RequestHeaders& headers) {
  const std::optional<std::string_view> value = headers.find("authorization");
  if (!value) return std::nullopt;
  const std::optional<std::string_view> token = bearer_credential(*value);
  if (!token) return std::nullopt;
  return oauth.find_bearer_grant(*token);
}

}  // namespace tarnwick::serve
