// The pools a server keeps open across its requests, by path, so that a
// request pays one stat instead of an open, a mapping and their undoing.
// A kept pool is used only while its path still names the file it opened;
// otherwise (deleted, re-created, cut short) the request opens afresh and
// gets what a fresh open gives. Bounded: the least recently used is closed
// first, once its last user lets go.
//
// Each kept pool also carries the count of the appends this server made to
// it, which tails wait on instead of sleeping out their whole poll, and
// the group commit of its concurrent appends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/error.hpp"
#include "core/pool.hpp"
#include "platform/thread.hpp"
#include "serve/grouped_appends.hpp"

namespace tarnwick::serve {

// Appends made in this process, counted; waiters are woken by each.
class AppendSignal {
 public:
  std::uint64_t count() const { return count_.load(); }
  void notify();
  // Waits at most `most` for the count to differ from `seen`.
  void wait_change(std::uint64_t seen, std::chrono::nanoseconds most);

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint32_t> waiters_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
};

struct OpenPool {
  explicit OpenPool(core::Pool opened) : pool(std::move(opened)) {}
  core::Pool pool;
  AppendSignal appended;
  GroupedAppends appends;
};
using OpenPoolRef = std::shared_ptr<OpenPool>;

class OpenPools {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;

  explicit OpenPools(std::filesystem::path pool_dir, std::size_t capacity = kDefaultCapacity);

  // The pool `name` as LocalClient::open_pool opens it, errors and all.
  core::Result<OpenPoolRef> open(const std::string& name);
  // The pool `name` when it is kept open already, without a look at its
  // path (the writer checks that under its lock); else nothing.
  OpenPoolRef kept(const std::string& name);
  // Closes the kept pool of `name`, if any (after a delete).
  void forget(const std::string& name);
  std::size_t size() const;

 private:
  struct Kept {
    OpenPoolRef pool;
    std::uint64_t last_use = 0;
  };
  OpenPoolRef find(const std::string& key);
  void keep(const std::string& key, OpenPoolRef pool);
  // The key of pool `name`, the native text of its path, into `key`: made
  // from the directory's prefix without a path's parse and copies, which
  // cost a request more than the rest of its lookup.
  core::Status key_of(std::string_view name, std::string& key) const;

  const std::filesystem::path pool_dir_;
  const std::string key_prefix_;  // the native text of pool_dir_ / "", separator and all
  const std::size_t capacity_;
  mutable platform::BriefMutex mutex_;
  std::unordered_map<std::string, Kept> kept_;
  std::uint64_t uses_ = 0;
};

}  // namespace tarnwick::serve
