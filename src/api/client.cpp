/*
 * Serves the pools of one directory straight from their files. A call with a target resolves it to
 * a path first; those that read or append then open the pool, do one piece of work and let the
 * handle go, so nothing carries over to the next call. The two tail calls instead hand the open
 * pool to the object they return. Listing goes through list_pool_files, which judges entries by
 * name, and list_pool_file_paths, which keeps the regular files.
 */
#include "api/client.hpp"

#include <cerrno>
#include <memory>

#include "api/messages.hpp"
#include "core/plan.hpp"
#include "platform/directory.hpp"

namespace tarnwick::api {
using core::io_category;
using core::CreateOptions;
using core::Durability;
using core::Error;
using core::ErrorKind;
using core::IoCategory;
using core::Pool;
using core::PoolInfo;
using core::PoolTarget;
using core::Result;
using core::Status;
using core::StoredFrame;
using core::TailOptions;
using core::append_frame;
using core::create_pool_file;
using core::default_pool_dir;
using core::delete_pool_file;
using core::fail;
using core::has_pool_extension;
using core::io_error_kind;
using core::kIndexSlotSize;
using core::max_payload_len;
using core::now_unix_nanos;
using core::open_pool_file;
using core::read_pool_info;
using core::resolve_pool_target;
using core::snapshot_header;
using core::strip_pool_extension;

namespace {

// Picks the error kind once list_pool_files has dealt with a missing directory. For a file in the
// directory's place (ENOTDIR), both MissingIsEmpty policies give Io, while Fails leaves the choice
// to io_error_kind. The switch has no default, so a compiler can warn when an enumerator is added.
ErrorKind unopened_dir_kind(int code, UnopenedPoolDir unopened) {
  switch (unopened) {
    case UnopenedPoolDir::MissingIsEmpty:
      return io_category(code) == IoCategory::PermissionDenied ? ErrorKind::Permission : ErrorKind::Io;
    case UnopenedPoolDir::MissingIsEmptyElseIo:
      return ErrorKind::Io;
    case UnopenedPoolDir::Fails:
      break;
  }
  return io_error_kind(code);
}

}  // namespace

// The directory is read in full before any name is looked at, so a failure part way gives an error
// and not a partial list. Entries that are not regular files stay in, marked as such, for the
// caller to judge.
Result<std::vector<PoolFile>> list_pool_files(const std::filesystem::path& dir, UnopenedPoolDir unopened) {
  std::vector<PoolFile> out;
  auto entries = platform::list_directory(dir);
  if (!entries) {
    const platform::DirError& e = entries.error();
    // Tested before ENOENT below: a failed entry read must not pass for a missing directory and
    // turn into an empty list.
    if (e.step == platform::DirError::Step::Read) {
      return fail(
          Error(ErrorKind::Io).with_message("failed to read pool directory entry").with_path(dir).with_io_source(e.code));
    }
    // Only a directory that is not there is empty; a file in its place is an error.
    if (e.code == ENOENT && unopened != UnopenedPoolDir::Fails) return out;
    return fail(Error(unopened_dir_kind(e.code, unopened))
                    .with_message("failed to read pool directory")
                    .with_path(dir)
                    .with_io_source(e.code));
  }
  for (auto& entry : *entries) {
    if (has_pool_extension(entry.name)) out.push_back(PoolFile{dir / entry.name, entry.regular});
  }
  return out;
}

// Asks for MissingIsEmpty, so a pool directory not created yet gives an empty list. Nothing here
// sorts the paths.
Result<std::vector<std::filesystem::path>> list_pool_file_paths(const std::filesystem::path& dir) {
  auto files = list_pool_files(dir, UnopenedPoolDir::MissingIsEmpty);
  if (!files) return fail(std::move(files.error()));
  std::vector<std::filesystem::path> out;
  for (auto& file : *files) {
    if (file.regular) out.push_back(std::move(file.path));
  }
  return out;
}

LocalClient new_local_client() { return LocalClient(default_pool_dir()); }

Result<std::filesystem::path> LocalClient::pool_path(const PoolTarget& target) const {
  return resolve_pool_target(target, pool_dir_);
}

// The reply is read from the handle just created, without a second open. If that read fails, the
// error is returned although the file has been made; nothing here removes it.
Result<PoolInfo> LocalClient::create_pool(const PoolTarget& target, const CreateOptions& options) const {
  auto path = resolve_pool_target(target, pool_dir_);
  if (!path) return fail(std::move(path.error()));
  auto pool = create_pool_file(*path, options);
  if (!pool) return fail(std::move(pool.error()));
  return read_pool_info(*pool);
}

// The way in for pool_info and the append, fetch and tail calls, which leave the wait at its
// default. list_pools has its paths already and opens them itself.
Result<Pool> LocalClient::open_pool(const PoolTarget& target, const platform::LockWait& wait) const {
  auto path = resolve_pool_target(target, pool_dir_);
  if (!path) return fail(std::move(path.error()));
  return open_pool_file(*path, wait);
}

Result<PoolInfo> LocalClient::pool_info(const PoolTarget& target) const {
  auto pool = open_pool(target);
  if (!pool) return fail(std::move(pool.error()));
  return read_pool_info(*pool);
}

// Each handle goes at the end of its turn, so one pool is open at a time. With files a, b and c
// where b is deleted after the listing, the result is a and c. Any other failure fails the whole
// call, so a short list does not hide a pool that could not be read.
Result<std::vector<PoolInfo>> LocalClient::list_pools() const {
  auto paths = list_pool_file_paths(pool_dir_);
  if (!paths) return fail(std::move(paths.error()));
  std::vector<PoolInfo> out;
  out.reserve(paths->size());
  for (const auto& path : *paths) {
    auto pool = open_pool_file(path);
    if (!pool) {
      // Removed between the listing and the open.
      if (pool.error().kind() == ErrorKind::NotFound) continue;
      return fail(std::move(pool.error()));
    }
    auto info = read_pool_info(*pool);
    if (!info) return fail(std::move(info.error()));
    out.push_back(std::move(*info));
  }
  return out;
}

Status LocalClient::delete_pool(const PoolTarget& target) const {
  auto path = resolve_pool_target(target, pool_dir_);
  if (!path) return fail(std::move(path.error()));
  return delete_pool_file(*path);
}

namespace {

// A tail that owns the pool it reads.
class LocalPoolTail final : public PoolTail, public PoolFrameTail {
 public:
  // tail_ is built from the member pool_, since the parameter of nearly the same name has been
  // moved from by then.
  LocalPoolTail(Pool pool, TailOptions options) : pool_(std::move(pool)), tail_(pool_, std::move(options)) {}
  Result<std::optional<MessageWire>> next_message() override { return tail_.next_message(); }
  Result<std::optional<StoredFrame>> next_frame() override { return tail_.next_frame(); }

