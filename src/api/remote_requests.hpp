// The requests of the remote client: the access check, the pool directory
// operations, and the operations on one opened pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/message.hpp"
#include "api/remote_client.hpp"
#include "api/url.hpp"
#include "core/durability.hpp"
#include "core/error.hpp"
#include "core/info.hpp"
#include "core/pool.hpp"

namespace tarnwick::api {

// A key that the server refuses with 401 gives a response holding false, not an error. Errors are
// left for a server that cannot be reached, redirects, or answers with something else.
core::Result<AccessCheckResponse> check_remote_access(const RemoteClient& client);

// An opened pool on a server.
struct RemotePool {
  // The server and name that `target` resolved to. The operations on an opened pool build their
  // URLs from these two and do not look at `target`.
  Url server_url;
  std::string pool_name;
  core::PoolTarget target;
  // Dereferenced by the operations below without a test, so it must not be null.
  std::shared_ptr<const RemoteClient> client;
};

core::Result<RemotePool> open_remote_pool(const std::shared_ptr<const RemoteClient>& client, const core::PoolTarget& target);
core::Result<core::PoolInfo> remote_pool_info(const RemoteClient& client, const core::PoolTarget& target);
core::Result<std::vector<core::PoolInfo>> list_remote_pools(const RemoteClient& client);

core::Result<core::PoolInfo> remote_handle_info(const RemotePool& pool);
core::Result<MessageWire> remote_append(const RemotePool& pool, const nlohmann::json& data,
                                  const std::vector<std::string>& tags, core::Durability durability);
// A `time_ns` that holds a value fails as a usage error before anything is sent.
core::Result<MessageWire> remote_append_json_at(const RemotePool& pool, const nlohmann::json& data,
                                          const std::vector<std::string>& tags, std::optional<std::uint64_t> time_ns,
                                          core::Durability durability);
// `payload` is copied into the request, so it need not outlive the call. An explicit `time_ns` is
// refused here too.
core::Result<MessageWire> remote_append_lite3(const RemotePool& pool, std::span<const std::uint8_t> payload,
                                        std::optional<std::uint64_t> time_ns, core::Durability durability);
core::Result<MessageWire> remote_get_message(const RemotePool& pool, std::uint64_t seq);
core::Result<std::vector<std::uint8_t>> remote_get_message_lite3(const RemotePool& pool, std::uint64_t seq);

}  // namespace tarnwick::api
