// The executor a connection's strand runs on. Not for use outside src/serve.
//
// A connection's steps follow one another: the handler that queues the next
// step is about to end, so waking an idle thread to run that step only
// hands the connection from thread to thread (a futex wake-up and a cold
// cache each time). This executor marks every handler it queues as a
// continuation of the running one: queued from one of the io_context's own
// threads it runs on that thread as soon as the current handler returns;
// queued from any other thread (a blocking job's result) it wakes one
// thread as usual. Requests to fork are ignored for the same reason. Other
// connections are not held back: the scheduler still wakes an idle thread
// whenever more than one handler is waiting.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include <type_traits>
#include <utility>

namespace tarnwick::serve::detail {

template <class Inner>
class ContinuingExecutor {
 public:
  explicit ContinuingExecutor(const Inner& inner) noexcept : inner_(inner) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }

  template <class P>
  auto query(const P& p) const noexcept -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class P>
  auto require(const P& p) const
      -> ContinuingExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    using Next = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return ContinuingExecutor<Next>(boost::asio::require(inner_, p));
  }
  ContinuingExecutor require(boost::asio::execution::relationship_t::fork_t) const noexcept { return *this; }
  ContinuingExecutor require(boost::asio::execution::relationship_t::continuation_t) const noexcept { return *this; }

  template <class P>
  auto prefer(const P& p) const
      -> ContinuingExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    using Next = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
    return ContinuingExecutor<Next>(boost::asio::prefer(inner_, p));
  }
  ContinuingExecutor prefer(boost::asio::execution::relationship_t::fork_t) const noexcept { return *this; }
  ContinuingExecutor prefer(boost::asio::execution::relationship_t::continuation_t) const noexcept { return *this; }

  friend bool operator==(const ContinuingExecutor& a, const ContinuingExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const ContinuingExecutor& a, const ContinuingExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
};

// The executor of one connection over `executor`: the continuing executor
// when `executor` is an io_context's, else `executor` itself; behind a
// strand of its own unless `single_threaded` says one thread alone runs
// `executor`, whose handlers then follow one another without the strand's
// lock and queue.
inline boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& executor,
                                                        bool single_threaded = false) {
  namespace asio = boost::asio;
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    const auto continuing = asio::require(*io, asio::execution::relationship.continuation);
    const ContinuingExecutor<std::decay_t<decltype(continuing)>> own(continuing);
    if (single_threaded) return own;
    return asio::make_strand(own);
  }
  if (single_threaded) return executor;
  return asio::make_strand(executor);
}

}  // namespace tarnwick::serve::detail
