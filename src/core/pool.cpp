#include "core/utf8.hpp"
#include "core/pool.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/env.hpp"

namespace tarnwick::core {

namespace detail {

struct PoolShared {
  // Readers of one Pool take turns on this before the shared file lock.
  std::mutex snapshot_mu;
  std::atomic<bool> snapshot_poisoned{false};
  // The handle's last seen header.
  mutable std::mutex header_mu;
  PoolHeader header;
  // Open file descriptions of this file that appends lock on, kept between
  // appends; each append takes one of its own, so threads exclude each other.
  std::mutex writers_mu;
  std::vector<platform::File> idle_writers;
};

}  // namespace detail

namespace {

constexpr std::string_view kAlreadyExistsHint = "Choose a different name or delete the existing pool first.";

Error with_io(ErrorKind kind, int code, const std::filesystem::path& path, std::string_view message = {}) {
  Error e(kind);
  if (!message.empty()) e.set_message(message);
  return std::move(e).with_path(path).with_io_source(code);
}

Error pool_exists_error(const std::filesystem::path& path) {
  return with_io(ErrorKind::AlreadyExists, EEXIST, path, "pool already exists").with_hint(kAlreadyExistsHint);
}

// The pool-file creation failure of step "create the file new", by I/O kind.
Error create_file_error(int code, const std::filesystem::path& path) {
  switch (io_error_kind(code)) {
    case ErrorKind::NotFound:
      return io_error(code, path, "parent directory not found");
    case ErrorKind::Permission:
      return io_error(code, path, "failed to create pool file (permission denied)");
    case ErrorKind::AlreadyExists:
      return pool_exists_error(path);
    default:
      return io_error(code, path, "failed to create pool file");
  }
}

// A failure to open an existing pool file, as open and delete report it.
Error open_failure(int code, const std::filesystem::path& path) {
  return io_error(code, path, io_error_kind(code) == ErrorKind::NotFound ? "not found" : "failed to open pool file");
}

std::filesystem::path parent_dir_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

Pool::Pool(platform::Mapping mapping, std::filesystem::path path, platform::File file,
           platform::FileIdentity identity, PoolHeader header)
    : mapping_(std::move(mapping)),
      path_(std::move(path)),
      file_(std::move(file)),
      identity_(identity),
      shared_(std::make_unique<detail::PoolShared>()) {
  shared_->header = header;
}

Pool::Pool(Pool&&) noexcept = default;
Pool& Pool::operator=(Pool&&) noexcept = default;
Pool::~Pool() = default;

PoolHeader Pool::header() const {
  std::lock_guard lock(shared_->header_mu);
  return shared_->header;
}

void Pool::store_header(const PoolHeader& header) {
  std::lock_guard lock(shared_->header_mu);
  shared_->header = header;
}

Status check_mapping_size(std::uint64_t file_size) {
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
  if (file_size > limit) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("pool size exceeds this process's " + std::to_string(limit) + "-byte mapping limit")
                    .with_hint("Choose a smaller pool or use a 64-bit Tarnwick build."));
  }
  return {};
}

