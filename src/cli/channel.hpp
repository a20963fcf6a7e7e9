// A channel between threads: any number of senders, one receiver, an
// optional bound. It closes when every sender has gone; a send fails once
// the receiver has gone. The handles release their side when destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnwick::cli {

template <typename T>
class Channel {
 public:
  Channel(std::size_t capacity, std::size_t senders) : capacity_(capacity), senders_(senders) {}

  // Blocks while the channel is full; false (the item dropped) once the
  // receiver has gone. A send that finds it full waits until half of it is
  // free, so that a fast sender and a slow receiver wake each other once
  // for many items rather than for every one.
  bool send(T item) {
    std::unique_lock lock(mutex_);
    if (items_.size() >= capacity_) {
      ++waiting_;
      space_.wait(lock, [&] { return !receiver_ || items_.size() <= capacity_ / 2; });
      --waiting_;
    }
    if (!receiver_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }

  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (senders_ > 0 && --senders_ == 0) ready_.notify_all();
  }

  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_ = false;
    items_.clear();
    space_.notify_all();
  }

  enum class Wait { Item, Timeout, Closed };

  // The next item within `timeout`: Item (in `out`), Timeout, or Closed once
  // every sender has gone and nothing is left.
  Wait receive_for(std::chrono::milliseconds timeout, std::optional<T>& out) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty() || senders_ == 0; })) return Wait::Timeout;
    return take(out);
  }

  // The next item, waiting as long as it takes; nothing once closed.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    std::optional<T> out;
    take(out);
    return out;
  }

 private:
  Wait take(std::optional<T>& out) {
    if (items_.empty()) return Wait::Closed;
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    if (waiting_ > 0 && items_.size() <= capacity_ / 2) space_.notify_all();
    return Wait::Item;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<T> items_;
  const std::size_t capacity_;
  std::size_t senders_;
  std::size_t waiting_ = 0;  // senders waiting for room
  bool receiver_ = true;
};

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// One sender's share of a channel.
template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) = delete;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    if (channel_) channel_->drop_sender();
  }
  bool send(T item) { return channel_->send(std::move(item)); }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

// The receiver's share; leaving ends every blocked and later send.
template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }
  Channel<T>& operator*() { return *channel_; }
  Channel<T>* operator->() { return channel_.get(); }
  void close() {
    if (channel_) channel_->drop_receiver();
  }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

}  // namespace tarnwick::cli
