// The MCP dispatcher as POST /mcp runs it: the standard-input server's
// method table with guarded tool and resource operations, over a context
// built anew for every request from the listener's state.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/context.hpp"
#include "mcp/dispatcher.hpp"
#include "serve/http_model.hpp"
#include "serve/permits.hpp"
#include "serve/shutdown.hpp"

namespace tarnwick::serve {

// The tail permits as the limiter of long-lived reads: a tarnwick_wait
// competes with the HTTP tail streams of the same listener.
std::shared_ptr<mcp::LongReadLimiter> tail_permit_limiter(PermitPool tail_permits);

// A wait's view of the HTTP client: its sleeps end early once the
// connection is gone (or, on HTTP/2, the stream was reset), or once the
// server's `shutdown` is requested, which ends the wait.
std::shared_ptr<mcp::ClientLink> http_client_link(std::shared_ptr<ClientGone> client,
                                                  std::optional<ShutdownReceiver> shutdown = std::nullopt);

// The pool directory's client, the limiter, the caller's grant (absent on
// the local listener) and the link to the client.
mcp::McpContext new_served_mcp_context(api::LocalClient client, std::shared_ptr<mcp::LongReadLimiter> limiter,
                                       std::optional<api::AccessGrant> grant,
                                       std::shared_ptr<mcp::ClientLink> link);

// A revoked key runs nothing; a non-mutating call whose key is revoked
// while it runs has its outcome replaced by the revoked result.
std::expected<mcp::ToolCallResult, mcp::JsonRpcError> call_tool_guarded(const mcp::McpContext& context,
                                                                         std::string_view name,
                                                                         const nlohmann::json& arguments);
// -32600 "access key was revoked" before or after the operation.
std::expected<mcp::RawJson, mcp::JsonRpcError> list_resources_guarded(const mcp::McpContext& context);
std::expected<mcp::RawJson, mcp::JsonRpcError> read_resource_guarded(const mcp::McpContext& context,
                                                                      std::string_view uri);

const mcp::McpOperations& served_operations();

std::optional<mcp::JsonRpcResponse> dispatch_served_mcp_request(const mcp::McpServerConfig& config,
                                                                const mcp::McpContext& context,
                                                                nlohmann::json document);

}  // namespace tarnwick::serve
