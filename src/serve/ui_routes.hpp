// The browser pages' data routes that answer one document: the pool
// snapshot (GET /v0/ui/pools) and the request activity of the loopback
// listener (GET /v0/ui/activity). Both run as storage jobs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "serve/http_model.hpp"
#include "serve/http_router.hpp"

namespace tarnwick::serve {

// {"pools":[...]} with every pool opened and walked afresh.
asio::awaitable<Response> handle_ui_pools(Request& request, RouteContext context);
// The activity snapshot; 403 off the loopback listener, whatever the
// request carries.
asio::awaitable<Response> handle_ui_activity(Request& request, RouteContext context);

}  // namespace tarnwick::serve