Result<Pool> create_pool_file(const std::filesystem::path& path, const CreateOptions& options) {
  if (auto ok = check_mapping_size(options.file_size); !ok) return fail(std::move(ok.error()).with_path(path));
  const std::uint32_t capacity = default_index_capacity(options);
  auto header = build_header(options.file_size, capacity);
  if (!header) return fail(std::move(header.error()));

  if (auto parent = path.parent_path(); !parent.empty()) {
    std::filesystem::path failed = parent;
    if (int rc = platform::make_private_dirs(parent, &failed); rc != 0) {
      const bool denied = io_error_kind(rc) == ErrorKind::Permission;
      return fail(io_error(rc, parent,
                           denied ? "failed to create pool directory (permission denied)"
                                  : "failed to create pool directory"));
    }
  }
  // Refuse early so an existing pool does not cost a full allocation first;
  // the link below still refuses a pool that appears meanwhile.
  if (platform::path_entry_exists(path)) return fail(pool_exists_error(path));

  // Built unnamed and linked into place, so that a crash never leaves a
  // half-made pool under its name.
  auto temp = platform::TempFile::create(parent_dir_of(path), path.filename().string());
  if (!temp) return fail(create_file_error(temp.error(), path));
  platform::File& file = temp->file();
  if (int rc = platform::allocate_file(file.fd(), options.file_size); rc != 0) {
    return fail(io_error(rc, path, "failed to size pool file"));
  }
  if (auto ok = write_header_page(file, *header, path); !ok) return fail(std::move(ok.error()));
  if (int rc = temp->link_to(path); rc != 0) return fail(create_file_error(rc, path));

  auto length = platform::stat_fd(file.fd());
  if (!length) return fail(io_error(length.error(), path, "failed to mmap pool file"));
  auto mapping = platform::map_shared(file.fd(), static_cast<std::size_t>(length->length));
  if (!mapping) return fail(io_error(mapping.error(), path, "failed to mmap pool file"));
  std::memset(mapping->data() + header->index_offset, 0, header->ring_offset - header->index_offset);
  auto identity = platform::identity_of(file.fd());
  if (!identity) return fail(io_error(identity.error(), path));
  return Pool(std::move(*mapping), path, std::move(file), *identity, *header);
}

Result<Pool> open_pool_file(const std::filesystem::path& path, const platform::LockWait& wait) {
  // Non-blocking, so that a FIFO under a pool name cannot hang the open.
  auto file = platform::open_file(path, O_RDWR | O_NONBLOCK);
  if (!file) {
    if (file.error() == EISDIR) return fail(io_error(file.error(), path, "pool path is not a regular file"));
    return fail(open_failure(file.error(), path));
  }
  auto st = platform::stat_fd(file->fd());
  if (!st) return fail(with_io(ErrorKind::Io, st.error(), path));
  if (!st->regular) {
    return fail(Error(ErrorKind::Io).with_message("pool path is not a regular file").with_path(path));
  }
  if (auto ok = check_mapping_size(st->length); !ok) return fail(std::move(ok.error()).with_path(path));
  if (int rc = platform::lock_shared(file->fd(), wait); rc != 0) return fail(lock_error(rc, path));

  Result<PoolHeader> header = read_header_page(*file, path);
  if (header) {
    if (auto ok = validate_header(*header, st->length); !ok) header = fail(std::move(ok.error()));
  }
  platform::SysResult<platform::Mapping> mapping = std::unexpected(0);
  if (header) mapping = platform::map_shared(file->fd(), static_cast<std::size_t>(st->length));
  platform::unlock(file->fd());
  if (!header) return fail(std::move(header.error()));
  if (!mapping) return fail(with_io(ErrorKind::Io, mapping.error(), path));

  auto identity = platform::identity_of(file->fd());
  if (!identity) return fail(with_io(ErrorKind::Io, identity.error(), path));
  return Pool(std::move(*mapping), path, std::move(*file), *identity, *header);
}

namespace {
// Delete removes only what opens as a pool: a mistyped path must not cost
// an unrelated file.
Status check_is_pool(const platform::File& file, const std::filesystem::path& path) {
  auto st = platform::stat_fd(file.fd());
  if (!st) return fail(with_io(ErrorKind::Io, st.error(), path));
  Status ok;
  if (!st->regular) {
    ok = fail(Error(ErrorKind::Io).with_message("pool path is not a regular file"));
  } else if (auto header = read_header_page(file, path); !header) {
    ok = fail(std::move(header.error()));
  } else {
    ok = validate_header(*header, st->length);
  }
  if (ok) return ok;
  return fail(Error(ErrorKind::Corrupt)
                  .with_message("not a pool file; nothing was deleted")
                  .with_hint("Check the name or path; only pool files are deleted.")
                  .with_path(path)
                  .with_error_source(std::move(ok.error())));
}
}  // namespace

