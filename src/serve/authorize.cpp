/*
 * Decides whether a request may go on, and with which grant. The result has three cases that
 * callers must keep apart: an error refuses, an empty optional admits without a grant (the local
 * listener), and a filled one carries the caller's grant. authorize_request picks the credential
 * to judge, a session cookie or a bearer key, and leaves the bearer case to
 * check_bearer_access_key.
 */
#include "serve/authorize.hpp"

#include "core/pool_name.hpp"
#include "serve/header_checks.hpp"
#include "serve/http_router.hpp"

namespace tarnwick::serve {
using core::Error;
using core::ErrorKind;
using core::PoolNameChecks;
using core::Result;
using core::pool_name_error;
using core::pool_name_fault;

namespace {

Error authorize_permission(std::string_view message) { return Error(ErrorKind::Permission).with_message(std::string(message)); }

}  // namespace

Result<std::optional<api::AccessGrant>> check_bearer_access_key(const RequestHeaders& headers,
                                                                         access_store::AccessKeyStore* keys,
                                                                         bool local) {
  // Must precede the null test: a local caller may pass no store at all.
  if (local) return std::optional<api::AccessGrant>{};
  if (keys == nullptr) return std::unexpected(authorize_permission("secure access is unavailable"));
  const std::optional<std::string_view> value = headers.find("authorization");
  if (!value) return std::unexpected(authorize_permission("missing access key"));
  const std::optional<std::string_view> secret = bearer_credential(*value);
  // A malformed field and an unknown secret give the same message, so the reply does not show
  // which it was.
  if (!secret) return std::unexpected(authorize_permission("invalid access key"));
  std::optional<api::AccessGrant> grant = keys->authenticate_access_secret(*secret);
  if (!grant) return std::unexpected(authorize_permission("invalid access key"));
  return grant;
}

Result<std::optional<api::AccessGrant>> authorize_request(const RequestHeaders& headers,
                                                                   const HttpState& state) {
  if (state.local) return std::optional<api::AccessGrant>{};
  // With both a cookie and an Authorization field, the key alone counts, and a bad key is not
  // rescued by a good cookie.
  if (auto token = parse_session_cookie(headers); token && !headers.find("authorization")) {
    std::optional<api::AccessGrant> grant;
    if (state.browser_sessions) grant = state.browser_sessions->resolve_browser_session(*token);
    // Also reached when there is no session table; a failed cookie never falls through to the
    // bearer check.
    if (!grant) return std::unexpected(authorize_permission("browser session ended"));
    return grant;
  }
  access_store::AccessKeyStore* keys = state.secure ? state.secure->access_keys.get() : nullptr;
  // `false` is certain here, as the local case returned at the top.
  return check_bearer_access_key(headers, keys, false);
}

Result<std::string> check_pool_name(std::string_view name) {
  // Only the slash here: the pool client applies the whole rule when the
  // pool is opened, with the same messages.
  if (auto fault = pool_name_fault(name, PoolNameChecks::Slash)) return std::unexpected(pool_name_error(*fault));
  return std::string(name);
}

}  // namespace tarnwick::serve
