/*
 * Turns a parsed pool reference into a client and the target that names the pool to it, so callers
 * need not branch on where a pool lives. A local path gets a client of the pool directory; a
 * remote reference goes through server_client_for, which must parse the base URL before it can
 * build a client.
 */
#include "cli/pool_clients.hpp"

#include <string>

#include "api/remote.hpp"
#include "api/remote_url.hpp"
#include "api/saved_connections.hpp"

namespace tarnwick::cli {
using core::PoolTarget;
using core::Result;
using core::fail;

using api::LocalClient;
using api::PoolClient;
using api::new_local_client;

LocalClient local_pool_client(const std::filesystem::path& pool_dir) {
  return new_local_client().with_pool_dir(pool_dir);
}

Result<ServedPool> pool_client_for(const PoolRef& ref, std::string_view /*command*/,
                                   const std::filesystem::path& pool_dir) {
  if (const auto* local = std::get_if<LocalPoolRef>(&ref)) {
    return ServedPool{std::make_shared<LocalClient>(local_pool_client(pool_dir)), PoolTarget::file(local->path)};
  }
  if (const auto* remote = std::get_if<RemotePoolRef>(&ref)) {
    auto client = server_client_for(remote->base_url);
    if (!client) return fail(std::move(client.error()));
    // The two parts are joined as they stand, with no separator added here.
    return ServedPool{std::move(*client), PoolTarget::remote(remote->base_url + remote->pool)};
  }
  return fail(udp_ref_unsupported_error());
}

Result<std::shared_ptr<const PoolClient>> server_client_for(std::string_view server) {
  auto base = api::parse_remote_base_url(server);
  if (!base) return fail(std::move(base.error()));
  // Each request to the server takes its saved connection afresh.
  return std::make_shared<api::RemotePoolClient>(api::new_remote_client(std::move(*base), api::saved_connection_for));
}

}  // namespace tarnwick::cli
