// The short readable forms of sizes, ages, times and paths, and text tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarnwick::cli {

std::string format_size(std::uint64_t bytes);
// "1 issue", "2 issues": a count and its noun, plural unless the count is one.
std::string format_count(std::uint64_t count, std::string_view noun);
std::string format_age(std::optional<std::uint64_t> age_ms);
std::string format_age_since(std::string_view rfc3339);
// An instant as seconds since the epoch and nanoseconds of that second.
std::optional<std::string> format_system_time(std::int64_t seconds, std::uint32_t nanos);
std::optional<std::string> now_rfc3339();
std::string normalize_timestamp_text(std::string_view text);
std::string display_dir_path(const std::filesystem::path& path);
std::string display_path_under(const std::filesystem::path& path, const std::optional<std::filesystem::path>& base);
std::string table_text(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);
core::Status render_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

}  // namespace tarnwick::cli
