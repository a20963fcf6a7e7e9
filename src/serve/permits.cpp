#include "serve/permits.hpp"

#include <algorithm>

namespace tarnwick::serve {

Permit::Permit(Permit&& other) noexcept
    : counter_(std::move(other.counter_)), holder_(std::move(other.holder_)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    counter_ = std::move(other.counter_);
    holder_ = std::move(other.holder_);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() {
  if (!counter_) return;
  counter_->available.fetch_add(1, std::memory_order_release);
  counter_.reset();
  if (holder_) holder_->held.fetch_sub(1, std::memory_order_release);
  holder_.reset();
}

PermitPool::PermitPool(std::size_t permits) : counter_(std::make_shared<detail::PermitCounter>(permits)) {}

std::optional<Permit> PermitPool::try_acquire() const {
  std::size_t free = counter_->available.load(std::memory_order_relaxed);
  while (free > 0) {
    if (counter_->available.compare_exchange_weak(free, free - 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
      return Permit(counter_);
    }
  }
  return std::nullopt;
}

std::expected<Permit, PermitRefusal> PermitPool::try_acquire(const PermitHolder& holder, std::size_t share) const {
  const bool limited = share < counter_->capacity;
  // The holder's count first: a holder at its share takes nothing from the pool.
  std::size_t held = holder.counter_->held.load(std::memory_order_relaxed);
  do {
    if (limited && held >= share) return std::unexpected(PermitRefusal::ShareTaken);
  } while (!holder.counter_->held.compare_exchange_weak(held, held + 1, std::memory_order_acquire,
                                                         std::memory_order_relaxed));
  std::optional<Permit> permit = try_acquire();
  if (!permit) {
    holder.counter_->held.fetch_sub(1, std::memory_order_release);
    return std::unexpected(PermitRefusal::Exhausted);
  }
  permit->holder_ = holder.counter_;
  return std::move(*permit);
}

std::size_t PermitPool::available() const { return counter_->available.load(std::memory_order_relaxed); }

std::size_t PermitPool::capacity() const { return counter_->capacity; }

namespace {
// A connection's share of `permits` storage permits: a quarter, rounded up.
// One connection's flood then leaves three quarters to everyone else, while
// its own concurrent flushes still share a disk sync in groups of up to 16
// (with the default 64 permits).
std::size_t storage_share_of(std::size_t permits) { return std::max<std::size_t>(1, (permits + 3) / 4); }
}  // namespace

HttpPermits HttpPermits::for_concurrency(std::size_t max_tail_concurrency) {
  const std::size_t storage = std::max<std::size_t>(1, max_tail_concurrency);
  return HttpPermits{PermitPool(max_tail_concurrency), PermitPool(max_tail_concurrency), PermitPool(storage),
                     storage_share_of(storage)};
}

}  // namespace tarnwick::serve
