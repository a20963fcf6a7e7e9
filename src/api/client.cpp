#include "api/client.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace tarnwick {
namespace {

// The text after the last ".", where a name whose only "." leads has none.
bool has_pool_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "tarnwick";
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<std::vector<std::filesystem::path>> list_pool_file_paths(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) {
    const int code = errno;
    // Only a missing directory is empty; a file in its place is an error.
    if (code == ENOENT) return out;
    const ErrorKind kind = io_category(code) == IoCategory::PermissionDenied ? ErrorKind::Permission : ErrorKind::Io;
    return fail(Error(kind).with_message("failed to read pool directory").with_path(dir).with_io_source(code));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return fail(Error(ErrorKind::Io)
                        .with_message("failed to read pool directory entry")
                        .with_path(dir)
                        .with_io_source(errno));
      }
      break;
    }
    if (!has_pool_extension(entry->d_name)) continue;
    std::filesystem::path path = dir / entry->d_name;
    // Only regular files (a link to one counts); a directory or socket with
    // the pool extension is not a pool and would only fail to open.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(std::move(path));
  }
  return out;
}

}  // namespace tarnwick

#include "api/messages.hpp"

namespace tarnwick {

LocalClient new_local_client() { return LocalClient(default_pool_dir()); }

Result<PoolInfo> LocalClient::create_pool(const PoolTarget& target, const CreateOptions& options) const {
  auto path = resolve_pool_target(target, pool_dir_);
  if (!path) return fail(std::move(path.error()));
  auto pool = create_pool_file(*path, options);
  if (!pool) return fail(std::move(pool.error()));
  return read_pool_info(*pool);
}

Result<Pool> LocalClient::open_pool(const PoolTarget& target) const {
  auto path = resolve_pool_target(target, pool_dir_);
  if (!path) return fail(std::move(path.error()));
  return open_pool_file(*path);
}

Result<PoolInfo> LocalClient::pool_info(const PoolTarget& target) const {
  auto pool = open_pool(target);
  if (!pool) return fail(std::move(pool.error()));
  return read_pool_info(*pool);
}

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

Result<MessageWire> append_lite3_message(Pool& pool, std::span<const std::uint8_t> payload, Durability durability) {
  auto now = now_unix_nanos();
  if (!now) return fail(std::move(now.error()));
  // Validates, decodes tags and data and formats the time before anything
  // is stored; the payload then goes in unchanged with that same time.
  auto wire = decode_message_parts(0, *now, payload);
  if (!wire) return fail(std::move(wire.error()));
  auto seq = append_frame(pool, payload, *now, durability);
  if (!seq) return fail(std::move(seq.error()));
  wire->seq = *seq;
  return std::move(*wire);
}

Result<AppendedFrame> append_lite3_payload(Pool& pool, std::span<const std::uint8_t> payload, Durability durability) {
  auto now = now_unix_nanos();
  if (!now) return fail(std::move(now.error()));
  auto seq = append_frame(pool, payload, *now, durability);
  if (!seq) return fail(std::move(seq.error()));
  return AppendedFrame{*seq, *now};
}

}  // namespace tarnwick
