/*
 * Pool and permits share one mutex-guarded count through a shared_ptr, so a permit can outlive its
 * pool and still be returned.
 */
#include "serve/storage_permit.hpp"

namespace tarnwick::serve {

StoragePermit& StoragePermit::operator=(StoragePermit&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::move(other.pool_);
  }
  return *this;
}

void StoragePermit::reset() {
  if (!pool_) return;
  {
    // The lock ends with this block, because dropping pool_ below may destroy the state and the
    // mutex in it.
    std::lock_guard lock(pool_->mutex);
    ++pool_->free;
  }
  pool_.reset();
}

StoragePermitPool::StoragePermitPool(std::size_t permits)
    : state_(std::make_shared<StoragePermit::State>()), capacity_(permits) {
  state_->free = permits;
}

std::optional<StoragePermit> StoragePermitPool::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->free == 0) return std::nullopt;
  --state_->free;
  return StoragePermit(state_);
}

std::size_t StoragePermitPool::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->free;
}

}  // namespace tarnwick::serve
