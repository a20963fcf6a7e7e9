// This process's surroundings: its home and working directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::platform {

// HOME as it is set (an empty value included); nothing when it is unset.
std::optional<std::filesystem::path> home_dir();

// An environment variable's value as it is set (an empty value included);
// nothing when it is unset.
std::optional<std::string> env_var(const char* name);

// Sets a variable of this process's environment; 0 or errno.
int set_env_var(const char* name, const std::string& value);

// The working directory; nothing when it cannot be had (removed, or too
// long to name).
std::optional<std::filesystem::path> current_dir();

}  // namespace tarnwick::platform
