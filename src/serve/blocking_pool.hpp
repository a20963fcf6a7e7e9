// The server's pool of threads for blocking work (every pool-file
// operation): threads start when a job finds none idle, up to a cap, and
// leave again after they have been idle for a while. Jobs beyond the cap
// wait their turn in order.
//
// Asynchronous code reaches the pool through async_run_blocking
// (blocking_job.hpp). The pool must be shut down (or destroyed) before the
// io_context whose handlers wait on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::serve {

class BlockingPool {
 public:
  static constexpr std::size_t kMaxThreads = 512;
  static constexpr std::chrono::milliseconds kKeepAlive{10000};

  explicit BlockingPool(std::size_t max_threads = kMaxThreads, std::chrono::milliseconds keep_alive = kKeepAlive);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // shutdown().
  ~BlockingPool();

  // Queues a job, starting a thread for it when none is idle and the cap
  // allows. False, with the job dropped unrun, once the pool is shutting
  // down or when no thread at all could be started.
  bool post(std::move_only_function<void()> job);

  // Refuses new jobs, lets every queued and running job run to its end,
  // and joins the threads. A job never outlives the pool.
  void shutdown();

  std::size_t max_threads() const { return max_threads_; }
  // Threads alive now, and the most that were alive at once.
  std::size_t threads() const;
  std::size_t peak_threads() const;

 private:
  using Threads = std::list<std::thread>;
  void work(Threads::iterator self);
  // Joins the threads that have ended; called without the lock.
  static void join_all(std::vector<std::thread>& threads);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::move_only_function<void()>> queue_;
  Threads threads_;                  // alive
  std::vector<std::thread> finished_;  // ended, not yet joined
  std::size_t idle_ = 0;
  std::size_t peak_ = 0;
  bool stopping_ = false;
};

}  // namespace tarnwick::serve
