// The door of the HTTPS listener, in front of every route and of the
// unmatched-path fallback. Before any handler runs and before the body is
// read it checks, in this order: the Origin of browser requests that a
// session cookie alone would authorise (and of every sign-in and sign-out),
// the caller of the pool data routes, and the OAuth bearer token of POST
// /mcp when the server runs its own authorization server. A request that
// passes goes on unchanged; its handler authorises again on its own.
#pragma once

#include <memory>
#include <optional>

#include "serve/http_model.hpp"
#include "serve/http_router.hpp"
#include "serve/local_guard.hpp"

namespace tarnwick::serve {

// Nothing when the request may pass; otherwise the refusal: 403
// "untrusted browser request origin", or the authorisation error of a pool
// data route with the status of its kind.
std::optional<GuardRefusal> check_remote_request(const Request& request, const HttpState& state);

}  // namespace tarnwick::serve
