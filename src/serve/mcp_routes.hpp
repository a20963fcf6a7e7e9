// POST /mcp and GET /mcp on both listeners: one JSON-RPC request document
// per POST, answered in the reply body, with no event stream and no state
// kept between requests. The loopback listener serves without a
// credential; the HTTPS listener only with an OAuth access token, so
// without an authorization server it refuses every request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "serve/http_model.hpp"
#include "serve/http_router.hpp"
#include "serve/rejection.hpp"

namespace tarnwick::serve {

asio::awaitable<Response> handle_mcp_post(Request& request, RouteContext context);
// 405, empty, with the version header and no Allow.
asio::awaitable<Response> handle_mcp_get(Request& request, RouteContext context);

// What the activity view shows of a request: the pool it names and the
// operation ("resources/read" or the tool name).
struct McpPoolTarget {
  std::string pool;
  std::string operation;
};
std::optional<McpPoolTarget> mcp_request_pool_target(const nlohmann::json& document);

// 400 {"error":{"code","message"},"id","jsonrpc":"2.0"} with the document's
// own id (null when it has none or is not an object); no version header.
Rejection jsonrpc_error_body(const nlohmann::json& document, std::int32_t code, std::string_view message);

// The MCP-Protocol-Version rule for a request of `method`: nothing when it
// passes, else the refusal.
std::optional<Rejection> check_mcp_protocol_version(const RequestHeaders& headers, const nlohmann::json& document,
                                                    std::optional<std::string_view> method);
// The Origin rule (skipped without Origin): a bare http or https origin of
// the request's own host, with `scheme` the listener's.
std::optional<Rejection> check_mcp_origin(const RequestHeaders& headers, std::optional<std::string_view> authority,
                                          std::string_view scheme);
// A client's own JSON-RPC response object sent as a request.
bool is_jsonrpc_response(const nlohmann::json& document);

}  // namespace tarnwick::serve
