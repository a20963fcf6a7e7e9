// What `pool create` checks before it creates and shows after: the index
// capacity rule and the layouts of the created pools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tarnwick::cli {

// Fails with the usage error when capacity × 16 exceeds half the pool size.
core::Status check_index_capacity(std::uint64_t size, std::optional<std::uint32_t> capacity);
// The terminal layout of the created pools.
std::string created_pools_text(const std::vector<nlohmann::json>& created, const std::filesystem::path& pool_dir);
// Rows of the redirected layout: NAME, SIZE (bytes), INDEX, PATH.
std::vector<std::vector<std::string>> created_pool_rows(const std::vector<nlohmann::json>& created,
                                                        const std::filesystem::path& pool_dir);

}  // namespace tarnwick::cli
