/*
 * Sender and receivers share one state with two flags, the requested value and the sender's end;
 * either one finishes a wait.
 */
#include "serve/shutdown.hpp"

#include <boost/asio/this_coro.hpp>


namespace tarnwick::serve {

namespace detail {
struct ShutdownState {
  WatchedFlag value;
  WatchedFlag sender_gone;
  bool done() const { return value.value() || sender_gone.value(); }
};
}  // namespace detail

// Stays false when the sender goes away without setting the value, though wait_for_shutdown
// returns then.
bool ShutdownReceiver::requested() const { return state_->value.value(); }

void ShutdownReceiver::watch(const std::shared_ptr<Waker>& waker) const { state_->value.watch(waker); }

ShutdownSender::ShutdownSender() : state_(std::make_shared<detail::ShutdownState>()) {}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    // Ends the old state first, so its waiters are released before it is replaced.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() { close(); }

void ShutdownSender::close() {
  // A moved-from sender holds no state and signals nothing.
  if (state_) state_->sender_gone.set(true);
}

void ShutdownSender::set(bool value) { state_->value.set(value); }

asio::awaitable<void> wait_for_shutdown(ShutdownReceiver receiver) {
  const std::shared_ptr<detail::ShutdownState> state = receiver.state_;
  if (state->done()) co_return;
  auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  // Watch both flags before the loop tests them again, so a change since the first test is seen.
  state->value.watch(waker);
  state->sender_gone.watch(waker);
  while (!state->done()) co_await waker->wait();
}

}  // namespace tarnwick::serve
