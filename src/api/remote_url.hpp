// The address rules of the remote client: the base URL a user gives, the
// rule that plain HTTP is for the local machine only, the pool name a
// reference stands for on the server, and endpoint URLs.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "api/remote_client.hpp"
#include "api/url.hpp"
#include "core/error.hpp"
#include "core/pool.hpp"

namespace tarnwick::api {

core::Result<Url> parse_remote_base_url(std::string_view text);
bool is_local_host(const Url& url);

// What a pool reference stands for on the client's server. A name is refused
// only for a slash; the server applies the rest of the pool-name rule.
struct ResolvedPool {
  Url server_url;
  std::string pool_name;
};
core::Result<ResolvedPool> resolve_remote_pool_name(const RemoteClient& client, const core::PoolTarget& target);
core::Result<std::string> pool_name_from_uri_path(const Url& uri);
core::Result<Url> endpoint_url(const Url& base, std::initializer_list<std::string_view> segments);
bool same_origin(const Url& a, const Url& b);

}  // namespace tarnwick::api
