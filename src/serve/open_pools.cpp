#include "serve/open_pools.hpp"

#include <utility>

#include "api/client.hpp"

namespace tarnwick::serve {
using core::PoolTarget;
using core::Result;
using core::check_pool_identity;
using core::resolve_pool_target;

using api::LocalClient;

void AppendSignal::notify() {
  count_.fetch_add(1);
  if (waiters_.load() == 0) return;
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void AppendSignal::wait_change(std::uint64_t seen, std::chrono::nanoseconds most) {
  waiters_.fetch_add(1);
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, most, [&] { return count_.load() != seen; });
  }
  waiters_.fetch_sub(1);
}

OpenPools::OpenPools(std::filesystem::path pool_dir, std::size_t capacity)
    : pool_dir_(std::move(pool_dir)), capacity_(capacity == 0 ? 1 : capacity) {}

OpenPoolRef OpenPools::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = kept_.find(key);
  if (it == kept_.end()) return nullptr;
  it->second.last_use = ++uses_;
  return it->second.pool;
}

void OpenPools::keep(const std::string& key, OpenPoolRef pool) {
  std::lock_guard lock(mutex_);
  if (auto it = kept_.find(key); it != kept_.end()) {
    it->second = Kept{std::move(pool), ++uses_};
    return;
  }
  if (kept_.size() >= capacity_) {
    auto oldest = kept_.begin();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    kept_.erase(oldest);
  }
  kept_.emplace(key, Kept{std::move(pool), ++uses_});
}

Result<OpenPoolRef> OpenPools::open(const std::string& name) {
  const PoolTarget target = PoolTarget::name(name);
  auto path = resolve_pool_target(target, pool_dir_);
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string key = path->native();
  if (OpenPoolRef kept = find(key)) {
    if (check_pool_identity(kept->pool)) return kept;
    std::lock_guard lock(mutex_);
    if (auto it = kept_.find(key); it != kept_.end() && it->second.pool == kept) kept_.erase(it);
  }
  auto opened = LocalClient(pool_dir_).open_pool(target);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto pool = std::make_shared<OpenPool>(std::move(*opened));
  keep(key, pool);
  return pool;
}

OpenPoolRef OpenPools::kept(const std::string& name) {
  auto path = resolve_pool_target(PoolTarget::name(name), pool_dir_);
  if (!path) return nullptr;
  return find(path->native());
}

void OpenPools::forget(const std::string& name) {
  auto path = resolve_pool_target(PoolTarget::name(name), pool_dir_);
  if (!path) return;
  std::lock_guard lock(mutex_);
  kept_.erase(path->native());
}

std::size_t OpenPools::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace tarnwick::serve
