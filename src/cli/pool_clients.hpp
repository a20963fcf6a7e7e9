// Which client serves a pool: the one place that knows what serves the
// pools of the pool directory, a server's pools and UDP addresses.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "api/client.hpp"
#include "api/pool_client.hpp"
#include "cli/pool_ref.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

// The client of the pools of `pool_dir`.
api::LocalClient local_pool_client(const std::filesystem::path& pool_dir);

// A client and the target that names one pool to it.
struct ServedPool {
  std::shared_ptr<const api::PoolClient> client;
  core::PoolTarget target;
};

// The client that serves a parsed reference: the local client of `pool_dir`
// for a local reference, the client of the server for a server's pool,
// and a UDP address, which no pool client serves (feed, follow and duplex
// take their own UDP branch), fails with the refusal of UDP references.
core::Result<ServedPool> pool_client_for(const PoolRef& ref, std::string_view command,
                                   const std::filesystem::path& pool_dir);

// The client of the pool server at `server` (its base URL as typed), with
// the credentials of its saved connection.
core::Result<std::shared_ptr<const api::PoolClient>> server_client_for(std::string_view server);

}  // namespace tarnwick::cli
