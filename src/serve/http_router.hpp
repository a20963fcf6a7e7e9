// The HTTP application of one listener: its shared state, the routes of the
// route table that it serves, and the request layers around them.
//
// A request passes, outermost first: the request-body idle timeout, the body
// size limit, the guard, then request tracing, the state binding and the
// activity recording, and the handler. A path that matches no route passes
// the same layers and is answered 404 after the guard accepted it; a known
// path with another method 405 with Allow. Routes merged in afterwards with
// `add_guarded_route` (the OAuth routes, the serve status) pass the
// timeout, the limit and the guard alone.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "activity/activity.hpp"
#include "browser_sessions/session_store.hpp"
#include "core/error.hpp"
#include "secure_serve/server_identity.hpp"
#include "secure_serve/tls_config.hpp"
#include "serve/blocking_pool.hpp"
#include "serve/http_model.hpp"
#include "serve/listener_config.hpp"
#include "serve/local_guard.hpp"
#include "serve/open_pools.hpp"
#include "serve/oauth_bearer.hpp"
#include "serve/permits.hpp"
#include "serve/rejection.hpp"
#include "serve/router.hpp"

namespace spdlog {
class logger;
}

namespace tarnwick::serve {

class PoolChangePublisher;

// Pool-change streams open at once per listener; one more is refused with Busy.
inline constexpr std::size_t kMostPoolStreams = 512;

// The publisher of the listener's latest pool-change channel; empty until
// the first pool-change stream (pool_change_stream.hpp). And the places of
// the listener's open streams.
struct PoolWatchSlot {
  std::mutex mutex;
  std::shared_ptr<PoolChangePublisher> publisher;
  PermitPool stream_permits{kMostPoolStreams};
};

using browser_sessions::BrowserSessionStore;

// One per router, shared by every request, guard and layer of it.
struct HttpState {
  std::filesystem::path pool_dir;
  // Loaded from the state directory on the HTTPS listener; an empty store
  // that is never saved on the loopback one.
  std::shared_ptr<BrowserSessionStore> browser_sessions;
  // The OAuth authorization server of the HTTPS listener; null when the
  // server has no shared address, and always on the loopback listener.
  std::shared_ptr<const OAuthBearerState> oauth;
  HttpPermits permits;
  std::shared_ptr<PoolWatchSlot> pool_watch;
  std::shared_ptr<activity::ActivityRegistry> activity;
  std::shared_ptr<secure_serve::SecureServerState> secure;
  // Where pool work runs (the runtime's pool for blocking work).
  std::shared_ptr<BlockingPool> blocking;
  std::uint64_t max_tail_timeout_ms = 0;
  bool local = false;
  // The pools kept open across requests, shared by both listeners; none in
  // a state built without a server (every job then opens its pool).
  std::shared_ptr<OpenPools> open_pools = nullptr;
  // Set once the server stops: tails, event streams and MCP waits end then.
  std::optional<ShutdownReceiver> shutdown = std::nullopt;
  // How the server runs (for GET /v0/access/status); null outside a server run.
  std::shared_ptr<const RunningOptions> running = nullptr;
};

// What a handler gets besides the request.
struct RouteContext {
  std::shared_ptr<const HttpState> state;
  std::string_view pattern;
  PathParams params;
  // The request's activity share; null for untracked routes.
  std::shared_ptr<activity::RequestActivity> activity;
};

using RouteHandler = std::function<asio::awaitable<Response>(Request&, RouteContext)>;

// The reply of a decided refusal or error body, as the engine sends it.
Response rejection_response(const Rejection& rejection);
// The JSON error reply of `error` with the status of its kind.
Response error_reply(const core::Error& error);
// 200, application/json, the compact text of `value` and "tarnwick-version: 0".
Response json_response(const nlohmann::json& value);
// The same for JSON text already written.
Response json_text_response(std::string text);

// A guard's answer to a request it refused: the body drained within the
// refusal's limits (the connection is then not reused), then its reply.
asio::awaitable<Response> reject_request(RequestBody body, GuardRefusal refusal);

// GET /healthz: {"ok":true}.
asio::awaitable<Response> handle_healthz(Request& request, RouteContext context);

// Activity recording around `handler` for a matched route (tracked routes
// only; a streamed 2xx body keeps the request's record until it ends).
asio::awaitable<Response> record_activity_middleware(Request& request, RouteContext context,
                                                     const RouteHandler& handler);

class HttpRouter : public std::enable_shared_from_this<HttpRouter> {
 public:
  HttpRouter(std::shared_ptr<const HttpState> state, Router<RouteHandler> routes, std::size_t max_body_bytes);

  const std::shared_ptr<const HttpState>& state() const { return state_; }
  // Adds a route that only the body timeout, the body limit and the guard
  // stand in front of; tracing and activity never see it. Before `service`
  // is called.
  core::Status add_guarded_route(std::string_view method, std::string_view pattern, RouteHandler handler);
  // The whole application; it keeps the router alive. Held in a shared_ptr.
  Service service() const;

 private:
  static asio::awaitable<Response> serve_request(std::shared_ptr<const HttpRouter> self, Request& request);
  static asio::awaitable<Response> dispatch(std::shared_ptr<const HttpRouter> self, Request& request);
  static asio::awaitable<Response> dispatch_guarded(std::shared_ptr<const HttpRouter> self, Request& request);

  std::shared_ptr<const HttpState> state_;
  Router<RouteHandler> routes_;
  Router<RouteHandler> guarded_routes_;
  std::size_t max_body_bytes_;
  // Looked up once: finding a logger by name takes two locks.
  std::shared_ptr<spdlog::logger> log_;
};

struct BuiltRouter {
  std::shared_ptr<HttpRouter> router;
  // Present exactly when the listener names both TLS files.
  std::shared_ptr<const secure_serve::TlsServerConfig> tls;
};

// The application of one listener: its limits checked, logging set up, its
// TLS configuration loaded when it names both files, and the routes that
// have a handler registered.
core::Result<BuiltRouter> build_router(const ListenerConfig& config,
                                 std::shared_ptr<secure_serve::SecureServerState> secure,
                                 std::shared_ptr<activity::ActivityRegistry> activity, bool local,
                                 std::shared_ptr<BlockingPool> blocking);

}  // namespace tarnwick::serve
