// The settings of one listener and the start-up check of its limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "serve/oauth_bearer.hpp"
#include "serve/open_pools.hpp"
#include "serve/shutdown.hpp"

namespace tarnwick::serve {

// How the server runs, for a restart command that keeps it so (the access
// page's): its serve options as words, the listeners' bound addresses in
// place of those asked for, then the options given that change what it
// does; and apart from them the HTTPS listener's bound address, which the
// page replaces by the one it shares.
struct RunningOptions {
  std::vector<std::string> words;
  std::string remote_bind;
};

struct ListenerConfig {
  std::filesystem::path pool_dir;
  std::optional<std::filesystem::path> tls_cert;  // absent on the local listener
  std::optional<std::filesystem::path> tls_key;
  boost::asio::ip::tcp::endpoint bind;
  std::size_t max_body_bytes = 0;
  std::uint64_t max_tail_timeout_ms = 0;
  // Size of each permit pool; on the local listener also the UDP follower capacity.
  std::size_t max_tail_concurrency = 0;
  // The HTTPS listener's authorization server, when the program has one.
  OAuthOpener open_oauth;
  // The pools kept open, shared with the other listener of the server;
  // the router makes its own when none is given.
  std::shared_ptr<OpenPools> open_pools = nullptr;
  // The run's shutdown, which ends the router's streams and waits; without
  // one they end only by themselves.
  std::optional<ShutdownReceiver> shutdown = std::nullopt;
  // Filled in by the run loop once the listeners are bound, before any
  // request; none outside a server run.
  std::shared_ptr<RunningOptions> running = nullptr;
};

// Usage with the first rule that fails: the TLS pair complete or absent,
// then each limit above zero. No upper bound is tested.
core::Status check_serve_limits(const ListenerConfig& config);
// The same rules over the plain values, for settings held in other records.
core::Status check_serve_limits(bool has_tls_cert, bool has_tls_key, std::uint64_t max_body_bytes,
                          std::uint64_t max_tail_timeout_ms, std::size_t max_tail_concurrency);

}  // namespace tarnwick::serve
