#include "cli/pool_dir.hpp"

#include "core/pool.hpp"

namespace tarnwick::frontend {

// The storage engine owns the name rules, so a name typed here and one that
// arrives over the network reach the same file.
std::filesystem::path default_pool_dir() { return tarnwick::default_pool_dir(); }

std::expected<std::filesystem::path, PoolNameError> pool_path_for_name(const std::filesystem::path& dir,
                                                                       std::string_view name) {
  auto path = pool_name_to_path(name, dir);
  if (path) return std::move(*path);
  if (path.error() == tarnwick::PoolNameError::Invalid) return std::unexpected(PoolNameError{});
  return std::unexpected(PoolNameError{PoolNameError::Case::Separator, name[name.find_first_of("/\\")]});
}

}  // namespace tarnwick::frontend
