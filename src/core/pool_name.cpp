/*
 * Turns a pool name into a file path inside a directory, refusing names that could not be one
 * plain file there. pool_name_to_path runs pool_name_fault first and builds the path only when it
 * passes; append_pool_file_name checks nothing itself. The length check and the name builder both
 * rely on strip_pool_extension, so they agree on whether the extension gets added.
 */
#include "core/pool_name.hpp"

#include <string>

namespace tarnwick::core {

std::string_view strip_pool_extension(std::string_view name) {
  if (name.ends_with(kPoolExtension)) name.remove_suffix(kPoolExtension.size());
  return name;
}

// A stem shorter than the input proves the extension was there: "a.tarnwick" leaves "a" and
// passes, while "a" keeps its length and fails.
bool has_pool_extension(std::string_view file_name) {
  const std::string_view stem = strip_pool_extension(file_name);
  return !stem.empty() && stem.size() < file_name.size();
}

namespace {
// The length of <name>.tarnwick, the extension not doubled.
std::size_t pool_file_name_bytes(std::string_view name) {
  // A bare name of 246 bytes gives 246 + 9 = 255.
  return strip_pool_extension(name).size() < name.size() ? name.size() : name.size() + kPoolExtension.size();
}
}  // namespace

std::optional<PoolNameError> pool_name_fault(std::string_view name, PoolNameChecks checks) {
  if (checks == PoolNameChecks::All) {
    // A C path string ends at NUL, so the file opened could differ from the name checked.
    if (name.empty() || name.find('\0') != std::string_view::npos) return PoolNameError{};
    // A drive letter and colon would name a path relative to another root.
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    if (drive) return PoolNameError{};
  }
  const std::string_view separators = checks == PoolNameChecks::Slash ? "/" : "/\\";
  // The earliest separator is reported: "a\b/c" gives the backslash, but under Slash it gives the
  // slash.
  if (auto cut = name.find_first_of(separators); cut != std::string_view::npos) {
    return PoolNameError{PoolNameError::Case::Separator, name[cut]};
  }
  if (checks == PoolNameChecks::All && pool_file_name_bytes(name) > kMaxPoolFileNameBytes) {
    return PoolNameError{PoolNameError::Case::TooLong};
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, PoolNameError> pool_name_to_path(std::string_view name,
                                                                      const std::filesystem::path& dir) {
  // The checks must come before the join, since `dir / file` drops `dir` when `file` is absolute.
  if (auto fault = pool_name_fault(name)) return std::unexpected(*fault);
  std::string file;
  append_pool_file_name(name, file);
  return dir / file;
}

void append_pool_file_name(std::string_view name, std::string& out) {
  out.append(name);
  if (strip_pool_extension(name).size() == name.size()) out.append(kPoolExtension);
}

Error pool_name_error(const PoolNameError& error) {
  if (error.which == PoolNameError::Case::Separator) {
    return Error(ErrorKind::Usage).with_message("pool name must not contain path separators");
  }
  if (error.which == PoolNameError::Case::TooLong) {
    return Error(ErrorKind::Usage)
        .with_message("pool name is too long: its file name, with the .tarnwick extension, must fit in " +
                      std::to_string(kMaxPoolFileNameBytes) + " bytes")
        .with_hint("Use a name of at most " + std::to_string(kMaxPoolFileNameBytes - kPoolExtension.size()) +
                   " bytes.");
  }
  return Error(ErrorKind::Usage).with_message("pool name must be nonempty and must not contain NUL or a path prefix");
}

}  // namespace tarnwick::core
