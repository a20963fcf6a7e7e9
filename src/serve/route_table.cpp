/*
 * Builds a router whose handlers are the route ids themselves, failing with the first refused
 * route's error.
 */
#include "serve/route_table.hpp"

namespace tarnwick::serve {
using core::Result;

Result<Router<RouteId>> server_route_ids() {
  Router<RouteId> router;
  if (auto s = add_routes(router, kServerRoutes, [](RouteId id) { return id; }); !s) return std::unexpected(s.error());
  return router;
}

}  // namespace tarnwick::serve
