/*
 * Signs a browser in with an access key, tells it whether it is signed in, and signs it out. The
 * handlers share the session store in the route context's state: login turns a verified key into a
 * token sent as a cookie, and the other two read that cookie back from the request. Store failures
 * become error replies, while a missing store or a rejected credential gets a permission refusal.
 */
#include "serve/browser_session_routes.hpp"

// g++ 12 takes the coroutine frames of some awaitables here for a mismatched
// new/delete pair (the frame's own operator new and delete are used).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "serve/error_reply.hpp"
#include "serve/header_checks.hpp"
#include "serve/http_layers.hpp"
#include "serve/json_body.hpp"
#include "serve/request_records.hpp"

namespace tarnwick::serve {
using core::Error;
using core::ErrorKind;

namespace {

Response permission_refusal(std::string_view message) {
  return error_reply(Error(ErrorKind::Permission).with_message(message));
}

// Replies that carry session state are never kept by a cache.
Response uncached(nlohmann::json value) {
  Response response = json_response(value);
  response.headers.set("cache-control", "no-store");
  return response;
}

}  // namespace

asio::awaitable<Response> handle_browser_login(Request& request, RouteContext context) {
  auto login = co_await read_json_body<BrowserLoginRequest>(request);
  if (!login) co_return std::move(login.error());
  const HttpState& state = *context.state;
  if (state.local) co_return permission_refusal("browser key login is available on the HTTPS listener");
  // An unset secure state counts the same as having no key store.
  access_store::AccessKeyStore* keys = state.secure ? state.secure->access_keys.get() : nullptr;
  if (keys == nullptr || !state.browser_sessions || !state.browser_sessions->has_access_store())
    co_return permission_refusal("secure access is unavailable");

  std::optional<access_store::AuthenticatedKey> key = keys->authenticate_access_key(login->access_key);
  if (!key) co_return permission_refusal("invalid access key");
  // Reported as soon as the key has passed, so this has happened even when creating the session
  // fails just below.
  accepted_credential(request.connection);
  auto token = state.browser_sessions->create_browser_session(key->id);
  if (!token) co_return error_reply(token.error());

  Response response = uncached({{"authenticated", true}});
  response.headers.set("set-cookie", browser_sessions::sign_in_cookie(*token));
  co_return response;
}

asio::awaitable<Response> handle_browser_session(Request& request, RouteContext context) {
  const HttpState& state = *context.state;
  if (state.local) co_return json_response({{"authenticated", true}, {"local", true}});
  // Only the cookie counts here; a bearer key is no browser session.
  const std::optional<std::string_view> token = parse_session_cookie(request.headers);
  // A missing cookie, an absent session store and a token that does not resolve all fall through
  // to the same refusal.
  if (token && state.browser_sessions && state.browser_sessions->resolve_browser_session(*token)) {
    accepted_credential(request.connection);
    co_return uncached({{"authenticated", true}, {"local", false}});
  }
  co_return permission_refusal("browser session ended");
}

asio::awaitable<Response> handle_browser_logout(Request& request, RouteContext context) {
  const HttpState& state = *context.state;
  const std::optional<std::string_view> token = parse_session_cookie(request.headers);
  if (token && state.browser_sessions) {
    // On a store error the reply carries no clearing cookie, so the browser still holds its token
    // for another attempt.
    if (auto deleted = state.browser_sessions->delete_browser_session(*token); !deleted)
      co_return error_reply(deleted.error());
  }
  // Reached without a cookie too, so signing out twice gives the same reply.
  Response response = uncached({{"authenticated", false}});
  response.headers.set("set-cookie", std::string(browser_sessions::kSignOutCookie));
  co_return response;
}

}  // namespace tarnwick::serve
