/*
 * Builds one listener's HTTP application and carries its requests from the guard to a handler and
 * back. build_router checks the configuration, loads TLS, sessions and the OAuth server, gathers
 * them in a shared HttpState and fills the route table through handler_for. At run time
 * serve_request limits the body and runs the local or remote guard, then passes the request to
 * dispatch_guarded or to dispatch, which adds tracing and activity recording. Both coroutines own
 * a pointer to the router, so its state, tables and logger last until the response is made.
 */
#include "serve/http_router.hpp"
#include "core/json_dump.hpp"

// g++ 12 takes the coroutine frames of some awaitables here for a mismatched
// new/delete pair (the frame's own operator new and delete are used).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spdlog/logger.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api/socket_address.hpp"
#include "core/utf8.hpp"
#include "serve/access_routes.hpp"
#include "serve/browser_session_routes.hpp"
#include "serve/error_reply.hpp"
#include "serve/http_layers.hpp"
#include "serve/local_guard.hpp"
#include "serve/mcp_routes.hpp"
#include "serve/pool_change_stream.hpp"
#include "serve/pool_routes.hpp"
#include "serve/remote_guard.hpp"
#include "serve/route_table.hpp"
#include "serve/startup.hpp"
#include "serve/tail_routes.hpp"
#include "serve/ui_pages.hpp"
#include "serve/ui_routes.hpp"

namespace tarnwick::serve {
using core::Error;
using core::Result;
using core::Status;
using core::is_valid_utf8;

namespace {

using Clock = std::chrono::steady_clock;

std::string_view version_text(HttpVersion version) {
  switch (version) {
    case HttpVersion::Http10:
      return "HTTP/1.0";
    case HttpVersion::Http11:
      return "HTTP/1.1";
    case HttpVersion::Http2:
      return "HTTP/2.0";
  }
  // Reached only for a value outside the three enumerators. The switch has no default, so a
  // compiler can warn when a new enumerator lacks a case.
  return "HTTP/1.1";
}

// Keeps a tracked request's record while its streamed body still has data
// to deliver; the share goes with the last piece, a failure or the drop.
class ActivityBodyStream : public BodyStream {
 public:
  ActivityBodyStream(std::unique_ptr<BodyStream> inner, std::shared_ptr<activity::RequestActivity> share)
      : inner_(std::move(inner)), share_(std::move(share)) {}
  std::optional<StreamPiece> poll(const std::shared_ptr<Waker>& waker) override {
    auto piece = inner_->poll(waker);
    // An empty result or a Data piece leaves the share held. The first piece of another kind
    // releases it, before the caller sees that piece.
    if (piece && piece->kind != StreamPiece::Kind::Data) share_.reset();
    return piece;
  }

