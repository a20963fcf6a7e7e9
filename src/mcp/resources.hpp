// One MCP resource per pool: "tarnwick:///pools/{name}", whose read gives
// the pool's latest 20 messages.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/info.hpp"
#include "mcp/context.hpp"
#include "mcp/jsonrpc.hpp"

namespace tarnwick::mcp {

struct McpResource {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};

McpResource resource_entry(const core::PoolInfo& info);
nlohmann::json resource_value(const McpResource& resource);
// Sorted by uri.
std::expected<std::vector<McpResource>, JsonRpcError> list_pool_resources(const McpContext& context);
// {"resources":[…]}.
std::expected<RawJson, JsonRpcError> resources_list_result(const McpContext& context);
// {"contents":[{"mimeType":"application/json","text":…,"uri":…}]}.
std::expected<RawJson, JsonRpcError> read_pool_resource(const McpContext& context, std::string_view uri);

// The pool name a resource URI names, or the -32602 error about the URI.
std::expected<std::string, JsonRpcError> pool_name_from_resource_uri(std::string_view uri);

}  // namespace tarnwick::mcp
