// The shared state of a router as the routing tests need it: no pool
// directory, no runtime, one permit.
#pragma once

#include <memory>
#include <utility>

#include "secure_serve/server_identity.hpp"
#include "serve/http_router.hpp"

namespace tarnwick::serve {

inline HttpState state_of(bool local, std::shared_ptr<secure_serve::SecureServerState> secure,
                          std::shared_ptr<BrowserSessionStore> sessions = nullptr) {
  return HttpState{.pool_dir = {},
                   .browser_sessions = std::move(sessions),
                   .oauth = nullptr,
                   .permits = HttpPermits::for_concurrency(1),
                   .pool_watch = nullptr,
                   .activity = nullptr,
                   .secure = std::move(secure),
                   .blocking = nullptr,
                   .max_tail_timeout_ms = 0,
                   .local = local};
}

}  // namespace tarnwick::serve
