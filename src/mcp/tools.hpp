// The eight pool tools and the call that picks one by name.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/info.hpp"
#include "mcp/context.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/tool_result.hpp"

namespace tarnwick::mcp {

// The tool's result, or -32602 "unknown tool: {name}" for a name outside
// the catalogue.
std::expected<ToolCallResult, JsonRpcError> call_tool(const McpContext& context, std::string_view name,
                                                      const nlohmann::json& arguments);

ToolCallResult tool_pool_list(const McpContext& context, const nlohmann::json& arguments);
ToolCallResult tool_pool_create(const McpContext& context, const nlohmann::json& arguments);
ToolCallResult tool_pool_info(const McpContext& context, const nlohmann::json& arguments);
ToolCallResult tool_pool_delete(const McpContext& context, const nlohmann::json& arguments);
ToolCallResult tool_feed(const McpContext& context, const nlohmann::json& arguments);
ToolCallResult tool_fetch(const McpContext& context, const nlohmann::json& arguments);
ToolCallResult tool_read(const McpContext& context, const nlohmann::json& arguments);
ToolCallResult tool_wait(const McpContext& context, const nlohmann::json& arguments);

// The file stem of the pool file, else the whole path as text.
std::string pool_name_from_path(const std::filesystem::path& path);

// The instant `since` names: a count with unit s, m, h or d before `now_ns`,
// else RFC 3339 text.
std::expected<std::uint64_t, std::string> parse_mcp_since(std::string_view text, std::uint64_t now_ns);

// The current message time in nanoseconds; 0 before 1970.
std::uint64_t wall_clock_now_ns();

}  // namespace tarnwick::mcp