 private:
  std::unique_ptr<BodyStream> inner_;
  std::shared_ptr<activity::RequestActivity> share_;
};

// Request tracing: never a header, cookie, body or query string.
void trace_request(spdlog::logger& log, const Request& request) {
  log.debug("request method={} uri={} version={}", request.method, request.path, version_text(request.version));
}

// dispatch calls this once the handler has returned its response, so the latency leaves out the
// time a streamed body takes to deliver. The cast truncates: 1.9 ms is logged as 1.
void trace_response(spdlog::logger& log, std::string_view method, std::string_view path, unsigned status,
                    Clock::time_point started) {
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (status >= 500) {
    log.error("response failed method={} uri={} status={} latency_ms={}", method, path, status, latency);
  } else {
    log.debug("response method={} uri={} status={} latency_ms={}", method, path, status, latency);
  }
}

// One parameter that is not valid UTF-8 makes the whole set fail; a route without parameters
// passes.
bool params_decode(const PathParams& params) {
  for (const PathParam& p : params.items)
    if (!is_valid_utf8(p.value)) return false;
  return true;
}

// The handler of each route served; every other row of the table stays
// unregistered and so answers 404.
RouteHandler handler_for(RouteId id) {
  switch (id) {
    case RouteId::Healthz:
      return handle_healthz;
    case RouteId::ListPools:
      return handle_list_pools;
    case RouteId::CreatePool:
      return handle_create_pool;
    case RouteId::OpenPool:
      return handle_open_pool;
    case RouteId::DeletePool:
      return handle_delete_pool;
    // Both ids share one handler, which can still tell the routes apart by the pattern in its
    // context.
    case RouteId::PoolInfo:
    case RouteId::UiPoolInfo:
      return handle_pool_info;
    case RouteId::Append:
      return handle_append;
    case RouteId::AppendLite3:
      return handle_append_lite3;
    case RouteId::GetMessage:
      return handle_get_message;
    case RouteId::GetMessageLite3:
      return handle_get_message_lite3;
    case RouteId::BrowserSession:
      return handle_browser_session;
    case RouteId::BrowserLogin:
      return handle_browser_login;
    case RouteId::BrowserLogout:
      return handle_browser_logout;
    case RouteId::Tail:
      return handle_tail;
    case RouteId::TailLite3:
      return handle_tail_lite3;
    case RouteId::McpPost:
      return handle_mcp_post;
    case RouteId::McpGet:
      return handle_mcp_get;
    case RouteId::AccessStatus:
      return handle_access_status;
    case RouteId::AccessCheck:
      return handle_access_check;
    case RouteId::AccessInvite:
      return handle_access_invite;
    case RouteId::AccessKeys:
      return handle_access_keys;
    case RouteId::AccessRevoke:
      return handle_access_revoke;
    case RouteId::IndexPage:
    case RouteId::UiIndexPage:
      return serve_index_page;
    case RouteId::UiMapPage:
      return serve_map_page;
    case RouteId::UiPoolPage:
      return serve_pool_page;
    case RouteId::AccessPage:
      return serve_access_page;
    case RouteId::UiScriptAsset:
      return serve_script_asset;
    case RouteId::UiFontAsset:
      return serve_font_asset;
    case RouteId::UiPools:
      return handle_ui_pools;
    case RouteId::UiPoolsStream:
      return handle_ui_pools_stream;
    case RouteId::UiPoolEvents:
      return handle_ui_pool_events;
    case RouteId::UiActivity:
      return handle_ui_activity;
    // A null pointer becomes an empty RouteHandler, which build_router tests for and skips.
    // Because of this default, a new RouteId without a case still compiles and its route is left
    // out.
    default:
      return nullptr;
  }
}

}  // namespace

Response rejection_response(const Rejection& rejection) {
  Response response;
  response.status = rejection.status;
  // An empty content type means the reply carries no such header, unless the rejection's own
  // fields, applied next, include one.
  if (!rejection.content_type.empty()) response.headers.set("content-type", rejection.content_type);
  for (const HttpHeader& h : rejection.headers.fields()) response.headers.set(h.name, h.value);
  response.body = rejection.body;
  return response;
}

Response error_reply(const Error& error) { return rejection_response(error_response_for_kind(error)); }

// The status is not set here, so the reply keeps the one a new Response starts with. The text is
// taken by value and moved into the body, which spares a copy when the caller passes a temporary.
Response json_text_response(std::string text) {
  // A fresh list: added once each, in the room for both.
  Response response;
  response.headers.reserve(2);
  response.headers.add("content-type", std::string(kJsonType));
  response.headers.add(std::string(kVersionHeader), std::string(kVersionValue));
  response.body = std::move(text);
  return response;
}

Response json_response(const nlohmann::json& value) {
  // Bytes that are not UTF-8 (a listed file name) become U+FFFD.
  return json_text_response(core::dump_json(value, core::JsonDumpErrors::Replace));
}

// Body and refusal are taken by value so that the coroutine frame owns them: serve_request is a
// plain function, and its local refusal is gone before this coroutine finishes.
asio::awaitable<Response> reject_request(RequestBody body, GuardRefusal refusal) {
  co_await drain_request_body(std::move(body), DrainLimits{refusal.drain.max_bytes, refusal.drain.max_time});
  co_return rejection_response(refusal.reply);
}

asio::awaitable<Response> handle_healthz(Request&, RouteContext) {
  // Always the same text: made once.
  static const std::string healthy = core::dump_json(nlohmann::json{{"ok", true}});
  // The shared text is copied for each reply, since json_text_response consumes its argument.
  co_return json_text_response(healthy);
}

namespace {
asio::awaitable<Response> record_tracked_activity(Request& request, RouteContext context, const RouteHandler& handler);
}  // namespace

asio::awaitable<Response> record_activity_middleware(Request& request, RouteContext context,
                                                     const RouteHandler& handler) {
  // An untracked route keeps no record: nothing of the request is gathered,
  // and no coroutine of this layer's own runs.
  if (!activity::is_tracked_route(context.pattern)) return handler(request, std::move(context));
  // The handler is passed on by reference, so it must outlive the returned coroutine. dispatch
  // sees to that by awaiting the result while its own frame still holds the router and the match.
  return record_tracked_activity(request, std::move(context), handler);
}

namespace {
asio::awaitable<Response> record_tracked_activity(Request& request, RouteContext context, const RouteHandler& handler) {
  std::optional<std::string> peer_ip = api::address_text(request.connection.peer.address());
  const activity::RequestFacts facts{
      .method = request.method,
      .route_template = context.pattern,
      .has_origin = request.headers.find("origin").has_value(),
      .first_cookie = request.headers.find("cookie"),
      .first_user_agent = request.headers.find("user-agent"),
      .peer_ip = std::move(peer_ip),
  };
  auto share = activity::begin_request_activity(context.state->activity, facts);
  // Without a share the request is still served, and context.activity stays null, so a handler has
  // to expect null on a tracked route too.
  if (!share) {
    Response response = co_await handler(request, std::move(context));
    co_return response;
  }
  // For /mcp nothing is recorded at this point, but the handler still gets the share through its
  // context.
  if (context.pattern != "/mcp") {
    activity::record_route_activity(*share, request.method, context.pattern, context.params.find("pool"),
                                    params_decode(context.params));
  }
  // Copied rather than moved, because the share is needed again for a streamed body. This has to
  // happen before the context is moved into the handler.
  context.activity = share;
  Response response = co_await handler(request, std::move(context));
  // Only a streamed 2xx body prolongs the share. For a streamed 404 or a 200 with a plain body,
  // this function's hold on it ends when the coroutine does.
  if (response.status >= 200 && response.status < 300 && response.streamed()) {
    // A reference into the body variant, so the wrapper takes the place of the stream it now owns.
    auto& stream = std::get<std::unique_ptr<BodyStream>>(response.body);
    stream = std::make_unique<ActivityBodyStream>(std::move(stream), std::move(share));
  }
  co_return response;
}
}  // namespace

HttpRouter::HttpRouter(std::shared_ptr<const HttpState> state, Router<RouteHandler> routes,
                       std::size_t max_body_bytes)
    : state_(std::move(state)),
      routes_(std::move(routes)),
      max_body_bytes_(max_body_bytes),
      log_(server_logger(kServeTarget)) {}

// The table is changed here without a lock and read the same way by requests, so additions must be
// finished before serving starts.
Status HttpRouter::add_guarded_route(std::string_view method, std::string_view pattern, RouteHandler handler) {
  return guarded_routes_.add(method, pattern, std::move(handler));
}

// The function is static and takes self by value: the frame then keeps the router alive across
// every suspension, and with it the raw logger pointer and the matched handler.
asio::awaitable<Response> HttpRouter::dispatch(std::shared_ptr<const HttpRouter> self, Request& request) {
  spdlog::logger* log = self->log_.get();
  const Clock::time_point started = Clock::now();
  trace_request(*log, request);
  // The request outlives the handler and nothing moves its text out.
  const std::string_view method = request.method;
  const std::string_view path = request.path;
  auto match = self->routes_.match(method, path);
  Response response;
  if (auto* found = std::get_if<RouteFound<RouteHandler>>(&match)) {
    // The activity share starts out null; only record_tracked_activity fills it in.
    RouteContext context{self->state_, found->pattern, std::move(found->params), nullptr};
    response = co_await record_activity_middleware(request, std::move(context), *found->handler);
  } else if (auto* not_allowed = std::get_if<RouteMethodNotAllowed>(&match)) {
    response = rejection_response(method_not_allowed_reply(*not_allowed));
  } else {
    response = rejection_response(route_not_found_reply());
  }
  // The 404 and 405 replies made above are traced as well, at debug level like every status below
  // 500.
  trace_response(*log, method, path, response.status, started);
  co_return response;
}

asio::awaitable<Response> HttpRouter::dispatch_guarded(std::shared_ptr<const HttpRouter> self,
                                                       Request& request) {
  // Matched a second time, since serve_request only asked whether the path is known to this table
  // and kept no result.
  auto match = self->guarded_routes_.match(request.method, request.path);
  if (auto* found = std::get_if<RouteFound<RouteHandler>>(&match)) {
    RouteContext context{self->state_, found->pattern, std::move(found->params), nullptr};
    Response response = co_await (*found->handler)(request, std::move(context));
    co_return response;
  }
  // This case does occur, because serve_request sends a known path here whatever its method.
  if (auto* not_allowed = std::get_if<RouteMethodNotAllowed>(&match))
    co_return rejection_response(method_not_allowed_reply(*not_allowed));
  co_return rejection_response(route_not_found_reply());
}

// The layers are steps of this one call, in order: the body's time limits
// and size limit, the guard, then the routes' dispatch. No layer is a
// function object of its own, and none runs a coroutine of its own.
asio::awaitable<Response> HttpRouter::serve_request(std::shared_ptr<const HttpRouter> self, Request& request) {
  // Valid only until self is moved into one of the dispatch calls at the end, so nothing may read
  // it after that.
  const HttpRouter& router = *self;
  // The limits are set before the guard runs, so they are already on the body when a refusal moves
  // it away to be drained.
  request.body.set_idle_timeout(kRequestBodyIdleTimeout);
  // A fixed point in time, computed once: data that keeps arriving does not push it back.
  request.body.set_read_deadline(Clock::now() + kRequestBodyTotalTimeout);
  request.body.set_limit(router.max_body_bytes_);
  std::optional<GuardRefusal> refusal;
  if (router.state_->local) {
    std::optional<std::string_view> authority;
    // Only an HTTP/2 request passes its authority on separately. For the other versions the guard
    // gets an empty optional and judges by the headers.
    if (request.version == HttpVersion::Http2 && request.authority) authority = *request.authority;
    refusal = check_local_request(request.headers, authority);
  } else {
    refusal = check_remote_request(request, *router.state_);
  }
  // The request has no usable body after this move, so the refusal must return at once.
  if (refusal) return reject_request(std::move(request.body), std::move(*refusal));
  // A method mismatch counts as known here, so this table takes precedence over the main one. If
  // it holds only POST for a path, a GET to that path is answered 405 and the main table is never
  // asked.
  const bool bare = !std::holds_alternative<RouteNotFound>(router.guarded_routes_.match(request.method, request.path));
  if (bare) return dispatch_guarded(std::move(self), request);
  return dispatch(std::move(self), request);
}

Service HttpRouter::service() const {
  // shared_from_this throws std::bad_weak_ptr unless a shared_ptr already owns the router. The
  // request is held by reference, so the caller must keep it until the awaitable completes.
  return [self = shared_from_this()](Request& request) { return serve_request(self, request); };
}

Result<BuiltRouter> build_router(const ListenerConfig& config,
                                 std::shared_ptr<secure_serve::SecureServerState> secure,
                                 std::shared_ptr<activity::ActivityRegistry> activity, bool local,
                                 std::shared_ptr<BlockingPool> blocking) {
  // Comes first, so a configuration that breaks a limit is turned down before any file is loaded.
  if (auto s = check_serve_limits(config); !s) return std::unexpected(std::move(s.error()));
  // Must precede the HttpRouter constructor below, which fetches its logger once and keeps it.
  init_server_logging();

  BuiltRouter built;
  // With only one of the two files named, built.tls stays null.
  if (config.tls_cert && config.tls_key) {
    auto tls = secure_serve::load_tls_server_config(*config.tls_cert, *config.tls_key);
    if (!tls) return std::unexpected(std::move(tls.error()));
    built.tls = std::make_shared<const secure_serve::TlsServerConfig>(std::move(*tls));
  }

  // Only the HTTPS listener's sessions reach the key store and the file.
  std::shared_ptr<access_store::AccessKeyStore> session_keys;
  std::filesystem::path session_dir;
  if (!local && secure && secure->access_keys) {
    // The aliasing constructor: the pointer leads to the key store but shares ownership of the
    // whole secure state, which therefore lives as long as any holder of the keys.
    session_keys = std::shared_ptr<access_store::AccessKeyStore>(secure, secure->access_keys.get());
    session_dir = secure->state_dir;
  }
  // The authorization server exists on the HTTPS listener only, over its key store.
  std::shared_ptr<const OAuthBearerState> oauth;
  // A non-null session_keys implies that secure is set, which is why secure is dereferenced below
  // without a test of its own.
  if (session_keys && config.open_oauth) {
    auto opened = config.open_oauth(OAuthOpening{session_keys, session_dir, secure->shared_address, blocking});
    if (!opened) return std::unexpected(std::move(opened.error()));
    oauth = std::move(*opened);
  }
  // Must follow the OAuth step, which still needs the session_keys moved away here. On the
  // loopback listener both the keys and the directory are empty.
  auto sessions = browser_sessions::load_browser_sessions(std::move(session_keys), session_dir);
  if (!sessions) return std::unexpected(std::move(sessions.error()));

  // secure, activity and blocking are moved in and must not be used below. oauth is copied,
  // because its routes are added once the router exists. Without open pools in the configuration,
  // the state gets a set of its own.
  auto state = std::make_shared<HttpState>(HttpState{
      .pool_dir = config.pool_dir,
      .browser_sessions = std::move(*sessions),
      .oauth = oauth,
      .permits = HttpPermits::for_concurrency(config.max_tail_concurrency),
      .pool_watch = std::make_shared<PoolWatchSlot>(),
      .activity = std::move(activity),
      .secure = std::move(secure),
      .blocking = std::move(blocking),
      .max_tail_timeout_ms = config.max_tail_timeout_ms,
      .local = local,
      .open_pools = config.open_pools ? config.open_pools : std::make_shared<OpenPools>(config.pool_dir),
      .shutdown = config.shutdown,
      .running = config.running,
  });

  Router<RouteHandler> routes;
  for (const RouteSpec& spec : kServerRoutes) {
    RouteHandler handler = handler_for(spec.id);
    if (!handler) continue;
    // One route the table does not accept ends the whole build with that error, so no partly
    // filled router is returned.
    if (auto s = routes.add(spec.method, spec.pattern, std::move(handler)); !s) return std::unexpected(std::move(s.error()));
  }
  built.router = std::make_shared<HttpRouter>(std::move(state), std::move(routes), config.max_body_bytes);
  // These routes go into the router's guarded table, so they can be added only after it is
  // constructed, and before the caller asks for its service.
  if (oauth) {
    if (auto s = oauth->add_routes(*built.router); !s) return std::unexpected(std::move(s.error()));
  }
  return built;
}

}  // namespace tarnwick::serve
