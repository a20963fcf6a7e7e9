// Where local pools live, and which file a pool name maps to.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace tarnwick::frontend {

inline constexpr std::string_view kPoolSuffix = ".tarnwick";

struct PoolNameError {
  enum class Case : std::uint8_t { Invalid, Separator };
  Case which = Case::Invalid;
  char separator = 0;  // the first slash or backslash, for Separator
};

// $HOME/.tarnwick/pools; relative .tarnwick/pools when HOME is unset or empty.
std::filesystem::path default_pool_dir();
// The pool file of `name` in `dir`: <name>.tarnwick, the suffix not doubled.
std::expected<std::filesystem::path, PoolNameError> pool_path_for_name(const std::filesystem::path& dir,
                                                                       std::string_view name);

}  // namespace tarnwick::frontend
