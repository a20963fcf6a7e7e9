#include "serve/remote_guard.hpp"

// g++ 12 takes the coroutine frames of some awaitables here for a mismatched
// new/delete pair (the frame's own operator new and delete are used).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string_view>
#include <utility>

#include "serve/authorize.hpp"
#include "serve/error_reply.hpp"
#include "serve/header_checks.hpp"

namespace tarnwick::serve {
using core::Error;
using core::ErrorKind;

namespace {

constexpr std::string_view kSessionPath = "/v0/browser/session";

bool is_pool_data_path(std::string_view path) {
  return path == "/v0/pools" || path.starts_with("/v0/pools/") || path == "/v0/ui/pools" ||
         path.starts_with("/v0/ui/pools/");
}

// Sign-in and sign-out always come from a page; any other request that
// changes something and would be authorised by the cookie alone must come
// from this server's own origin, or another site could make a signed-in
// browser send it.
bool needs_browser_origin(const Request& request, std::string_view path) {
  const std::string_view method = request.method;
  if (path == kSessionPath && method != "GET") return true;
  return method != "GET" && method != "HEAD" && parse_session_cookie(request.headers) &&
         !request.headers.find("authorization");
}

}  // namespace

namespace {

// Whether the request may bring a credential that its handler checks: a
// key or session in its fields (the access check, the session routes), or
// a key in its body (the browser sign-in, the approval of an OAuth client).
bool carries_credential(const Request& request, std::string_view path) {
  if (request.method == "POST" && (path == kSessionPath || path == "/oauth/approve")) return true;
  return request.headers.find("authorization") || parse_session_cookie(request.headers);
}

std::optional<GuardRefusal> judge_remote_request(const Request& request, const HttpState& state, bool& passed) {
  const std::string_view path = request.path.empty() ? std::string_view("/") : std::string_view(request.path);

  if (needs_browser_origin(request, path)) {
    std::optional<std::string_view> authority;
    if (request.authority) authority = *request.authority;
    if (!origin_matches_host(request.headers, authority, "https")) {
      Error error = Error(ErrorKind::Permission).with_message("untrusted browser request origin");
      Rejection reply = error_response(error, 403);
      return GuardRefusal{std::move(error), std::move(reply)};
    }
  }

  if (is_pool_data_path(path)) {
    // The grant is not handed on: the handler authorises again.
    auto authorized = authorize_request(request.headers, state);
    if (!authorized) {
      Rejection reply = error_response_for_kind(authorized.error());
      return GuardRefusal{std::move(authorized.error()), std::move(reply)};
    }
    passed = true;
  }

  // Without an authorization server POST /mcp passes here and its handler
  // refuses it; with one, a caller without a valid token is turned away
  // before its body is read.
  if (path == "/mcp" && request.method == "POST" && state.oauth) {
    if (!check_oauth_bearer(*state.oauth, request.headers)) {
      return GuardRefusal{Error(ErrorKind::Permission).with_message("invalid OAuth bearer token"),
                          state.oauth->bearer_challenge()};
    }
    passed = true;
  }
  return std::nullopt;
}

}  // namespace

std::optional<GuardRefusal> check_remote_request(const Request& request, const HttpState& state) {
  bool passed = false;
  auto refusal = judge_remote_request(request, state, passed);
  // What the connection has shown: a user from its first accepted
  // credential on; keyless for good when a request brought none, or one
  // that was refused here. A credential left to its handler is judged there.
  if (passed) {
    accepted_credential(request.connection);
  } else if (request.connection.standing && (refusal || !carries_credential(request, request.path))) {
    request.connection.standing->judged_keyless();
  }
  return refusal;
}

}  // namespace tarnwick::serve
