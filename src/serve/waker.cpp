/*
 * Implements the waiting side of the doorbell, the watched boolean and the time limit for
 * operations without a result. Setting the flag rings its watchers, and each then reads the value
 * again for itself.
 */
#include "serve/waker.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::serve {

asio::awaitable<bool> within(asio::awaitable<void> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto race = std::move(op) || timer.async_wait(asio::use_awaitable);
  auto outcome = co_await std::move(race);
  // Index 0 is `op` and index 1 the timer; the operator cancels whichever loses.
  co_return outcome.index() == 0;
}

asio::awaitable<void> Waker::wait() {
  co_await bell_.async_receive(asio::use_awaitable);
}

bool WatchedFlag::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void WatchedFlag::set(bool value) {
  std::vector<std::weak_ptr<Waker>> watchers;
  {
    std::lock_guard lock(mutex_);
    value_ = value;
    std::erase_if(watchers_, [](const std::weak_ptr<Waker>& w) { return w.expired(); });
    // Copied so that the bells ring after the mutex is released.
    watchers = watchers_;
  }
  for (const auto& w : watchers)
    if (auto waker = w.lock()) waker->ring();
}

void WatchedFlag::watch(const std::shared_ptr<Waker>& waker) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(watchers_, [](const std::weak_ptr<Waker>& w) { return w.expired(); });
    watchers_.push_back(waker);
  }
  // Rung after registration, so a `set` that fell between the caller's read and this call still
  // causes another look.
  waker->ring();
}

asio::awaitable<void> WatchedFlag::wait_true() {
  if (value()) co_return;
  auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  watch(waker);
  while (!value()) co_await waker->wait();
}

}  // namespace tarnwick::serve
