/*
 * Adapts the MCP dispatcher to a request that arrives over HTTP. A context is assembled from a
 * client, a limiter backed by the tail permits, an optional grant and a link to the HTTP client.
 * The dispatcher then works through a table of three guarded operations, which check the grant for
 * revocation around the real call. Long waits reach back through the context: the limiter hands
 * out their permit, and the link cuts their sleeps into short slices.
 */
#include "serve/mcp_served.hpp"

#include <algorithm>
#include <cstdint>

#include "mcp/catalogue.hpp"
#include "mcp/resources.hpp"
#include "mcp/tools.hpp"
#include "platform/clock.hpp"

namespace tarnwick::serve {
using api::LocalClient;

namespace {

// How often a sleeping wait looks whether its client is still there.
constexpr std::uint64_t kClientCheckNs = 5'000'000;

// Turns a Permit into the untyped handle that the MCP side holds: dropping the last reference
// destroys the Permit. A null handle means that no permit was free.
class TailPermitLimiter final : public mcp::LongReadLimiter {
 public:
  explicit TailPermitLimiter(PermitPool permits) : permits_(std::move(permits)) {}
  std::shared_ptr<void> try_acquire() override {
    std::optional<Permit> permit = permits_.try_acquire();
    if (!permit) return nullptr;
    return std::make_shared<Permit>(std::move(*permit));
  }

 private:
  PermitPool permits_;
};

// Lets a wait sleep without outliving its client for long. False from pause() means the client is
// gone; true means either that the time has passed or that the server is stopping, so the caller
// needs server_stopping() to tell these apart.
class HttpClientLink final : public mcp::ClientLink {
 public:
  HttpClientLink(std::shared_ptr<ClientGone> client, std::optional<ShutdownReceiver> shutdown)
      : client_(std::move(client)), shutdown_(std::move(shutdown)) {}
  bool pause(std::uint64_t ns) override {
    const std::uint64_t until = platform::monotonic_now_ns() + ns;
    for (;;) {
      // Tested before the deadline, so even a pause of zero reports a lost client.
      if (client_->gone()) return false;
      const std::uint64_t now = platform::monotonic_now_ns();
      if (now >= until || server_stopping()) return true;
      // A pause of 12 ms sleeps about 5, 5 and 2 ms, looking at the client and the shutdown
      // between slices. `now` is below `until` here, so the subtraction cannot wrap.
      platform::sleep_ns(std::min(until - now, kClientCheckNs));
    }
  }
  // Without a shutdown receiver the server never counts as stopping.
  bool server_stopping() const override { return shutdown_ && shutdown_->requested(); }

 private:
  std::shared_ptr<ClientGone> client_;
  std::optional<ShutdownReceiver> shutdown_;
};

// A context without a grant, as on the local listener, is never revoked.
bool context_revoked(const mcp::McpContext& context) { return context.grant && context.grant->revoked(); }

mcp::JsonRpcError revoked_error() { return mcp::jsonrpc_error(mcp::kInvalidRequest, "access key was revoked"); }

}  // namespace

std::shared_ptr<mcp::LongReadLimiter> tail_permit_limiter(PermitPool tail_permits) {
  return std::make_shared<TailPermitLimiter>(std::move(tail_permits));
}

std::shared_ptr<mcp::ClientLink> http_client_link(std::shared_ptr<ClientGone> client,
                                                  std::optional<ShutdownReceiver> shutdown) {
  return std::make_shared<HttpClientLink>(std::move(client), std::move(shutdown));
}

mcp::McpContext new_served_mcp_context(LocalClient client, std::shared_ptr<mcp::LongReadLimiter> limiter,
                                       std::optional<api::AccessGrant> grant,
                                       std::shared_ptr<mcp::ClientLink> link) {
  // The grant slot starts empty and is filled only through with_access_grant, so a local request
  // keeps a context with no grant.
  mcp::McpContext context{std::move(client), std::move(limiter), std::nullopt, std::move(link)};
  if (grant) context = mcp::with_access_grant(std::move(context), std::move(*grant));
  return context;
}

std::expected<mcp::ToolCallResult, mcp::JsonRpcError> call_tool_guarded(const mcp::McpContext& context,
                                                                         std::string_view name,
                                                                         const nlohmann::json& arguments) {
  // A revoked key is reported here as a tool result, whereas the resource operations report it as
  // a JSON-RPC error.
  if (context_revoked(context)) return mcp::revoked_key_result(name);
  // tarnwick_wait takes its long-lived read permit itself, from the
  // context's limiter, for exactly the length of the call.
  auto outcome = mcp::call_tool(context, name, arguments);
  // A change that was made is reported as made.
  if (!mcp::tool_mutates(name) && context_revoked(context)) return mcp::revoked_key_result(name);
  // Also reached when a mutating tool's key was revoked during the call, so the client learns what
  // was done.
  return outcome;
}

std::expected<mcp::RawJson, mcp::JsonRpcError> list_resources_guarded(const mcp::McpContext& context) {
  if (context_revoked(context)) return std::unexpected(revoked_error());
  auto outcome = mcp::resources_list_result(context);
  // The second check keeps a list gathered while the key was being revoked from reaching the
  // client.
  if (context_revoked(context)) return std::unexpected(revoked_error());
  return outcome;
}

std::expected<mcp::RawJson, mcp::JsonRpcError> read_resource_guarded(const mcp::McpContext& context,
                                                                      std::string_view uri) {
  if (context_revoked(context)) return std::unexpected(revoked_error());
  auto outcome = mcp::read_pool_resource(context, uri);
  // As with the list, content already read is discarded if the key was revoked meanwhile.
  if (context_revoked(context)) return std::unexpected(revoked_error());
  return outcome;
}

const mcp::McpOperations& served_operations() {
  // Built once, on first use, and shared by all requests; the initialisation of a local static is
  // thread-safe.
  static const mcp::McpOperations operations{call_tool_guarded, list_resources_guarded, read_resource_guarded};
  return operations;
}

std::optional<mcp::JsonRpcResponse> dispatch_served_mcp_request(const mcp::McpServerConfig& config,
                                                                const mcp::McpContext& context,
                                                                nlohmann::json document) {
  return mcp::dispatch_with(config, context, served_operations(), std::move(document));
}

}  // namespace tarnwick::serve
