/*
 * Opens a pool and, when the open reports NotFound and creation is allowed, makes the directory
 * and the pool and opens it again. Both public openers try a plain open first, so the directory is
 * made and the size text parsed only once the pool has proved missing. They differ in the lock
 * wait, which only open_command_pool takes from its caller, and in the hint it adds to failures.
 */
#include "cli/command_pool.hpp"

#include "cli/pool_hints.hpp"
#include "cli/unit_values.hpp"
#include "platform/file.hpp"

namespace tarnwick::cli {
using core::CreateOptions;
using core::Error;
using core::ErrorKind;
using core::Pool;
using core::PoolTarget;
using core::Result;
using core::Status;
using core::fail;

using api::PoolClient;

Status ensure_pool_dir(const std::filesystem::path& dir) {
  // Owner-only whatever the umask, as the engine makes pool directories.
  int code = platform::make_private_dirs(dir);
  if (code == 0) return {};
  return fail(Error(ErrorKind::Io).with_path(dir).with_io_source(code));
}

namespace {

// Makes the pool directory, then creates the pool (1 MiB unless `size_text`)
// and opens it, waiting for its lock only as `wait` allows.
Result<Pool> create_missing_pool(const PoolClient& client, const PoolTarget& target,
                                 const std::filesystem::path& pool_dir, const std::optional<std::string>& size_text,
                                 const platform::LockWait& wait = {}) {
  if (auto made = ensure_pool_dir(pool_dir); !made) return fail(std::move(made.error()));
  std::uint64_t size = kDefaultPoolSize;
  if (size_text) {
    // A size text that does not parse ends here, before any pool is created.
    auto parsed = parse_size(*size_text);
    if (!parsed) return fail(std::move(parsed.error()));
    size = *parsed;
  }
  if (auto created = client.create_pool(target, CreateOptions{size, std::nullopt}); !created) {
    return fail(std::move(created.error()));
  }
  // Creation is only checked for failure; the pool handed back comes from this second open, which
  // is where the lock wait applies.
  return client.open_pool(target, wait);
}

}  // namespace

Result<Pool> open_or_create_pool(const PoolClient& client, const PoolTarget& target, bool create,
                                 const std::filesystem::path& pool_dir, const std::optional<std::string>& size_text) {
  auto pool = client.open_pool(target);
  // Success leaves here too. Only NotFound leads on to creation, so a pool that exists but fails
  // to open keeps its own error.
  if (pool || !create || pool.error().kind() != ErrorKind::NotFound) return pool;
  return create_missing_pool(client, target, pool_dir, size_text);
}

Result<Pool> open_command_pool(const PoolClient& client, const CommandPool& target,
                               const std::filesystem::path& pool_dir, const platform::LockWait& wait) {
  auto pool = client.open_pool(target.target, wait);
  if (pool) return pool;
  if (target.create && pool.error().kind() == ErrorKind::NotFound) {
    return create_missing_pool(client, target.target, pool_dir, target.size_text, wait);
  }
  return fail(hint_missing_pool(std::move(pool.error()), target.command, target.text, target.retry_command));
}

}  // namespace tarnwick::cli
