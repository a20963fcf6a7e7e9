// The pool snapshot document of the browser pages: every pool of the served
// directory as its information record plus the layout of its ring. A cache
// kept between snapshots lets a watcher open only the pools whose
// information, message ages aside, has changed, and tells whether anything
// did.
#pragma once

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/info.hpp"

namespace tarnwick::serve {

// Frames listed per pool at most; a pool that retains more is sent without
// its frame list.
inline constexpr std::uint64_t kSnapshotMaxFrames = 4096;

struct CachedPool {
  core::PoolInfo info;  // as read by the snapshot that stored it, ages included
  nlohmann::json ring;  // the ring record stored with it, or null
};

// Keyed by pool file path; std::filesystem::path compares component by
// component, bytewise within one.
using PoolSnapshotCache = std::map<std::filesystem::path, CachedPool>;

struct PoolSnapshot {
  nlohmann::json document;  // {"pools": [...]}
  // The set of pools or any pool's information (ages aside) differs from
  // what the cache held before.
  bool changed = false;
};

// The information with both message ages cleared, for change detection.
core::PoolInfo pool_info_without_ages(core::PoolInfo info);

// The ring record of one pool file: {"first", "frames", "head", "tail"},
// or null when the pool does not open or its frames cannot be listed.
nlohmann::json read_ring_record(const std::filesystem::path& pool_path);

// Blocking. Lists the directory's pools; a listing failure leaves the cache
// untouched. On success the cache holds exactly the pools listed now.
core::Result<PoolSnapshot> snapshot_pool_directory(const std::filesystem::path& pool_dir, PoolSnapshotCache& cache);

}  // namespace tarnwick::serve
