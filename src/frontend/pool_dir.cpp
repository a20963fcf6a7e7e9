#include "frontend/pool_dir.hpp"

#include <cstdlib>

namespace tarnwick::frontend {

std::filesystem::path default_pool_dir() {
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home ? std::filesystem::path(home) : std::filesystem::path();
  return base / ".tarnwick" / "pools";
}

std::expected<std::filesystem::path, PoolNameError> pool_path_for_name(const std::filesystem::path& dir,
                                                                       std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::unexpected(PoolNameError{});
  // Linux paths have no prefix component (drive, share, device); a name such as
  // "C:x" would be one elsewhere, and is refused so the same name maps alike on
  // every platform.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return std::unexpected(PoolNameError{});
  }
  // Share, device and verbatim prefixes all begin with two separators.
  if (name.size() > 2 && (name[0] == '\\' || name[0] == '/') && (name[1] == '\\' || name[1] == '/')) {
    return std::unexpected(PoolNameError{});
  }
  std::size_t sep = name.find_first_of("/\\");
  if (sep != std::string_view::npos) {
    return std::unexpected(PoolNameError{PoolNameError::Case::Separator, name[sep]});
  }
  if (name.ends_with(kPoolSuffix)) return dir / std::filesystem::path(std::string(name));
  return dir / std::filesystem::path(std::string(name) + std::string(kPoolSuffix));
}

}  // namespace tarnwick::frontend
