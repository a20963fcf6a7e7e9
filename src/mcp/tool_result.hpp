// Tool results and the pieces every tool shares: argument readers, the two
// kinds of failure result, and the JSON-RPC error made from an Error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/message.hpp"
#include "core/error.hpp"
#include "mcp/jsonrpc.hpp"

namespace tarnwick::mcp {

struct ToolCallResult {
  std::string text;  // the one content item, of type "text"
  bool is_error = false;
  std::optional<RawJson> structured;
};

ToolCallResult tool_success_result(std::string text, RawJson structured);
ToolCallResult tool_text_error_result(std::string text, RawJson structured);
// "access key was revoked"; the structured content names the tool beside
// error_kind "Permission", as every tool's output schema requires.
ToolCallResult revoked_key_result(std::string_view tool);

// {"content":[{"text":…,"type":"text"}],"isError":true,"structuredContent":…}.
RawJson encode_tool_call_result(const ToolCallResult& result);

// Nothing when every key is accepted, else the failure result for the first
// key (in byte order) that is not.
std::optional<ToolCallResult> check_tool_arguments(std::string_view tool, const nlohmann::json& arguments,
                                                   std::initializer_list<std::string_view> accepted);
// The string, or the detail text of the failure.
std::expected<std::string, std::string> require_string_argument(const nlohmann::json& arguments, std::string_view key);
std::expected<std::vector<std::string>, std::string> parse_tags_argument(const nlohmann::json& arguments);
// An optional unsigned integer argument (no fraction or exponent); the
// detail text when present but not one.
std::expected<std::optional<std::uint64_t>, std::string> optional_u64_argument(const nlohmann::json& arguments,
                                                                                std::string_view key);

ToolCallResult tool_argument_error(std::string_view tool, std::string_view field, std::string_view detail);
ToolCallResult tool_error_result(std::string_view tool, const core::Error& error);
core::Error pool_error_for_tool(core::Error error, std::string_view pool, bool feed);
JsonRpcError jsonrpc_error_data(const core::Error& error);
nlohmann::json message_wire_value(const api::MessageWire& message);

}  // namespace tarnwick::mcp
