#include "serve/blocking_pool.hpp"

#include <system_error>

namespace tarnwick::serve {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::join_all(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}

bool BlockingPool::post(std::move_only_function<void()> job) {
  std::vector<std::thread> ended;
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  ended.swap(finished_);
  queue_.push_back(std::move(job));
  // Every idle thread will take one queued job; a job beyond those needs a
  // thread of its own.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    try {
      *self = std::thread([this, self] { work(self); });
      peak_ = std::max(peak_, threads_.size());
    } catch (const std::system_error&) {
      threads_.erase(self);
      if (threads_.empty()) {
        // Nothing would ever run the job.
        queue_.pop_back();
        lock.unlock();
        join_all(ended);
        return false;
      }
    }
  }
  // Woken after the unlock, so that the thread does not wake only to wait
  // for the lock this one still holds.
  lock.unlock();
  wake_.notify_one();
  join_all(ended);
  return true;
}

void BlockingPool::work(Threads::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken = wake_.wait_for(lock, keep_alive_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken || queue_.empty()) break;  // idle for too long, or shutting down with nothing left
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job reports its own failures; one that escapes must not end the
      // thread, let alone the process.
    }
    // Whatever the job owned goes here, outside the lock.
    job = nullptr;
    lock.lock();
  }
  // The thread cannot join itself: whoever takes the lock next does.
  finished_.push_back(std::move(*self));
  threads_.erase(self);
  ended_.notify_all();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [this] { return threads_.empty(); });
  std::vector<std::thread> ended;
  ended.swap(finished_);
  lock.unlock();
  join_all(ended);
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::peak_threads() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace tarnwick::serve
