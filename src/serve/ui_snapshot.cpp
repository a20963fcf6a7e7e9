/*
 * Builds one JSON document from the pools of a directory and keeps a cache in step with it. The
 * pools are listed and sorted, then each is compared with its cached information: a match reuses
 * the stored ring record, anything else opens the pool file. The new cache is built beside the old
 * one and replaces it at the end.
 */
#include "serve/ui_snapshot.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "core/pool.hpp"
#include "core/utf8.hpp"
#include "pool_info_json/pool_info_json.hpp"

namespace tarnwick::serve {
using core::PoolInfo;
using core::Result;
using core::RingLayout;
using core::fail;
using core::list_ring_frames;
using core::lossy_utf8;
using core::open_pool_file;

using pool_info_json::pool_info_json;

namespace fs = std::filesystem;

// Works on its own copy, so the caller's information keeps its ages for the document.
PoolInfo pool_info_without_ages(PoolInfo info) {
  if (info.metrics) {
    info.metrics->age.oldest_age_ms.reset();
    info.metrics->age.newest_age_ms.reset();
  }
  return info;
}

nlohmann::json read_ring_record(const fs::path& pool_path) {
  auto pool = open_pool_file(pool_path);
  if (!pool) return nullptr;
  Result<RingLayout> layout = list_ring_frames(*pool, kSnapshotMaxFrames);
  if (!layout) return nullptr;
  nlohmann::json frames = nullptr;
  nlohmann::json first = nullptr;
  if (layout->frames) {
    frames = nlohmann::json::array();
    for (const core::RingFrame& f : *layout->frames) frames.push_back(nlohmann::json::array({f.offset, f.length}));
    // An empty list gives `frames` [] and `first` null; a missing list leaves both null, while
    // head and tail are still sent.
    if (!layout->frames->empty()) first = layout->frames->front().seq;
  }
  nlohmann::json ring = nlohmann::json::object();
  ring["first"] = std::move(first);
  ring["frames"] = std::move(frames);
  ring["head"] = layout->head;
  ring["tail"] = layout->tail;
  return ring;
}

Result<PoolSnapshot> snapshot_pool_directory(const fs::path& pool_dir, PoolSnapshotCache& cache) {
  auto listed = api::LocalClient(pool_dir).list_pools();
  if (!listed) return fail(std::move(listed.error()));
  std::vector<PoolInfo> pools = std::move(*listed);
  std::stable_sort(pools.begin(), pools.end(), [](const PoolInfo& a, const PoolInfo& b) { return a.path < b.path; });

  PoolSnapshot snapshot;
  // The count catches removals that the loop cannot see: cache {a, b} against listing {a} matches
  // a, but 1 != 2. A swap of b for c keeps the count, and c then misses the cache.
  snapshot.changed = pools.size() != cache.size();
  PoolSnapshotCache fresh;
  nlohmann::json entries = nlohmann::json::array();
  for (PoolInfo& info : pools) {
    nlohmann::json ring;
    auto cached = cache.find(info.path);
    if (cached != cache.end() && pool_info_without_ages(cached->second.info) == pool_info_without_ages(info)) {
      ring = cached->second.ring;
    } else {
      snapshot.changed = true;
      ring = read_ring_record(info.path);
    }
    nlohmann::json entry = pool_info_json(lossy_utf8(info.path.stem().native()), info);
    entry["ring"] = ring;
    entries.push_back(std::move(entry));
    // The key is copied before `info` is moved away in the next statement; the entry above also
    // needed both values intact.
    fs::path key = info.path;
    fresh.insert_or_assign(std::move(key), CachedPool{std::move(info), std::move(ring)});
  }
  cache = std::move(fresh);
  snapshot.document = nlohmann::json::object();
  snapshot.document["pools"] = std::move(entries);
  return snapshot;
}

}  // namespace tarnwick::serve
