// Counting semaphores whose permits are only ever tried for, never waited
// for: a full pool refuses at once and the caller answers Busy.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

namespace tarnwick::serve {

namespace detail {
struct PermitCounter {
  explicit PermitCounter(std::size_t n) : capacity(n), available(n) {}
  const std::size_t capacity;
  std::atomic<std::size_t> available;
};
struct HolderCounter {
  std::atomic<std::size_t> held{0};
};
}  // namespace detail

// One holder's count of the permits it has of a pool (a connection's of its
// listener's storage permits); copies share the count. Thread-safe.
class PermitHolder {
 public:
  PermitHolder() : counter_(std::make_shared<detail::HolderCounter>()) {}
  std::size_t held() const { return counter_->held.load(std::memory_order_relaxed); }

 private:
  friend class PermitPool;
  std::shared_ptr<detail::HolderCounter> counter_;
};

// Why a pool refused a holder: the pool had none left, or the holder
// already had its share.
enum class PermitRefusal { Exhausted, ShareTaken };

// One taken permit. It returns to its pool when released or destroyed,
// also when the pool's other holders are gone; moving it moves the duty.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  // False for a moved-from or released permit.
  explicit operator bool() const { return counter_ != nullptr; }
  void release();

 private:
  friend class PermitPool;
  explicit Permit(std::shared_ptr<detail::PermitCounter> counter,
                  std::shared_ptr<detail::HolderCounter> holder = nullptr)
      : counter_(std::move(counter)), holder_(std::move(holder)) {}
  std::shared_ptr<detail::PermitCounter> counter_;
  std::shared_ptr<detail::HolderCounter> holder_;  // null: counted against no holder
};

// A handle on one shared pool: copies share the same permits. Thread-safe.
class PermitPool {
 public:
  explicit PermitPool(std::size_t permits);

  // A permit when one is free, else nothing; never waits.
  std::optional<Permit> try_acquire() const;
  // The same for `holder`, which may have at most `share` of this pool's
  // permits at once; a share of the whole pool or more limits nothing, and
  // a full pool is then told as Exhausted.
  std::expected<Permit, PermitRefusal> try_acquire(const PermitHolder& holder, std::size_t share) const;
  std::size_t available() const;
  std::size_t capacity() const;

 private:
  std::shared_ptr<detail::PermitCounter> counter_;
};

// The three pools of one router: open tails and MCP waits together, /mcp
// requests in progress, and blocking storage jobs.
struct HttpPermits {
  PermitPool tail_permits;
  PermitPool mcp_permits;
  PermitPool storage_permits;
  // The most storage permits one connection holds at once, so that one
  // client's many concurrent requests cannot take all of them.
  std::size_t storage_share = 1;

  // `max_tail_concurrency` each; storage gets at least one, and a connection
  // a quarter of them (at least one).
  static HttpPermits for_concurrency(std::size_t max_tail_concurrency);
};

}  // namespace tarnwick::serve
