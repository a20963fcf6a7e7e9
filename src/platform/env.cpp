/*
 * Turns the C library's environment calls and the working directory lookup into optionals and
 * errno values, so callers handle no null pointers.
 */
#include "platform/env.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tarnwick::platform {

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::filesystem::path(home);
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied out, because a later setenv of the same name may change or free the storage getenv
  // points into.
  return std::string(value);
}

std::optional<std::filesystem::path> current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

}  // namespace tarnwick::platform

namespace tarnwick::platform {

int set_env_var(const char* name, const std::string& value) { return ::setenv(name, value.c_str(), 1) == 0 ? 0 : errno; }

}  // namespace tarnwick::platform
