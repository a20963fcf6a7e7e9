// UDP follow subscriptions on the server: the shared lease of one accepted
// follower, and the worker that streams its pool to it as Data datagrams
// with Progress, Skip and Failure datagrams around them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "api/client.hpp"
#include "core/error.hpp"
#include "platform/udp_socket.hpp"
#include "udp_input/udp_cookie.hpp"
#include "api/udp_wire.hpp"

namespace tarnwick::udp_input {

inline constexpr std::uint64_t kLeaseMs = 30000;

// One accepted follower, shared between the subscription map and its worker.
class UdpSubscription {
 public:
  UdpSubscription(api::UdpSelection selection, std::uint64_t now_ns)
      : selection_(std::move(selection)), lease_deadline_ns_(now_ns + kLeaseMs * 1'000'000) {}

  const api::UdpSelection& selection() const { return selection_; }
  // A renewal: the lease runs 30 seconds from now, and the worker sends
  // Progress again.
  void renew(std::uint64_t now_ns) {
    {
      std::lock_guard lock(mutex_);
      lease_deadline_ns_ = now_ns + kLeaseMs * 1'000'000;
    }
    renewed_.store(true);
  }
  // A repeated Subscribe: Progress again, the lease as it was.
  void mark_renewed() { renewed_.store(true); }
  bool take_renewed() { return renewed_.exchange(false); }
  void cancel() { cancelled_->store(true); }
  bool cancelled() const { return cancelled_->load(); }
  std::shared_ptr<const std::atomic<bool>> cancelled_flag() const { return cancelled_; }
  std::uint64_t lease_deadline_ns() const {
    std::lock_guard lock(mutex_);
    return lease_deadline_ns_;
  }

 private:
  api::UdpSelection selection_;
  mutable std::mutex mutex_;
  std::uint64_t lease_deadline_ns_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> renewed_{false};
};

// Not cancelled and before its lease deadline.
bool udp_lease_alive(const UdpSubscription& subscription);

// One datagram to the follower; the errno of the send, 0 when it went out.
int send_udp_datagram(const platform::UdpSendHandle& send, const SubscriptionKey& key,
                      std::span<const std::uint8_t> datagram);
// A Failure datagram from `error` (its kind's name, its message or "UDP
// stream failed"); a send error is ignored.
void send_udp_failure(const platform::UdpSendHandle& send, const SubscriptionKey& key, const core::Error& error);

// Serves one subscription until it is cancelled or its lease lapses, or
// until an error (sent as Failure while the subscription is alive). Runs on
// a blocking thread; gives back its key whatever the outcome.
SubscriptionKey run_udp_follow_worker(std::shared_ptr<const platform::UdpSendHandle> send, api::LocalClient client,
                                      SubscriptionKey key, std::shared_ptr<UdpSubscription> subscription);

}  // namespace tarnwick::udp_input
