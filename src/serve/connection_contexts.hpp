// The executors the listeners spread their connections over, in turn: one
// per io_context of the runtime, each run by one thread of its own. A
// connection then takes all its steps on one thread, with no hand-off to
// another and no wake-up of an idle one between them; the many connections
// of a busy server still spread over every core.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

namespace tarnwick::serve {

class ConnectionContexts {
 public:
  explicit ConnectionContexts(std::vector<boost::asio::any_io_executor> executors)
      : executors_(std::move(executors)) {}

  // The executor of the next connection; `fallback` when there are none.
  boost::asio::any_io_executor next(const boost::asio::any_io_executor& fallback) const {
    if (executors_.empty()) return fallback;
    return executors_[turn_.fetch_add(1, std::memory_order_relaxed) % executors_.size()];
  }
  // Whether `next` gives executors that one thread runs each: a connection
  // on one needs no strand of its own.
  bool single_threaded() const { return !executors_.empty(); }

 private:
  std::vector<boost::asio::any_io_executor> executors_;
  mutable std::atomic<std::size_t> turn_{0};
};

}  // namespace tarnwick::serve
