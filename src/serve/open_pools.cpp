/*
 * Keeps pools open between requests in a bounded map keyed by path text, and wakes the waiters of
 * a pool when an append is signalled. open() reuses a kept pool only after its identity check, and
 * otherwise opens and keeps a new one; kept() skips that check. One mutex guards the map and the
 * use counter, but is not held while a pool is opened.
 */
#include "serve/open_pools.hpp"

#include <utility>

#include "api/client.hpp"
#include "core/pool_name.hpp"

namespace tarnwick::serve {
using core::PoolTarget;
using core::Result;
using core::check_pool_identity;

using api::LocalClient;

void AppendSignal::notify() {
  count_.fetch_add(1);
  // The count is raised before the waiters are read, while wait_change registers before it reads
  // the count, so at least one side sees the other. Taking the mutex then covers a waiter between
  // its test and its sleep.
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

namespace {

// What pool_dir / <file name> puts before the file name: a name holds no
// separator, so the directory's text and the separator, if any, are the
// same for every one.
std::string key_prefix(const std::filesystem::path& pool_dir) {
  // The "x" makes the path add its separator and is then cut off: "/p" becomes "/p/x", then "/p/".
  std::string text = (pool_dir / "x").native();
  text.pop_back();
  return text;
}

}  // namespace

OpenPools::OpenPools(std::filesystem::path pool_dir, std::size_t capacity)
    : pool_dir_(std::move(pool_dir)), key_prefix_(key_prefix(pool_dir_)), capacity_(capacity == 0 ? 1 : capacity) {}

core::Status OpenPools::key_of(std::string_view name, std::string& key) const {
  if (auto fault = core::pool_name_fault(name)) return core::fail(core::pool_name_error(*fault));
  key.assign(key_prefix_);
  core::append_pool_file_name(name, key);
  return {};
}

OpenPoolRef OpenPools::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = kept_.find(key);
  if (it == kept_.end()) return nullptr;
  // Every hit gets a new, higher number, which is what keep() compares to find the least recently
  // used entry.
  it->second.last_use = ++uses_;
  return it->second.pool;
}

void OpenPools::keep(const std::string& key, OpenPoolRef pool) {
  std::lock_guard lock(mutex_);
  if (auto it = kept_.find(key); it != kept_.end()) {
    // Two threads may open the same pool at once; the later one replaces the entry, and holders of
    // the earlier pool keep it alive.
    it->second = Kept{std::move(pool), ++uses_};
    return;
  }
  if (kept_.size() >= capacity_) {
    // The capacity is at least 1, so a full map has an entry to start from.
    auto oldest = kept_.begin();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    kept_.erase(oldest);
  }
  kept_.emplace(key, Kept{std::move(pool), ++uses_});
}

Result<OpenPoolRef> OpenPools::open(const std::string& name) {
  // Made in this thread's room, as in kept(): keep() copies it.
  thread_local std::string key;
  if (auto made = key_of(name, key); !made) return std::unexpected(std::move(made.error()));
  if (OpenPoolRef kept = find(key)) {
    if (check_pool_identity(kept->pool)) return kept;
    std::lock_guard lock(mutex_);
    // Another thread may already have put a fresh pool under this key; only the stale one is
    // removed.
    if (auto it = kept_.find(key); it != kept_.end() && it->second.pool == kept) kept_.erase(it);
  }
  auto opened = LocalClient(pool_dir_).open_pool(PoolTarget::name(name));
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto pool = std::make_shared<OpenPool>(std::move(*opened));
  keep(key, pool);
  return pool;
}

OpenPoolRef OpenPools::kept(const std::string& name) {
  // Every append asks: the key is made in this thread's room for it.
  thread_local std::string key;
  if (!key_of(name, key)) return nullptr;
  return find(key);
}

void OpenPools::forget(const std::string& name) {
  std::string key;
  if (!key_of(name, key)) return;
  std::lock_guard lock(mutex_);
  kept_.erase(key);
}

std::size_t OpenPools::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace tarnwick::serve
