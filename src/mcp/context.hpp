// What every MCP method runs against, for both transports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/access_grant.hpp"
#include "api/client.hpp"

namespace tarnwick::mcp {

using api::AccessGrant;

struct McpServerConfig {
  std::string name;
  std::string version;
  std::string protocol_version;
};

// name "tarnwick", version "1.2.0", protocol version "2025-11-25".
McpServerConfig mcp_server_config();

// Permits for long-lived reads, tried for and never waited for (the
// server's tail permits). A taken permit is released with its handle.
class LongReadLimiter {
 public:
  virtual ~LongReadLimiter() = default;
  // A held permit, or null when none is free.
  virtual std::shared_ptr<void> try_acquire() = 0;
};

// The transport's view of its client while a wait sleeps.
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  // Sleeps about `ns` nanoseconds; false as soon as the client is found gone.
  // Ends early, true, once the server stops.
  virtual bool pause(std::uint64_t ns) = 0;
  // Whether the server has begun to stop: a wait then ends at once.
  virtual bool server_stopping() const { return false; }
};

struct McpContext {
  api::LocalClient client;
  std::shared_ptr<LongReadLimiter> long_lived_reads;
  std::optional<AccessGrant> grant;
  // How a wait notices its client leaving; none sleeps plainly.
  std::shared_ptr<ClientLink> link;
};

McpContext with_access_grant(McpContext context, AccessGrant grant);

}  // namespace tarnwick::mcp
