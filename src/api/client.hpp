// The facade over the pools of one pool directory.
#pragma once

#include <filesystem>
#include <vector>

#include "core/error.hpp"

namespace tarnwick {

// The `*.tarnwick` regular files of `dir` (extension compared byte for byte),
// in directory order. A missing directory has none.
Result<std::vector<std::filesystem::path>> list_pool_file_paths(const std::filesystem::path& dir);

}  // namespace tarnwick
