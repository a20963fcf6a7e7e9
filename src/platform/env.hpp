// This process's surroundings: its home and working directories.
#pragma once

#include <filesystem>
#include <optional>

namespace tarnwick::platform {

// HOME as it is set (an empty value included); nothing when it is unset.
std::optional<std::filesystem::path> home_dir();

// The working directory; nothing when it cannot be had (removed, or too
// long to name).
std::optional<std::filesystem::path> current_dir();

}  // namespace tarnwick::platform
