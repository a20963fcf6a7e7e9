// The failures and layouts of `pool delete`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tarnwick::cli {

struct DeleteOutcome {
  std::string pool;
  std::optional<std::string> failure;
  core::ErrorKind kind = core::ErrorKind::Internal;
};
// The delete failure a user sees for an engine error of one name.
core::Error delete_failure(core::Error error, const std::filesystem::path& path);
// The terminal layouts.
std::string delete_report_text(const std::vector<DeleteOutcome>& outcomes, const std::filesystem::path& pool_dir);

}  // namespace tarnwick::cli
