// The route table of both listeners, in registration order. The engine
// turns each route into its handler; the table itself names no handler.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "serve/router.hpp"

namespace tarnwick::serve {

enum class RouteId : std::uint8_t {
  IndexPage,        // GET /
  Healthz,          // GET /healthz
  AccessInvite,     // POST /v0/access/invite
  AccessKeys,       // GET /v0/access/keys
  AccessRevoke,     // POST /v0/access/revoke
  AccessCheck,      // GET /v0/access/check
  AccessStatus,     // GET /v0/access/status
  BrowserSession,   // GET /v0/browser/session
  BrowserLogin,     // POST /v0/browser/session
  BrowserLogout,    // DELETE /v0/browser/session
  McpPost,          // POST /mcp
  McpGet,           // GET /mcp
  UiIndexPage,      // GET /ui
  UiMapPage,        // GET /ui/map
  UiFontAsset,      // GET /ui/assets/inconsolata.woff2
  UiScriptAsset,    // GET /ui/assets/common.js
  UiPoolPage,       // GET /ui/pools/:pool
  AccessPage,       // GET /access
  CreatePool,       // POST /v0/pools
  ListPools,        // GET /v0/pools
  OpenPool,         // POST /v0/pools/open
  PoolInfo,         // GET /v0/pools/:pool/info
  DeletePool,       // DELETE /v0/pools/:pool
  Append,           // POST /v0/pools/:pool/append
  AppendLite3,      // POST /v0/pools/:pool/append_lite3
  GetMessage,       // GET /v0/pools/:pool/messages/:seq
  GetMessageLite3,  // GET /v0/pools/:pool/messages/:seq/lite3
  Tail,             // GET /v0/pools/:pool/tail
  TailLite3,        // GET /v0/pools/:pool/tail_lite3
  UiPools,          // GET /v0/ui/pools
  UiPoolsStream,    // GET /v0/ui/pools/stream
  UiPoolInfo,       // GET /v0/ui/pools/:pool/info (the PoolInfo handler)
  UiPoolEvents,     // GET /v0/ui/pools/:pool/events
  UiActivity,       // GET /v0/ui/activity
  ServeStatus,      // GET /v0/serve/status, local listener only
};

struct RouteSpec {
  RouteId id;
  std::string_view method;
  std::string_view pattern;
};

// Every route that both routers register, in order.
inline constexpr std::array<RouteSpec, 34> kServerRoutes = {{
    {RouteId::IndexPage, "GET", "/"},
    {RouteId::Healthz, "GET", "/healthz"},
    {RouteId::AccessInvite, "POST", "/v0/access/invite"},
    {RouteId::AccessKeys, "GET", "/v0/access/keys"},
    {RouteId::AccessRevoke, "POST", "/v0/access/revoke"},
    {RouteId::AccessCheck, "GET", "/v0/access/check"},
    {RouteId::AccessStatus, "GET", "/v0/access/status"},
    {RouteId::BrowserSession, "GET", "/v0/browser/session"},
    {RouteId::BrowserLogin, "POST", "/v0/browser/session"},
    {RouteId::BrowserLogout, "DELETE", "/v0/browser/session"},
    {RouteId::McpPost, "POST", "/mcp"},
    {RouteId::McpGet, "GET", "/mcp"},
    {RouteId::UiIndexPage, "GET", "/ui"},
    {RouteId::UiMapPage, "GET", "/ui/map"},
    {RouteId::UiFontAsset, "GET", "/ui/assets/inconsolata.woff2"},
    {RouteId::UiScriptAsset, "GET", "/ui/assets/common.js"},
    {RouteId::UiPoolPage, "GET", "/ui/pools/:pool"},
    {RouteId::AccessPage, "GET", "/access"},
    {RouteId::CreatePool, "POST", "/v0/pools"},
    {RouteId::ListPools, "GET", "/v0/pools"},
    {RouteId::OpenPool, "POST", "/v0/pools/open"},
    {RouteId::PoolInfo, "GET", "/v0/pools/:pool/info"},
    {RouteId::DeletePool, "DELETE", "/v0/pools/:pool"},
    {RouteId::Append, "POST", "/v0/pools/:pool/append"},
    {RouteId::AppendLite3, "POST", "/v0/pools/:pool/append_lite3"},
    {RouteId::GetMessage, "GET", "/v0/pools/:pool/messages/:seq"},
    {RouteId::GetMessageLite3, "GET", "/v0/pools/:pool/messages/:seq/lite3"},
    {RouteId::Tail, "GET", "/v0/pools/:pool/tail"},
    {RouteId::TailLite3, "GET", "/v0/pools/:pool/tail_lite3"},
    {RouteId::UiPools, "GET", "/v0/ui/pools"},
    {RouteId::UiPoolsStream, "GET", "/v0/ui/pools/stream"},
    {RouteId::UiPoolInfo, "GET", "/v0/ui/pools/:pool/info"},
    {RouteId::UiPoolEvents, "GET", "/v0/ui/pools/:pool/events"},
    {RouteId::UiActivity, "GET", "/v0/ui/activity"},
}};

// Added by the run loop to the local router alone, behind the local guard only.
inline constexpr RouteSpec kServeStatusRoute{RouteId::ServeStatus, "GET", "/v0/serve/status"};

// Registers `routes` on `router` with the handler `handler_for(id)` gives.
template <typename Handler, typename Routes, typename HandlerFor>
core::Status add_routes(Router<Handler>& router, const Routes& routes, HandlerFor&& handler_for) {
  for (const RouteSpec& r : routes) {
    if (auto s = router.add(r.method, r.pattern, handler_for(r.id)); !s) return s;
  }
  return {};
}

// The table with the route ids as handlers.
core::Result<Router<RouteId>> server_route_ids();

}  // namespace tarnwick::serve
