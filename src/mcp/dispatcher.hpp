// The method table of the MCP server and the dispatch of one request
// document. The operations of the tool and resource rows can be replaced
// (a served transport puts its guards there); the rest is shared.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/context.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/tool_result.hpp"

namespace tarnwick::mcp {

// The instructions of every initialize result.
std::string_view mcp_instructions();
RawJson initialize_result(const McpServerConfig& config);

// What the tool and resource rows call.
struct McpOperations {
  std::expected<ToolCallResult, JsonRpcError> (*call_tool)(const McpContext&, std::string_view,
                                                           const nlohmann::json&);
  std::expected<RawJson, JsonRpcError> (*list_resources)(const McpContext&);
  std::expected<RawJson, JsonRpcError> (*read_resource)(const McpContext&, std::string_view);
};

// call_tool, resources_list_result and read_pool_resource.
const McpOperations& plain_operations();

// One request document; nothing for a notification.
std::optional<JsonRpcResponse> dispatch_with(const McpServerConfig& config, const McpContext& context,
                                             const McpOperations& operations, nlohmann::json document);
std::optional<JsonRpcResponse> dispatch_mcp_request(const McpServerConfig& config, const McpContext& context,
                                                    nlohmann::json document);

}  // namespace tarnwick::mcp
