// The browser UI's pages and assets, served from the compiled-in bytes on
// both listeners; none needs a key, since a page shows nothing until its
// own (authorised) data requests succeed. The access page exists on the
// loopback listener alone.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "serve/http_model.hpp"
#include "serve/http_router.hpp"

namespace tarnwick::serve {

// The policy of every HTML page: its own inline and same-origin script,
// inline styles, the same-origin font, fetches to its own origin only.
inline constexpr std::string_view kPageSecurityPolicy =
    "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'; font-src 'self'; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// 200 with the page and the six page headers, in their order.
Response html_response(std::string_view page);

// GET / and GET /ui: the pools page.
asio::awaitable<Response> serve_index_page(Request& request, RouteContext context);
// GET /ui/map: the map page.
asio::awaitable<Response> serve_map_page(Request& request, RouteContext context);
// GET /ui/pools/:pool: the pool page, the same for every name; the page
// reads its pool from its own address. A segment that does not decode to
// UTF-8 gets the framework's plain-text 400.
asio::awaitable<Response> serve_pool_page(Request& request, RouteContext context);
// GET /access: the access page on the loopback listener; elsewhere 404 with
// an empty body.
asio::awaitable<Response> serve_access_page(Request& request, RouteContext context);
// GET /ui/assets/common.js
asio::awaitable<Response> serve_script_asset(Request& request, RouteContext context);
// GET /ui/assets/inconsolata.woff2, which a browser may keep for a day.
asio::awaitable<Response> serve_font_asset(Request& request, RouteContext context);

}  // namespace tarnwick::serve