Status delete_pool_file(const std::filesystem::path& path) {
  auto file = platform::open_file(path, O_RDONLY | O_NONBLOCK);
  if (!file) return fail(open_failure(file.error(), path));
  if (int rc = platform::lock_exclusive(file->fd()); rc != 0) return fail(lock_error(rc, path));
  Status result = check_path_identity(*file, path);
  if (result) result = check_is_pool(*file, path);
  if (result) {
    if (int rc = platform::remove_file(path); rc != 0) result = fail(io_error(rc, path, "failed to delete pool"));
  }
  platform::unlock(file->fd());
  return result;
}

SnapshotGuard::SnapshotGuard(detail::PoolShared* shared, int fd)
    : shared_(shared), fd_(fd), exceptions_(std::uncaught_exceptions()) {}

SnapshotGuard::SnapshotGuard(SnapshotGuard&& other) noexcept
    : shared_(other.shared_), fd_(other.fd_), exceptions_(other.exceptions_) {
  other.shared_ = nullptr;
}

SnapshotGuard::~SnapshotGuard() {
  if (!shared_) return;
  if (std::uncaught_exceptions() > exceptions_) shared_->snapshot_poisoned.store(true);
  platform::unlock(fd_);
  shared_->snapshot_mu.unlock();
}

Result<SnapshotGuard> lock_snapshot(const Pool& pool, const platform::LockWait& wait) {
  detail::PoolShared* shared = pool.shared_.get();
  shared->snapshot_mu.lock();
  if (shared->snapshot_poisoned.load()) {
    shared->snapshot_mu.unlock();
    return fail(ErrorKind::Internal, "pool snapshot lock is unavailable");
  }
  if (int rc = platform::lock_shared(pool.file_.fd(), wait); rc != 0) {
    shared->snapshot_mu.unlock();
    return fail(lock_error(rc, pool.path_));
  }
  SnapshotGuard guard(shared, pool.file_.fd());
  if (auto ok = check_pool_mapping(pool); !ok) return fail(std::move(ok.error()));
  return guard;
}

Result<PoolHeader> snapshot_header(const Pool& pool, const platform::LockWait& wait) {
  auto guard = lock_snapshot(pool, wait);
  if (!guard) return fail(std::move(guard.error()));
  return load_mapped_header(pool.mapping());
}

[[gnu::hot]] std::uint64_t peek_newest_seq(const Pool& pool) { return peek_header_newest_seq(pool.mapping().data()); }

WriterLock::WriterLock(WriterLock&& other) noexcept : pool_(other.pool_), handle_(std::move(other.handle_)) {
  other.pool_ = nullptr;
}

WriterLock::~WriterLock() {
  if (!pool_ || !handle_.valid()) return;
  platform::unlock(handle_.fd());
  detail::PoolShared* shared = pool_->shared_.get();
  std::lock_guard lock(shared->writers_mu);
  shared->idle_writers.push_back(std::move(handle_));
}

namespace {
// A description of the pool file of its own for one writer: an idle one
// kept from an earlier append, else a fresh one.
Result<platform::File> writer_handle(const Pool& pool, detail::PoolShared& shared) {
  {
    std::lock_guard lock(shared.writers_mu);
    if (!shared.idle_writers.empty()) {
      platform::File handle = std::move(shared.idle_writers.back());
      shared.idle_writers.pop_back();
      return handle;
    }
  }
  auto fresh = platform::reopen_fd(pool.file().fd(), O_RDONLY);
  if (!fresh) return fail(with_io(ErrorKind::Io, fresh.error(), pool.path()));
  return std::move(*fresh);
}

// A description that took no lock goes back to the idle ones.
void return_writer_handle(detail::PoolShared& shared, platform::File handle) {
  std::lock_guard lock(shared.writers_mu);
  shared.idle_writers.push_back(std::move(handle));
}
}  // namespace

Result<WriterLock> lock_writer(const Pool& pool) {
  auto handle = writer_handle(pool, *pool.shared_);
  if (!handle) return fail(std::move(handle.error()));
  if (int rc = platform::lock_exclusive(handle->fd()); rc != 0) return fail(lock_error(rc, pool.path_));
  WriterLock locked(&pool, std::move(*handle));
  if (auto ok = check_pool_identity(pool); !ok) return fail(std::move(ok.error()));
  return locked;
}

