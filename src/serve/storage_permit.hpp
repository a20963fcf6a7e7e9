// A counting pool of permits taken without waiting, and the permit a job
// holds. This is a stand-in with the shape of the server's permit pools
// (try-acquire, a movable held permit released when dropped), so that the
// storage jobs can own their permit now; the router's own permit type takes
// its place.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace tarnwick::serve {

class StoragePermitPool;

// One held permit; it goes back to its pool when destroyed or reset.
class StoragePermit {
 public:
  StoragePermit() = default;
  StoragePermit(StoragePermit&& other) noexcept : pool_(std::move(other.pool_)) {}
  StoragePermit& operator=(StoragePermit&& other) noexcept;
  StoragePermit(const StoragePermit&) = delete;
  StoragePermit& operator=(const StoragePermit&) = delete;
  ~StoragePermit() { reset(); }

  bool held() const { return pool_ != nullptr; }
  void reset();

 private:
  struct State;
  friend class StoragePermitPool;
  explicit StoragePermit(std::shared_ptr<State> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<State> pool_;
};

class StoragePermitPool {
 public:
  explicit StoragePermitPool(std::size_t permits);

  // A permit when one is free; never waits.
  std::optional<StoragePermit> try_acquire();
  std::size_t available() const;
  std::size_t capacity() const { return capacity_; }

 private:
  std::shared_ptr<StoragePermit::State> state_;
  std::size_t capacity_;
};

struct StoragePermit::State {
  mutable std::mutex mutex;
  std::size_t free = 0;
};

}  // namespace tarnwick::serve
