// Counting semaphores whose permits are only ever tried for, never waited
// for: a full pool refuses at once and the caller answers Busy.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace tarnwick::serve {

namespace detail {
struct PermitCounter {
  explicit PermitCounter(std::size_t n) : capacity(n), available(n) {}
  const std::size_t capacity;
  std::atomic<std::size_t> available;
};
}  // namespace detail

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
  explicit Permit(std::shared_ptr<detail::PermitCounter> counter) : counter_(std::move(counter)) {}
  std::shared_ptr<detail::PermitCounter> counter_;
};

// A handle on one shared pool: copies share the same permits. Thread-safe.
class PermitPool {
 public:
  explicit PermitPool(std::size_t permits);

  // A permit when one is free, else nothing; never waits.
  std::optional<Permit> try_acquire() const;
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

  // `max_tail_concurrency` each; storage gets at least one.
  static HttpPermits for_concurrency(std::size_t max_tail_concurrency);
};

}  // namespace tarnwick::serve