Result<std::optional<WriterLock>> try_lock_writer(const Pool& pool) {
  auto handle = writer_handle(pool, *pool.shared_);
  if (!handle) return fail(std::move(handle.error()));
  if (int rc = platform::try_lock_exclusive(handle->fd()); rc != 0) {
    return_writer_handle(*pool.shared_, std::move(*handle));
    if (rc == EWOULDBLOCK) return std::optional<WriterLock>();
    return fail(lock_error(rc, pool.path_));
  }
  WriterLock locked(&pool, std::move(*handle));
  if (auto ok = check_pool_identity(pool); !ok) return fail(std::move(ok.error()));
  return std::optional<WriterLock>(std::move(locked));
}

Error malformed_frame_error(const Pool& pool, std::uint64_t offset) {
  return Error(ErrorKind::Corrupt)
      .with_message("malformed frame in the retained ring")
      .with_hint("Run `tarnwick doctor` to inspect the pool.")
      .with_path(pool.path())
      .with_offset(offset);
}

namespace {
Status compare_identity(const platform::FileIdentity& held, const std::filesystem::path& path,
                        std::uint64_t* length = nullptr) {
  auto now = platform::identity_of_path(path, length);
  if (!now) return fail(open_failure(now.error(), path));
  if (*now != held) {
    return fail(Error(ErrorKind::NotFound)
                    .with_message("pool path now refers to a different file")
                    .with_hint("Open the pool again before writing.")
                    .with_path(path));
  }
  return {};
}
}  // namespace

Status check_path_identity(const platform::File& locked, const std::filesystem::path& path) {
  auto held = platform::identity_of(locked.fd());
  if (!held) return fail(with_io(ErrorKind::Io, held.error(), path));
  return compare_identity(*held, path);
}

// Every description this Pool locks on is a re-open of its own handle, so
// the identity taken at open stands for all of them; the check costs one
// stat of the path, which also gives the length: a file cut shorter than the
// mapping would fault on the next access past its end.
namespace {
Status compare_length(const Pool& pool, std::uint64_t length) {
  if (length >= pool.map().size()) return {};
  return fail(Error(ErrorKind::Corrupt)
                  .with_message("pool file is shorter than when it was opened (" + std::to_string(length) + " of " +
                                std::to_string(pool.map().size()) + " bytes)")
                  .with_hint("The file was truncated while open; recreate the pool or restore it.")
                  .with_path(pool.path()));
}
}  // namespace

Status check_pool_identity(const Pool& pool) {
  if (auto ok = check_pool_mapping(pool); !ok) return ok;
  std::uint64_t length = 0;
  if (auto ok = compare_identity(pool.identity_, pool.path_, &length); !ok) return ok;
  return compare_length(pool, length);
}

Status check_pool_mapping(const Pool& pool) {
  if (!pool.map().faulted()) return {};
  return fail(Error(ErrorKind::Io)
                  .with_message("pool file could not back its mapping (the file shrank or the disk is full)")
                  .with_hint("Check the file and the free disk space, then open the pool again.")
                  .with_path(pool.path()));
}

std::filesystem::path default_pool_dir() {
  const auto home = platform::home_dir();
  std::filesystem::path base = home ? *home / ".tarnwick" : std::filesystem::path(".tarnwick");
  return base / "pools";
}

Result<std::filesystem::path> resolve_pool_target(const PoolTarget& target, const std::filesystem::path& dir) {
  switch (target.kind) {
    case PoolTarget::Kind::Name: {
      auto p = pool_name_to_path(target.text, dir);
      if (p) return *p;
      return fail(pool_name_error(p.error()));
    }
    case PoolTarget::Kind::Path:
      return target.path;
    case PoolTarget::Kind::Remote:
      break;
  }
  return fail(ErrorKind::Usage, "remote pool refs are not supported in v0");
}

std::string pool_target_to_string(const PoolTarget& target) {
  return target.kind == PoolTarget::Kind::Path ? path_text_lossy(target.path) : target.text;
}

std::string path_text_lossy(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace tarnwick::core