 private:
  // Must stay declared before tail_: members are initialized in this order and destroyed in
  // reverse, so the pool is there before the tail and outlives it.
  Pool pool_;
  Tail tail_;
};

}  // namespace

Error remote_ref_unsupported_error() {
  return Error(ErrorKind::Usage)
      .with_message("remote pools cannot be created, opened as files or deleted")
      .with_hint("Use a local pool name or path.");
}

Result<MessageWire> LocalClient::append(const PoolTarget& target, std::span<const std::uint8_t> payload,
                                        Durability durability) const {
  auto pool = open_pool(target);
  if (!pool) return fail(std::move(pool.error()));
  return append_lite3_message(*pool, payload, durability);
}

Result<MessageWire> LocalClient::fetch(const PoolTarget& target, std::uint64_t seq) const {
  auto pool = open_pool(target);
  if (!pool) return fail(std::move(pool.error()));
  return get_message(*pool, seq);
}

Result<StoredFrame> LocalClient::fetch_frame(const PoolTarget& target, std::uint64_t seq) const {
  auto pool = open_pool(target);
  if (!pool) return fail(std::move(pool.error()));
  return get_frame(*pool, seq);
}

// The open pool moves into the returned tail and lives as long as the caller keeps that object. A
// bad target or a failed open is reported here, before any tail exists.
Result<std::unique_ptr<PoolTail>> LocalClient::tail(const PoolTarget& target, TailOptions options) const {
  auto pool = open_pool(target);
  if (!pool) return fail(std::move(pool.error()));
  return std::unique_ptr<PoolTail>(std::make_unique<LocalPoolTail>(std::move(*pool), std::move(options)));
}

// Builds the same object as tail but hands it out through its frame interface, for callers that
// want stored frames.
Result<std::unique_ptr<PoolFrameTail>> LocalClient::tail_frames(const PoolTarget& target, TailOptions options) const {
  auto pool = open_pool(target);
  if (!pool) return fail(std::move(pool.error()));
  return std::unique_ptr<PoolFrameTail>(std::make_unique<LocalPoolTail>(std::move(*pool), std::move(options)));
}

Result<MessageWire> append_lite3_message(Pool& pool, std::span<const std::uint8_t> payload, Durability durability) {
  auto now = now_unix_nanos();
  if (!now) return fail(std::move(now.error()));
  // Validates, decodes tags and data and formats the time before anything
  // is stored; the payload then goes in unchanged with that same time.
  auto wire = decode_input_message(0, *now, payload);
  if (!wire) return fail(std::move(wire.error()));
  auto seq = append_frame(pool, payload, *now, durability);
  if (!seq) return fail(std::move(seq.error()));
  // The message was decoded with 0 as its sequence number, because the real one is known only
  // after the append.
  wire->seq = *seq;
  return std::move(*wire);
}

Result<std::uint64_t> pool_ring_size(const Pool& pool) {
  auto header = snapshot_header(pool);
  if (!header) return fail(std::move(header.error()));
  return header->ring_size;
}

// Uses the same formula as ring_max_payload, so an open pool and a planned ring of equal size give
// the same limit.
std::uint64_t pool_max_payload(const Pool& pool) { return max_payload_len(pool.header().ring_size); }

std::uint64_t ring_max_payload(std::uint64_t ring_bytes) { return max_payload_len(ring_bytes); }

// The core:: prefix is needed: without it the call would find this function itself and recurse
// without end.
std::string message_size_hint(std::uint64_t max_payload) { return core::message_size_hint(max_payload); }

std::uint64_t pool_index_bytes(std::uint32_t capacity) { return kIndexSlotSize * capacity; }

std::string_view pool_file_stem(std::string_view file_name) { return strip_pool_extension(file_name); }

}  // namespace tarnwick::api
