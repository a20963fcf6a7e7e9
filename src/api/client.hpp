// The facade over the pools of one pool directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/message.hpp"
#include "api/pool_client.hpp"
#include "api/validation.hpp"
#include "core/durability.hpp"
#include "core/error.hpp"
#include "core/info.hpp"
#include "core/pool.hpp"
#include "core/rfc3339.hpp"

namespace tarnwick::api {

// The client of the pools of one pool directory. Holds only the directory:
// no open file, lock or cache; safe to share.
class LocalClient final : public PoolClient {
 public:
  explicit LocalClient(std::filesystem::path pool_dir) : pool_dir_(std::move(pool_dir)) {}

  const std::filesystem::path& pool_dir() const { return pool_dir_; }
  // The file the client opens for `target`: a name's file in the pool
  // directory (Usage for a text that is no pool name), a path as given.
  core::Result<std::filesystem::path> pool_path(const core::PoolTarget& target) const;
  LocalClient with_pool_dir(const std::filesystem::path& dir) && {
    pool_dir_ = dir;
    return std::move(*this);
  }

  core::Result<core::PoolInfo> create_pool(const core::PoolTarget& target, const core::CreateOptions& options) const override;
  core::Result<core::Pool> open_pool(const core::PoolTarget& target, const platform::LockWait& wait = {}) const override;
  core::Result<core::PoolInfo> pool_info(const core::PoolTarget& target) const override;
  core::Result<std::vector<core::PoolInfo>> list_pools() const override;
  core::Status delete_pool(const core::PoolTarget& target) const override;
  core::Result<MessageWire> append(const core::PoolTarget& target, std::span<const std::uint8_t> payload,
                             core::Durability durability) const override;
  core::Result<MessageWire> fetch(const core::PoolTarget& target, std::uint64_t seq) const override;
  core::Result<core::StoredFrame> fetch_frame(const core::PoolTarget& target, std::uint64_t seq) const override;
  core::Result<std::unique_ptr<PoolTail>> tail(const core::PoolTarget& target, core::TailOptions options) const override;
  core::Result<std::unique_ptr<PoolFrameTail>> tail_frames(const core::PoolTarget& target, core::TailOptions options) const override;
  core::Result<ValidationReport> validate_pool(const core::PoolTarget& target) const;

 private:
  std::filesystem::path pool_dir_;
};

// A client of the default pool directory.
LocalClient new_local_client();

// Appends a ready payload with the current time; the reply's time is exactly
// the stored one.
core::Result<MessageWire> append_lite3_message(core::Pool& pool, std::span<const std::uint8_t> payload, core::Durability durability);
// Where a payload went: its sequence number and stored time.
struct AppendedFrame {
  std::uint64_t seq = 0;
  std::uint64_t time_ns = 0;
};
// The stream path: appends a payload its caller has already validated (the
// message stream reader checks every Lite3 input and builds the others
// itself) with the current time; no message record is built. Inline, so
// that a stream pays for no call beyond the append's own.
inline core::Result<AppendedFrame> append_lite3_payload(core::Pool& pool, std::span<const std::uint8_t> payload,
                                                  core::Durability durability) {
  auto now = core::now_unix_nanos();
  if (!now) return core::fail(std::move(now.error()));
  auto seq = core::append_frame(pool, payload, *now, durability);
  if (!seq) return core::fail(std::move(seq.error()));
  return AppendedFrame{*seq, *now};
}

// The grouped stream path: payloads its caller has validated, stored in
// order under one hold of the writer lock, each with its own current time
// (the pool engine's append_frames).
using GroupFrame = core::GroupFrame;
using GroupAppended = core::GroupAppended;
inline GroupAppended append_lite3_payloads(core::Pool& pool, std::span<GroupFrame> frames,
                                           core::Durability durability) {
  return core::append_frames(pool, frames, durability);
}

// The size of an open pool's ring, from a fresh snapshot of its header.
core::Result<std::uint64_t> pool_ring_size(const core::Pool& pool);
// The largest payload an open pool stores, from the header its handle last
// saw (a ring never changes size): no system call.
std::uint64_t pool_max_payload(const core::Pool& pool);
// The largest payload whose frame takes at most `ring_bytes` of a ring.
std::uint64_t ring_max_payload(std::uint64_t ring_bytes);
// The hint of every refusal of a message for its size, naming that limit.
std::string message_size_hint(std::uint64_t max_payload);
// The bytes an index of `capacity` slots takes in a pool file.
std::uint64_t pool_index_bytes(std::uint32_t capacity);
// The pool name a pool file name stands for: the name less the pool
// extension, when it has one.
std::string_view pool_file_stem(std::string_view file_name);

// What a pool listing makes of a pool directory it cannot open.
enum class UnopenedPoolDir : std::uint8_t {
  // A missing directory has no pools; any other failure is Permission when
  // access is denied, else Io.
  MissingIsEmpty,
  // A missing directory has no pools; any other failure is Io.
  MissingIsEmptyElseIo,
  // Every failure is an error of the kind of the OS error (a missing
  // directory is NotFound).
  Fails,
};

// One entry of a pool directory with the pool extension.
struct PoolFile {
  std::filesystem::path path;
  bool regular = false;  // a regular file, or a link to one
};

// The entries of `dir` with the pool extension (compared byte for byte),
// whatever their type, in directory order. An entry that cannot be read
// fails the listing with Io "failed to read pool directory entry".
core::Result<std::vector<PoolFile>> list_pool_files(const std::filesystem::path& dir, UnopenedPoolDir unopened);
// The regular files among them, a missing directory having none: the pools
// the client lists. A directory or socket with the extension is not a pool
// and would only fail to open.
core::Result<std::vector<std::filesystem::path>> list_pool_file_paths(const std::filesystem::path& dir);

}  // namespace tarnwick::api
