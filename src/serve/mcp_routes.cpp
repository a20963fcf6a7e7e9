/*
 * Takes one MCP request from its body to its reply. The POST coroutine reads the JSON, asks for a
 * bearer grant unless the listener is local, then checks the protocol version, the Origin and the
 * document's kind; the first check to fail gives the reply. A request that passes takes an MCP
 * permit and is moved, with its grant and client, into McpRequestJob, which runs the dispatcher
 * through the blocking pool while the coroutine awaits it. The job's optional response becomes a
 * JSON reply, or a bare 202 when there is none.
 */
#include "serve/mcp_routes.hpp"
#include "core/json_dump.hpp"

// g++ 12 takes the coroutine frames of some awaitables here for a mismatched
// new/delete pair (the frame's own operator new and delete are used).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "activity/activity.hpp"
#include "api/client.hpp"
#include "api/url.hpp"
#include "serve/authorize.hpp"
#include "serve/blocking_job.hpp"
#include "serve/error_reply.hpp"
#include "serve/header_checks.hpp"
#include "serve/json_body.hpp"
#include "serve/mcp_served.hpp"

namespace tarnwick::serve {
using core::Error;
using core::ErrorKind;

using api::LocalClient;

namespace {

using api::AccessGrant;
using nlohmann::json;

// Sent for a version header that is repeated or malformed; one that is absent or names another
// version gets mcp::kInvalidRequest instead.
constexpr std::int32_t kInvalidVersionHeader = -32020;
constexpr std::string_view kVersionRefused = "unsupported or missing MCP-Protocol-Version";

Response error_reply_with_status(Error error, unsigned status) {
  return rejection_response(error_response(error, status));
}

Rejection forbidden(std::string message, std::optional<std::string> hint = std::nullopt) {
  Error error = Error(ErrorKind::Permission).with_message(std::move(message));
  if (hint) error = std::move(error).with_hint(std::move(*hint));
  return error_response(error, 403);
}

// The view points into `document`, so it must not be used once the document is moved or changed. A
// batch array, a missing method and a non-string method all give nothing.
std::optional<std::string_view> request_method(const json& document) {
  if (!document.is_object()) return std::nullopt;
  auto method = document.find("method");
  if (method == document.end() || !method->is_string()) return std::nullopt;
  return std::string_view(method->get_ref<const std::string&>());
}

const std::string* string_at(const json& document, const char* pointer) {
  const json::json_pointer at(pointer);
  // at() throws on a path that does not resolve, so contains() has to come first. The returned
  // pointer borrows from `document`.
  if (!document.contains(at)) return nullptr;
  const json& value = document.at(at);
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

using McpResult = std::optional<mcp::JsonRpcResponse>;

// The blocking job of one admitted request. What it holds goes in this
// order once the dispatcher is done: the context (grant, limiter, client),
// the MCP permit, the activity share, the listener's state.
struct McpRequestJob {
  json document;
  Permit permit;
  std::shared_ptr<const HttpState> state;
  std::shared_ptr<activity::RequestActivity> activity;
  std::optional<AccessGrant> grant;
  std::shared_ptr<ClientGone> client;

  // Can run only once, since it moves the document, grant and client out of the job.
  McpResult operator()() {
    McpResult response;
    {
      // The inner block ends the context's life before the permit is released; `response` is
      // declared outside it so that it outlives the context.
      mcp::McpContext context =
          new_served_mcp_context(LocalClient(state->pool_dir), tail_permit_limiter(state->permits.tail_permits),
                                 std::move(grant), http_client_link(std::move(client), state->shutdown));
      response = dispatch_served_mcp_request(mcp::mcp_server_config(), context, std::move(document));
    }
    permit.release();
    activity.reset();
    state.reset();
    return response;
  }
};

Response mcp_reply(const mcp::JsonRpcResponse& response) {
  Response reply;
  reply.headers.set("content-type", std::string(kJsonType));
  reply.headers.set(kVersionHeader, std::string(kVersionValue));
  reply.body = mcp::jsonrpc_response_text(response);
  // Only an unknown method changes the HTTP status; other JSON-RPC errors travel in the body under
  // the reply's default status.
  if (response.error && response.error->code == mcp::kMethodNotFound) reply.status = 404;
  return reply;
}

}  // namespace

Rejection jsonrpc_error_body(const json& document, std::int32_t code, std::string_view message) {
  json id = nullptr;
  if (document.is_object()) {
    // The id is echoed as the client sent it, whatever its JSON type.
    if (auto it = document.find("id"); it != document.end()) id = *it;
  }
  const json body{{"error", {{"code", code}, {"message", std::string(message)}}}, {"id", std::move(id)}, {"jsonrpc", "2.0"}};
  return Rejection{400, std::string(kJsonType), core::dump_json(body, core::JsonDumpErrors::Replace), {}};
}

std::optional<Rejection> check_mcp_protocol_version(const RequestHeaders& headers, const json& document,
                                                    std::optional<std::string_view> method) {
  const std::size_t count = headers.count("mcp-protocol-version");
  // Only the two opening messages of a session may omit the header. A document without a readable
  // method compares unequal to both, so it is refused here too. The early return also guarantees
  // that find() below has a value to dereference.
  if (count == 0) {
    if (method == "initialize" || method == "notifications/initialized") return std::nullopt;
    return jsonrpc_error_body(document, mcp::kInvalidRequest, kVersionRefused);
  }
  const std::string_view value = *headers.find("mcp-protocol-version");
  // Two fields are refused even when both carry the supported version, as only the first would be
  // compared.
  if (count > 1 || !is_header_text(value)) {
    return jsonrpc_error_body(document, kInvalidVersionHeader, "invalid MCP-Protocol-Version header");
  }
  if (value == mcp::mcp_server_config().protocol_version) return std::nullopt;
  return jsonrpc_error_body(document, mcp::kInvalidRequest, kVersionRefused);
}

std::optional<Rejection> check_mcp_origin(const RequestHeaders& headers, std::optional<std::string_view> authority,
                                          std::string_view scheme) {
  const std::optional<std::string_view> origin = headers.find("origin");
  if (!origin) return std::nullopt;
  std::optional<api::Url> url;
  // Text that fails the header check is never parsed; it leaves `url` empty and gets the same
  // refusal as an Origin that does not parse.
  if (is_header_text(*origin)) {
    if (auto parsed = api::parse_url(*origin)) url = std::move(*parsed);
  }
  if (!url) return forbidden("forbidden: invalid Origin header", "Send a valid Origin URI or omit Origin.");
  // A parsed URL must carry nothing beyond scheme, host and port: a user name, a path such as
  // "/app", a query or a fragment is refused before the host is compared.
  const bool bare = (url->scheme == "http" || url->scheme == "https") && !url->host.empty() &&
                    url->username.empty() && url->password.empty() && url->path == "/" && !url->query &&
                    !url->fragment;
  if (!bare) return forbidden("forbidden: invalid Origin header");
  if (!origin_matches_host(headers, authority, scheme)) return forbidden("forbidden: MCP Origin does not match Host");
  return std::nullopt;
}

// {"jsonrpc":"2.0","id":1,"result":{}} counts as a response; the same object with a "method"
// member does not, and goes on to the dispatcher.
bool is_jsonrpc_response(const json& document) {
  if (!document.is_object()) return false;
  auto version = document.find("jsonrpc");
  if (version == document.end() || *version != "2.0") return false;
  return document.contains("id") && !document.contains("method") &&
         (document.contains("result") || document.contains("error"));
}

// Serves the activity record only: nothing here means that no pool is noted, not that the request
// is refused.
std::optional<McpPoolTarget> mcp_request_pool_target(const json& document) {
  static constexpr std::string_view kResourcePrefix = "tarnwick:///pools/";
  static constexpr std::array<std::string_view, 5> kPoolTools{"tarnwick_feed", "tarnwick_read", "tarnwick_wait",
                                                              "tarnwick_fetch", "tarnwick_pool_delete"};
  const std::optional<std::string_view> method = request_method(document);
  if (!method) return std::nullopt;
  McpPoolTarget target;
  if (*method == "resources/read") {
    const std::string* uri = string_at(document, "/params/uri");
    if (uri == nullptr || !uri->starts_with(kResourcePrefix)) return std::nullopt;
    target = {uri->substr(kResourcePrefix.size()), "resources/read"};
  } else if (*method == "tools/call") {
    const std::string* name = string_at(document, "/params/name");
    // Tools outside the list give no target, even if their arguments include a pool.
    if (name == nullptr || std::find(kPoolTools.begin(), kPoolTools.end(), *name) == kPoolTools.end()) {
      return std::nullopt;
    }
    const std::string* pool = string_at(document, "/params/arguments/pool");
    if (pool == nullptr) return std::nullopt;
    target = {*pool, *name};
  } else {
    return std::nullopt;
  }
  if (!check_pool_name(target.pool)) return std::nullopt;
  return target;
}

asio::awaitable<Response> handle_mcp_post(Request& request, RouteContext context) {
  const HttpState& state = *context.state;
  Extraction<json> body = co_await read_json_body<json>(request);
  if (!body) co_return std::move(body.error());
  json document = std::move(*body);

  std::optional<AccessGrant> grant;
  // A local listener leaves `grant` empty, and the context is then built without one. Elsewhere, a
  // missing authorization server is a 503, while a missing or unaccepted token gets the bearer
  // challenge.
  if (!state.local) {
    if (!state.oauth) {
      co_return error_reply_with_status(
          Error(ErrorKind::Permission).with_message("direct MCP requires a configured shared HTTPS address"), 503);
    }
    grant = check_oauth_bearer(*state.oauth, request.headers);
    if (!grant) co_return rejection_response(state.oauth->bearer_challenge());
  }

  // Borrows from `document`; its last use is the version check, well before the document is moved
  // into the job.
  const std::optional<std::string_view> method = request_method(document);
  if (auto refused = check_mcp_protocol_version(request.headers, document, method)) {
    co_return rejection_response(*refused);
  }
  std::optional<std::string_view> authority;
  if (request.authority) authority = *request.authority;
  if (auto refused = check_mcp_origin(request.headers, authority, state.local ? "http" : "https")) {
    co_return rejection_response(*refused);
  }
  if (is_jsonrpc_response(document)) {
    co_return rejection_response(
        jsonrpc_error_body(document, mcp::kInvalidRequest, "JSON-RPC responses are not accepted"));
  }

  // Taken after every check, so a refused request never occupies a place. try_acquire does not
  // queue: when no permit is free, the client is told to retry.
  std::optional<Permit> permit = state.permits.mcp_permits.try_acquire();
  if (!permit) {
    co_return error_reply(Error(ErrorKind::Busy)
                              .with_message("too many concurrent MCP requests")
                              .with_hint("Retry after an in-flight MCP request completes."));
  }
  if (context.activity) {
    // Must happen before the job is built, which moves both the document and the activity away.
    if (auto target = mcp_request_pool_target(document)) {
      activity::record_request_activity(*context.activity, std::move(target->pool), std::move(target->operation));
    }
  }

  // The job runs to its end even when the client leaves: its pool work is
  // not undone, and the permit comes back only then.
  std::move_only_function<McpResult()> task =
      McpRequestJob{std::move(document), std::move(*permit), context.state, std::move(context.activity),
                    std::move(grant), request.client};
  // `state` is still read here because the job received a copy of context.state; moving that
  // pointer into the job would leave the reference depending on the job's lifetime.
  TaskOutcome<McpResult> outcome =
      co_await async_run_blocking<McpResult>(*state.blocking, std::move(task), asio::use_awaitable);
  // Two layers are unpacked: an empty outer outcome means the job itself failed, while an empty
  // inner one means it ran and the dispatcher had nothing to answer.
  if (!outcome) {
    co_return error_reply(
        Error(ErrorKind::Internal).with_message("MCP request task failed").with_join_source(outcome.error().text));
  }
  if (!*outcome) {
    Response accepted;
    accepted.status = 202;
    accepted.headers.set(kVersionHeader, std::string(kVersionValue));
    co_return accepted;
  }
  co_return mcp_reply(**outcome);
}

// Refuses without looking at the request, so the answer is the same on both listeners and needs no
// grant or permit.
asio::awaitable<Response> handle_mcp_get(Request&, RouteContext) {
  Response refused;
  refused.status = 405;
  refused.headers.set("allow", "POST");
  refused.headers.set(kVersionHeader, std::string(kVersionValue));
  co_return refused;
}

}  // namespace tarnwick::serve
