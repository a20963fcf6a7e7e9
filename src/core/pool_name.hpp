// Pool names: the one rule that says whether a text names a pool, and the
// pool file a name stands for in a pool directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick::core {

inline constexpr std::string_view kPoolExtension = ".tarnwick";
// The longest file name the usual file systems hold, in bytes: a pool file's
// name, extension included, fits in it.
inline constexpr std::size_t kMaxPoolFileNameBytes = 255;

// `name` less a trailing pool extension (compared byte for byte); `name`
// itself when it has none.
std::string_view strip_pool_extension(std::string_view name);
// Whether a file name is that of a pool file: the pool extension after a
// nonempty stem, so that ".tarnwick" alone is a hidden file, not a pool.
bool has_pool_extension(std::string_view file_name);

// Why a text is not a pool name.
struct PoolNameError {
  enum class Case : std::uint8_t { Invalid, Separator, TooLong };
  Case which = Case::Invalid;
  char separator = 0;  // the first slash or backslash, for Separator
};

// How much of the rule a caller applies. A caller that hands the name on to
// one applying the whole rule checks only what its own message covers.
enum class PoolNameChecks : std::uint8_t {
  All,         // every check, in order: empty or NUL, drive prefix, separator, length
  Separators,  // only a slash or a backslash
  Slash,       // only a slash
};

// Nothing when `name` passes the checks; else its first fault. Invalid: the
// name is empty, holds NUL, or begins with a drive prefix ("C:"); Separator:
// it holds a slash or a backslash; TooLong: its pool file's name would be
// longer than kMaxPoolFileNameBytes. A name that passes all of them is one
// file name, so it cannot leave the pool directory.
std::optional<PoolNameError> pool_name_fault(std::string_view name, PoolNameChecks checks = PoolNameChecks::All);

// Appends the file name of pool `name`, one that passed pool_name_fault:
// <name>.tarnwick, the extension not doubled.
void append_pool_file_name(std::string_view name, std::string& out);
// The pool file of `name` in `dir`: <name>.tarnwick, the extension not doubled.
std::expected<std::filesystem::path, PoolNameError> pool_name_to_path(std::string_view name,
                                                                      const std::filesystem::path& dir);
// The Usage error a refused pool name is reported with.
Error pool_name_error(const PoolNameError& error);

}  // namespace tarnwick::core
