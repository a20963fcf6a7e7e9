// POST, GET and DELETE /v0/browser/session: a browser signs in with an
// access key on the HTTPS listener and gets the session cookie, asks
// whether it is signed in, and signs out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "serve/http_router.hpp"

namespace tarnwick::serve {

// Body {"access_key": text}. 200 {"authenticated":true} with the session
// cookie; 401 on the loopback listener, without a key store or for a key
// that does not authenticate; the store's error otherwise.
asio::awaitable<Response> handle_browser_login(Request& request, RouteContext context);

// 200 {"authenticated":true,"local":...} on the loopback listener or for a
// live session cookie; 401 "browser session ended" for anything else.
asio::awaitable<Response> handle_browser_session(Request& request, RouteContext context);

// Ends the cookie's session if there is one; 200 {"authenticated":false}
// with the clearing cookie, or the store's error.
asio::awaitable<Response> handle_browser_logout(Request& request, RouteContext context);

}  // namespace tarnwick::serve
