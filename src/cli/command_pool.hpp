// Opening the pool a command works on, creating it first when it is missing
// and the command was told to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/pool_client.hpp"
#include "core/error.hpp"
#include "platform/file.hpp"

namespace tarnwick::cli {

// The size of a pool created without a size given.
inline constexpr std::uint64_t kDefaultPoolSize = 1'048'576;

// Creates the directory and its missing parents; an existing one is success.
core::Status ensure_pool_dir(const std::filesystem::path& dir);

// What a command needs to open its pool: the reference as typed, the target
// its client knows the pool by, and what to do when the pool is missing.
struct CommandPool {
  std::string_view command;
  std::string_view text;
  const core::PoolTarget& target;
  bool create = false;
  std::optional<std::string> size_text;      // --create-size
  std::optional<std::string> retry_command;  // for the missing-pool hint
};
// Opens the pool through `client`, or creates it when it is missing and
// `create` is set (the errors of creating come back unchanged); any other
// failure gets the missing-pool hint of `command`. The pool's lock is
// waited for only as `wait` allows.
core::Result<core::Pool> open_command_pool(const api::PoolClient& client, const CommandPool& target,
                               const std::filesystem::path& pool_dir, const platform::LockWait& wait = {});

// Opens the pool through `client`, or creates it when it is missing and
// `create` is set. Any other failure comes back unchanged.
core::Result<core::Pool> open_or_create_pool(const api::PoolClient& client, const core::PoolTarget& target, bool create,
                                 const std::filesystem::path& pool_dir, const std::optional<std::string>& size_text);

}  // namespace tarnwick::cli
