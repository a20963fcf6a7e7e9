// Running one blocking job on the BlockingPool from asynchronous code: the
// caller awaits the job's value while the job runs on a pool thread.
//
// The job runs to its end whatever happens to the caller. Everything it
// owns (its inputs, its permit) is destroyed on the pool thread before the
// value is handed back, so a permit is free again by the time the awaiting
// side resumes. A caller whose operation is cancelled (terminal
// cancellation of its coroutine) resumes at once with a failure; the job
// still finishes and releases what it owns then.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "serve/blocking_pool.hpp"

namespace tarnwick::serve {

// Why a blocking job gave no value: it failed with an exception, it was
// never run, or its caller stopped waiting.
struct TaskFailure {
  std::string text;
};
template <class T>
using TaskOutcome = std::expected<T, TaskFailure>;

namespace detail {

template <class T>
TaskOutcome<T> run_guarded(std::move_only_function<T()>& job) {
  try {
    return job();
  } catch (const std::exception& ex) {
    return std::unexpected(TaskFailure{std::string("blocking task failed: ") + ex.what()});
  } catch (...) {
    return std::unexpected(TaskFailure{"blocking task failed with an unknown exception"});
  }
}

// The caller's completion handler, handed on exactly once: by the job when
// it ends, or by a cancellation that comes first.
template <class T, class Handler>
class BlockingCompletion : public std::enable_shared_from_this<BlockingCompletion<T, Handler>> {
 public:
  explicit BlockingCompletion(Handler handler)
      : slot_(boost::asio::get_associated_cancellation_slot(handler)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  void arm_cancellation() {
    if (!slot_.is_connected()) return;
    slot_.assign([weak = this->weak_from_this()](boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto self = weak.lock()) self->complete(std::unexpected(TaskFailure{"blocking task was abandoned"}));
    });
  }

  void complete(TaskOutcome<T> outcome) {
    std::optional<Handler> handler;
    std::optional<Work> work;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
      work.emplace(std::move(*work_));
      work_.reset();
    }
    auto executor = boost::asio::get_associated_executor(*handler);
    // Handed on through the caller's executor, never run inline: neither the
    // pool thread nor a cancellation in progress may resume the caller.
    boost::asio::post(executor, [handler = std::move(*handler), work = std::move(*work), slot = slot_,
                                 outcome = std::move(outcome)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::move(outcome));
    });
  }

 private:
  using Work = boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>>;
  std::mutex mutex_;
  boost::asio::cancellation_slot slot_;
  std::optional<Work> work_;
  std::optional<Handler> handler_;
};

}  // namespace detail

// Runs `job` on `pool`; completes with its value, or with a TaskFailure
// when it threw, could not be queued or was abandoned by its caller.
template <class T, class CompletionToken>
auto async_run_blocking(BlockingPool& pool, std::move_only_function<T()> job, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(TaskOutcome<T>)>(
      [&pool](auto handler, std::move_only_function<T()> job) {
        using Handler = decltype(handler);
        auto state = std::make_shared<detail::BlockingCompletion<T, Handler>>(std::move(handler));
        state->arm_cancellation();
        const bool queued = pool.post([state, job = std::move(job)]() mutable {
          TaskOutcome<T> outcome = detail::run_guarded(job);
          job = nullptr;  // what the job owns goes before its value is handed back
          state->complete(std::move(outcome));
        });
        if (!queued) state->complete(std::unexpected(TaskFailure{"blocking pool is shut down"}));
      },
      token, std::move(job));
}

}  // namespace tarnwick::serve
