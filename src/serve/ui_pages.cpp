#include "serve/ui_pages.hpp"

// g++ 12 takes the coroutine frames of some awaitables here for a mismatched
// new/delete pair (the frame's own operator new and delete are used).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <utility>

#include "serve/error_reply.hpp"
#include "serve/pool_routes.hpp"
#include "serve/web_assets.hpp"

namespace tarnwick::serve {

namespace {

Response asset_response(std::string_view bytes, std::string_view content_type, std::string_view cache_control) {
  Response response;
  response.headers.set("content-type", std::string(content_type));
  response.headers.set("x-content-type-options", "nosniff");
  response.headers.set("cache-control", std::string(cache_control));
  response.body = std::string(bytes);
  return response;
}

}  // namespace

Response html_response(std::string_view page) {
  Response response;
  response.headers.set("content-type", "text/html; charset=utf-8");
  response.headers.set(kVersionHeader, std::string(kVersionValue));
  response.headers.set("cache-control", "no-store");
  response.headers.set("referrer-policy", "no-referrer");
  response.headers.set("content-security-policy", std::string(kPageSecurityPolicy));
  response.headers.set("x-content-type-options", "nosniff");
  response.body = std::string(page);
  return response;
}

asio::awaitable<Response> serve_index_page(Request&, RouteContext) { co_return html_response(web_assets::index_html); }

asio::awaitable<Response> serve_map_page(Request&, RouteContext) { co_return html_response(web_assets::map_html); }

asio::awaitable<Response> serve_pool_page(Request&, RouteContext context) {
  // The name is the page's to read, but a segment that is not UTF-8 text is
  // refused here as on every other route that takes a pool.
  if (auto name = path_text(context.params, "pool"); !name) co_return std::move(name.error());
  co_return html_response(web_assets::pool_html);
}

asio::awaitable<Response> serve_access_page(Request&, RouteContext context) {
  if (!context.state->local) {
    Response hidden;
    hidden.status = 404;
    co_return hidden;
  }
  co_return html_response(web_assets::access_html);
}

asio::awaitable<Response> serve_script_asset(Request&, RouteContext) {
  co_return asset_response(web_assets::common_js, "text/javascript; charset=utf-8", "no-store");
}

asio::awaitable<Response> serve_font_asset(Request&, RouteContext) {
  co_return asset_response(web_assets::inconsolata_woff2, "font/woff2", "public, max-age=86400");
}

}  // namespace tarnwick::serve
