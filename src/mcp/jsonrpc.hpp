// JSON-RPC 2.0 as both MCP transports speak it: reading one request
// document, the readers of each method's params, and the replies. Replies
// are carried as compact JSON text with sorted members, so that a result
// written straight from stored messages is never rebuilt as a JSON value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace tarnwick::mcp {

// Compact JSON text, members in ascending byte order at every depth.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// A JSON value as compact text. Text that is not UTF-8 is written with
// U+FFFD in its place rather than failing the reply.
RawJson raw_json(const nlohmann::json& value);

// A request id: text, a signed 64-bit integer, or null.
using JsonRpcId = std::variant<std::monostate, std::string, std::int64_t>;

struct JsonRpcRequest {
  std::optional<JsonRpcId> id;  // absent: a notification
  std::string method;
  std::optional<nlohmann::json> params;
};

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
  bool operator==(const JsonRpcError&) const = default;
};

struct JsonRpcResponse {
  JsonRpcId id;
  std::optional<RawJson> result;
  std::optional<JsonRpcError> error;
};

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kServerError = -32000;

JsonRpcError jsonrpc_error(std::int32_t code, std::string message);

// Exactly one JSON document, whitespace around it allowed; -32700 "invalid
// JSON" otherwise.
std::expected<nlohmann::json, JsonRpcError> parse_jsonrpc_line(std::string_view text);
// The request, or the complete error reply to send for it (also for a
// document without an id).
std::expected<JsonRpcRequest, JsonRpcResponse> parse_jsonrpc_request(nlohmann::json document);

std::optional<JsonRpcError> check_optional_params(const std::optional<nlohmann::json>& params);
std::expected<nlohmann::json, JsonRpcError> require_object_params(std::optional<nlohmann::json> params,
                                                                  std::string_view message);
struct ToolsCallParams {
  std::string name;
  nlohmann::json arguments;  // always an object
};
std::expected<ToolsCallParams, JsonRpcError> parse_tools_call_params(const nlohmann::json& params);
std::expected<std::string, JsonRpcError> parse_resources_read_params(const nlohmann::json& params);

JsonRpcResponse jsonrpc_result_response(JsonRpcId id, RawJson result);
JsonRpcResponse jsonrpc_error_response(JsonRpcId id, JsonRpcError error);

// {"error":…,"id":…,"jsonrpc":"2.0"} or {"id":…,"jsonrpc":"2.0","result":…}.
void append_jsonrpc_response(std::string& out, const JsonRpcResponse& response);
std::string jsonrpc_response_text(const JsonRpcResponse& response);

}  // namespace tarnwick::mcp
