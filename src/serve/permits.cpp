#include "serve/permits.hpp"

#include <algorithm>

namespace tarnwick::serve {

Permit::Permit(Permit&& other) noexcept : counter_(std::move(other.counter_)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    counter_ = std::move(other.counter_);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() {
  if (!counter_) return;
  counter_->available.fetch_add(1, std::memory_order_release);
  counter_.reset();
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

std::size_t PermitPool::available() const { return counter_->available.load(std::memory_order_relaxed); }

std::size_t PermitPool::capacity() const { return counter_->capacity; }

HttpPermits HttpPermits::for_concurrency(std::size_t max_tail_concurrency) {
  return HttpPermits{PermitPool(max_tail_concurrency), PermitPool(max_tail_concurrency),
                     PermitPool(std::max<std::size_t>(1, max_tail_concurrency))};
}

}  // namespace tarnwick::serve
