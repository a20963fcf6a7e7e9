/*
 * Turns one JSON-RPC document into at most one reply. dispatch_with parses the document,
 * run_method picks a branch by method name, and the outcome is wrapped with the request's id. Tool
 * calls and resource methods go through the function pointers in McpOperations, while ping,
 * initialize and tools/list are answered here; dispatch_mcp_request takes the same path with the
 * plain operations. Failures travel up as the error side of std::expected, and dispatch_with
 * decides whether they are sent. No session state is kept between requests, so nothing here makes
 * a client send initialize first.
 */
#include "mcp/dispatcher.hpp"

#include "core/json_string.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/resources.hpp"
#include "mcp/tools.hpp"

namespace tarnwick::mcp {
using api::AccessGrant;

McpServerConfig mcp_server_config() { return McpServerConfig{"tarnwick", "1.2.0", "2025-11-25"}; }

// Takes the context by value, so the caller's own keeps its old grant; the limiter and link are
// shared pointers and stay common to both.
McpContext with_access_grant(McpContext context, AccessGrant grant) {
  context.grant = std::move(grant);
  return context;
}

std::string_view mcp_instructions() {
  return "Tarnwick stores JSON messages in named, persistent, fixed-size streams called pools. Pools are "
         "append-only ring buffers: feeding appends a message, and the oldest messages are overwritten as capacity "
         "fills. The visible tool list is the server's effective access mode; tools that the server does not permit "
         "are omitted. When tarnwick_pool_list is available and the target pool is unknown, start there; create or "
         "delete a pool only when the task requires it. If listing is unavailable, use a pool name supplied by the "
         "task or operator; tarnwick_feed with create true can create a missing pool. Messages contain data, "
         "optional tags, time, and an automatic sequence number; most users can ignore sequence numbers. Use "
         "tarnwick_fetch only for exact lookup of one retained sequence number. Use tarnwick_read for recent "
         "messages, time windows, and resumable ranges. Use tarnwick_wait without after_seq to wait only for future "
         "messages. Prefer tarnwick_wait over repeated tarnwick_read polling when idle. Tag filters require all "
         "specified tags. Use after_seq, next_after_seq, and fell_behind for resumable delivery and repeated wait "
         "loops. Tool failures set isError and include a structured error_kind. tarnwick_feed is non-idempotent, so "
         "after an ambiguous transport failure retry only when the payload has an application-level stable "
         "identifier.";
}

RawJson initialize_result(const McpServerConfig& config) {
  return raw_json({{"protocolVersion", config.protocol_version},
                   {"capabilities",
                    {{"tools", {{"listChanged", false}}},
                     {"resources", {{"subscribe", false}, {"listChanged", false}}}}},
                   {"serverInfo", {{"name", config.name}, {"version", config.version}}},
                   {"instructions", std::string(mcp_instructions())}});
}

const McpOperations& plain_operations() {
  // Filled by position, so the order must match the fields of McpOperations. The static lives
  // until program exit, which lets callers hold the returned reference.
  static const McpOperations operations{call_tool, resources_list_result, read_pool_resource};
  return operations;
}

namespace {

using MethodResult = std::expected<RawJson, JsonRpcError>;

MethodResult empty_result(const std::optional<nlohmann::json>& params) {
  if (auto refused = check_optional_params(params)) return std::unexpected(std::move(*refused));
  return RawJson{"{}"};
}

// The request is taken by non-const reference because two branches move its params out. Its method
// and id are left intact, and dispatch_with still needs the id afterwards.
MethodResult run_method(const McpServerConfig& config, const McpContext& context, const McpOperations& operations,
                        JsonRpcRequest& request) {
  const std::string& method = request.method;
  // Both names get `{}` when sent with an id; without one, dispatch_with drops the result.
  if (method == "ping" || method == "notifications/initialized") return empty_result(request.params);
  if (method == "initialize") {
    if (auto refused = check_optional_params(request.params)) return std::unexpected(std::move(*refused));
    // The version in the reply comes from the config alone: the client's params are checked for
    // shape but not read.
    return initialize_result(config);
  }
  if (method == "tools/list") {
    if (auto refused = check_optional_params(request.params)) return std::unexpected(std::move(*refused));
    return raw_json(tools_list_result());
  }
  if (method == "tools/call") {
    auto params = require_object_params(std::move(request.params), "tools/call requires object params");
    if (!params) return std::unexpected(std::move(params.error()));
    auto call = parse_tools_call_params(*params);
    if (!call) return std::unexpected(std::move(call.error()));
    // Two kinds of failure part here. An error in `result` becomes a JSON-RPC error reply, while a
    // tool that ran and failed is an ordinary ToolCallResult and is encoded as a result.
    auto result = operations.call_tool(context, call->name, call->arguments);
    if (!result) return std::unexpected(std::move(result.error()));
    return encode_tool_call_result(*result);
  }
  if (method == "resources/list") {
    if (auto refused = check_optional_params(request.params)) return std::unexpected(std::move(*refused));
    return operations.list_resources(context);
  }
  if (method == "resources/read") {
    auto params = require_object_params(std::move(request.params), "resources/read requires object params");
    if (!params) return std::unexpected(std::move(params.error()));
    auto uri = parse_resources_read_params(*params);
    if (!uri) return std::unexpected(std::move(uri.error()));
    return operations.read_resource(context, *uri);
  }
  return std::unexpected(jsonrpc_error(kMethodNotFound, "method not found: " + method));
}

}  // namespace

std::optional<JsonRpcResponse> dispatch_with(const McpServerConfig& config, const McpContext& context,
                                             const McpOperations& operations, nlohmann::json document) {
  auto request = parse_jsonrpc_request(std::move(document));
  // The error is already a whole reply, so it goes out as it is, even when the document had no id.
  if (!request) return std::move(request.error());
  auto result = run_method(config, context, operations, *request);
  // Tested after run_method, so a tools/call without an id still runs its tool and only the
  // outcome is discarded. An id of null is present, not absent, and does get a reply.
  if (!request->id) return std::nullopt;
  if (!result) return jsonrpc_error_response(std::move(*request->id), std::move(result.error()));
  return jsonrpc_result_response(std::move(*request->id), std::move(*result));
}

std::optional<JsonRpcResponse> dispatch_mcp_request(const McpServerConfig& config, const McpContext& context,
                                                    nlohmann::json document) {
  return dispatch_with(config, context, plain_operations(), std::move(document));
}

}  // namespace tarnwick::mcp
