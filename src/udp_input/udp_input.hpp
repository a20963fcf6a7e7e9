// The server's UDP input: one task that owns the UDP socket, stores append
// datagrams in the served pools through a bounded queue and one append
// worker, answers follow subscriptions (cookie, lease, Close) and runs one
// follow worker per follower on the blocking pool. Nothing is acknowledged
// to senders of append datagrams.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "api/client.hpp"
#include "core/error.hpp"
#include "serve/blocking_pool.hpp"
#include "serve/shutdown.hpp"

namespace tarnwick::udp_input {

inline constexpr std::size_t kAppendQueueSize = 64;
inline constexpr std::size_t kSocketBufferBytes = 131072;
inline constexpr std::string_view kUdpInputTarget = "tarnwick::udp_input";

struct UdpCounters {
  std::uint64_t received = 0;
  std::uint64_t appended = 0;
  std::uint64_t oversized = 0;
  std::uint64_t errors = 0;
};

// The summary event "UDP input summary" at level info.
void log_udp_counters(const UdpCounters& counters);

// The pool the last append datagram named, kept open for the next ones of a
// run of appends: opening costs far more than appending. A kept pool whose
// path no longer names its file is opened again, as a fresh open would.
class UdpPoolCache {
 public:
  core::Result<core::Pool*> open(const api::LocalClient& client, std::string_view name);
  void clear() { kept_.reset(); }

 private:
  struct Kept {
    std::string name;
    core::Pool pool;
  };
  std::optional<Kept> kept_;
};

// Stores one append datagram: Usage "invalid UDP message" when it does not
// split or its JSON does not read, else the errors of opening the pool (never
// created here) and of the append. Blocking. With a cache, the pool comes
// from it.
core::Status append_udp_datagram(const api::LocalClient& client, std::span<const std::uint8_t> datagram,
                           UdpPoolCache* cache = nullptr);

// The task body: runs until shutdown (success), a receive failure or a
// follow worker's abnormal end. `capacity` bounds the follow subscriptions
// that exist at once; `udp_follow` allows new ones.
boost::asio::awaitable<core::Status> run_udp_input(boost::asio::ip::udp::socket socket, api::LocalClient client,
                                             serve::ShutdownReceiver shutdown, std::size_t capacity,
                                             bool udp_follow, std::shared_ptr<serve::BlockingPool> blocking);

}  // namespace tarnwick::udp_input
