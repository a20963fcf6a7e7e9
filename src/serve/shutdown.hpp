// The shutdown channel of one server run: a single boolean broadcast, false
// until shutdown is requested. The run loop holds the only sender; each
// listener task (and the UDP input task) holds a receiver and waits on it
// with wait_for_shutdown. The routers hold one too: what waits on the
// client or on new messages (tails, event streams, MCP waits) ends at once
// when it turns true, so that only requests really in progress hold the
// drain.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "serve/waker.hpp"

namespace tarnwick::serve {

namespace detail {
struct ShutdownState;
}

class ShutdownReceiver {
 public:
  // The current value; thread-safe.
  bool requested() const;
  // Rings `waker` whenever the value changes (and once at once).
  void watch(const std::shared_ptr<Waker>& waker) const;

 private:
  friend class ShutdownSender;
  friend boost::asio::awaitable<void> wait_for_shutdown(ShutdownReceiver receiver);
  explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ShutdownState> state_;
};

// Thread-safe. Dropping the sender counts as "the sending side is gone" for
// every receiver.
class ShutdownSender {
 public:
  ShutdownSender();
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender();

  ShutdownReceiver subscribe() const { return ShutdownReceiver(state_); }
  // Replaces the value and wakes every receiver; works whether or not any
  // receiver is still alive, and may be repeated.
  void set(bool value);
  void request() { set(true); }

 private:
  void close();
  std::shared_ptr<detail::ShutdownState> state_;
};

// Completes as soon as the value is true (read first, before any waiting) or
// the sender is gone. Each change is re-read: a change back to false keeps
// it waiting.
boost::asio::awaitable<void> wait_for_shutdown(ShutdownReceiver receiver);

}  // namespace tarnwick::serve
