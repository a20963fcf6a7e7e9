// Wake-ups between threads and coroutines of the server: a doorbell that any
// thread may ring and one coroutine awaits, and a watched boolean that rings
// the doorbells of everyone watching it whenever it changes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnwick::serve {

namespace asio = boost::asio;

// A doorbell. `ring` may be called from any thread at any time; `wait`
// completes on the waker's executor once the bell has rung since the last
// wait ended (rings while nobody waits are kept, as one). A waiter re-checks
// whatever it waits for after each wake-up: a ring says "look again", not
// what changed. `wait` honours cancellation (it then throws, as every
// cancelled coroutine operation does).
class Waker {
 public:
  explicit Waker(const asio::any_io_executor& executor) : bell_(executor, 1) {}
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void ring() { bell_.try_send(boost::system::error_code{}); }
  asio::awaitable<void> wait();

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

// A boolean that several waiters may watch from any thread. Watching is by
// doorbell: a watcher's waker is rung on every change, and at once when it
// starts watching, so that a change made just before is never missed.
// Watchers are held weakly: a waker that is gone is forgotten.
class WatchedFlag {
 public:
  bool value() const;
  // Sets the value and rings every watcher (also when it did not change).
  void set(bool value);
  void watch(const std::shared_ptr<Waker>& waker);

  // Completes once the value is true: read first, waited for only when false.
  asio::awaitable<void> wait_true();

 private:
  mutable std::mutex mutex_;
  bool value_ = false;
  std::vector<std::weak_ptr<Waker>> watchers_;
};

// Runs `op` for at most `limit`: its result, or nothing when the time ran
// out first (`op` is then cancelled and waited for). `op` must honour
// cancellation.
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto race = std::move(op) || timer.async_wait(asio::use_awaitable);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// The same for an operation without a result: true when it completed.
asio::awaitable<bool> within(asio::awaitable<void> op, std::chrono::steady_clock::duration limit);

}  // namespace tarnwick::serve
