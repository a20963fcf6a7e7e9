// An open pool file: create, open, delete, the whole-file locks through which
// processes coordinate, the reader snapshot guard, the path identity check,
// and the resolution of a pool target into a file path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/durability.hpp"
#include "core/error.hpp"
#include "core/pool_name.hpp"
#include "core/ring_layout.hpp"
#include "platform/file.hpp"

namespace tarnwick::core {

class SnapshotGuard;
class WriterLock;
namespace detail {
struct PoolShared;
}

// An open pool, owned by one process and usable from several threads: reads
// take turns on the snapshot mutex, appends serialise on the writer lock.
class Pool {
 public:
  Pool(Pool&&) noexcept;
  Pool& operator=(Pool&&) noexcept;
  ~Pool();

  const std::filesystem::path& path() const { return path_; }
  // The header as this handle last saw it (set by open, refreshed by each
  // append through this handle). Readers never trust it.
  PoolHeader header() const;
  // The whole file, mapped shared and read-write.
  std::span<std::uint8_t> mapping() const { return mapping_.bytes(); }
  const platform::File& file() const { return file_; }
  const platform::Mapping& map() const { return mapping_; }

  // Used by append: records the header it read or published.
  void store_header(const PoolHeader& header);

 private:
  Pool(platform::Mapping mapping, std::filesystem::path path, platform::File file, platform::FileIdentity identity,
       PoolHeader header);

  friend Result<Pool> create_pool_file(const std::filesystem::path&, const CreateOptions&);
  friend Result<Pool> open_pool_file(const std::filesystem::path&, const platform::LockWait&);
  friend Result<SnapshotGuard> lock_snapshot(const Pool&, const platform::LockWait&);
  friend Result<WriterLock> lock_writer(const Pool&);
  friend Result<std::optional<WriterLock>> try_lock_writer(const Pool&);
  friend Status check_pool_identity(const Pool&);
  friend class WriterLock;

  platform::Mapping mapping_;
  std::filesystem::path path_;
  platform::File file_;
  platform::FileIdentity identity_;
  std::unique_ptr<detail::PoolShared> shared_;
};

Result<Pool> create_pool_file(const std::filesystem::path& path, const CreateOptions& options);
// Waits for the lock that guards the header only as `wait` allows.
Result<Pool> open_pool_file(const std::filesystem::path& path, const platform::LockWait& wait = {});
// Removes the pool file under the writer lock, after the identity check.
Status delete_pool_file(const std::filesystem::path& path);
Status check_mapping_size(std::uint64_t file_size);

// A reader's consistent view: the pool's snapshot mutex and the shared lock
// on the pool's own handle, released in the reverse order. A holder that
// unwinds by exception leaves the pool's snapshot lock unavailable.
class SnapshotGuard {
 public:
  SnapshotGuard(SnapshotGuard&& other) noexcept;
  SnapshotGuard& operator=(SnapshotGuard&&) = delete;
  SnapshotGuard(const SnapshotGuard&) = delete;
  ~SnapshotGuard();

 private:
  friend Result<SnapshotGuard> lock_snapshot(const Pool&, const platform::LockWait&);
  SnapshotGuard(detail::PoolShared* shared, int fd);
  detail::PoolShared* shared_;
  int fd_;
  int exceptions_;
};

// Waits for the shared lock only as `wait` allows (lock_wait_end tells).
Result<SnapshotGuard> lock_snapshot(const Pool& pool, const platform::LockWait& wait = {});
// The current header from the mapping, parsed and validated under the guard.
Result<PoolHeader> snapshot_header(const Pool& pool, const platform::LockWait& wait = {});
// The newest sequence number the mapped header shows right now, read without
// the snapshot lock. A poller uses it only to skip a locked step that could
// find nothing new: it may lag an append in progress, and the locked step
// that follows a change validates everything.
std::uint64_t peek_newest_seq(const Pool& pool);

// The exclusive whole-file lock an append holds, taken on an open file
// description of its own and released (and the description kept for the
// next append of this Pool) when it goes out of scope.
class WriterLock {
 public:
  WriterLock(WriterLock&& other) noexcept;
  WriterLock& operator=(WriterLock&&) = delete;
  WriterLock(const WriterLock&) = delete;
  ~WriterLock();

 private:
  friend Result<WriterLock> lock_writer(const Pool&);
  friend Result<std::optional<WriterLock>> try_lock_writer(const Pool&);
  WriterLock(const Pool* pool, platform::File handle) : pool_(pool), handle_(std::move(handle)) {}
  const Pool* pool_;
  platform::File handle_;
};

// Takes the exclusive lock and checks that the pool path still names this
// pool's file: what an append does before it reads the header.
Result<WriterLock> lock_writer(const Pool& pool);
// The same without waiting: nothing while another description holds a lock
// on the file.
Result<std::optional<WriterLock>> try_lock_writer(const Pool& pool);

// Corrupt "malformed frame in the retained ring" with path, offset and hint.
Error malformed_frame_error(const Pool& pool, std::uint64_t offset);

// Succeeds when `path` still names the file open as `locked`.
Status check_path_identity(const platform::File& locked, const std::filesystem::path& path);
// The same for an open pool, which also fails when the file is now shorter
// than its mapping or the mapping has faulted; one stat of the path.
Status check_pool_identity(const Pool& pool);
// Fails with `Io` once an access to the pool's mapping has faulted (the file
// shrank or the disk had no room for a page); no system call.
Status check_pool_mapping(const Pool& pool);

std::filesystem::path default_pool_dir();

struct PoolTarget {
  enum class Kind { Name, Path, Remote };
  Kind kind = Kind::Name;
  std::string text;             // Name and Remote
  std::filesystem::path path;  // Path

  static PoolTarget name(std::string n) { return {Kind::Name, std::move(n), {}}; }
  static PoolTarget file(std::filesystem::path p) { return {Kind::Path, {}, std::move(p)}; }
  static PoolTarget remote(std::string r) { return {Kind::Remote, std::move(r), {}}; }
};

Result<std::filesystem::path> resolve_pool_target(const PoolTarget& target, const std::filesystem::path& dir);
std::string pool_target_to_string(const PoolTarget& target);

// A path as UTF-8 text, each invalid byte replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

// Stores one payload (already confirmed to be a stored message payload) with
// the given time, under the writer lock; gives its sequence number. Defined
// in append.cpp.
Result<std::uint64_t> append_frame(Pool& pool, std::span<const std::uint8_t> payload, std::uint64_t time_ns,
                                   Durability durability);

// One payload of a group append; the append sets its sequence number and time.
struct GroupFrame {
  std::span<const std::uint8_t> payload;
  std::uint64_t seq = 0;
  std::uint64_t time_ns = 0;
};
// How far a group append went: the frames before `stored` are stored, and
// `status` holds the failure of the frame at `stored`, if any; after a
// failed flush, `stored` is 0 and the failure is that of the `written`
// frames, which are in the ring unflushed.
struct GroupAppended {
  std::size_t stored = 0;
  std::size_t written = 0;
  Status status;
};
// Stores the payloads in order under one hold of the writer lock and one
// identity check, each as append_frame would store it with the current time
// read as its turn comes; stops at the first failure. Under Flush the
// frames are flushed together at the end and count as stored only once
// that is done (a failed flush leaves them in the ring, stored 0, as a
// single append's failed flush leaves its frame). Defined in append.cpp.
GroupAppended append_frames(Pool& pool, std::span<GroupFrame> frames, Durability durability);
// append_frames by a writer that already holds `lock`, a writer lock of
// `pool`: the identity check made when it was taken stands for the whole
// hold (a delete takes the lock first), so the groups one writer stores in
// a row cost one lock and one check. Defined in append.cpp.
GroupAppended append_frames_locked(Pool& pool, const WriterLock& lock, std::span<GroupFrame> frames,
                                   Durability durability);

}  // namespace tarnwick::core
