// The entries of `pool list`: every pool of a pool directory or of a
// server, and their table and JSON forms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/pool_client.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

struct PoolListEntry {
  std::string name;
  std::string path;
  // Readable entries.
  std::optional<std::uint64_t> oldest;
  std::optional<std::uint64_t> newest;
  std::uint64_t file_size = 0;
  std::optional<std::string> mtime;
  // Failed entries.
  std::optional<core::Error> error;
};

PoolListEntry build_pool_list_entry(std::string name, const std::filesystem::path& path, core::Error error);
PoolListEntry remote_pool_list_entry(const core::PoolInfo& info);
// Every pool file of the directory as an entry, sorted; a missing directory has none.
core::Result<std::vector<PoolListEntry>> local_pool_list(const std::filesystem::path& pool_dir);
// Every pool of the server at `server` as an entry, sorted.
core::Result<std::vector<PoolListEntry>> remote_pool_list(std::string_view server);
// Stable sort by the bytes of the name.
void sort_pool_entries(std::vector<PoolListEntry>& entries);
std::vector<std::vector<std::string>> pool_table_rows(const std::vector<PoolListEntry>& entries, bool remote,
                                                      const std::filesystem::path& pool_dir, bool terminal, bool wide);
nlohmann::json pool_list_entry_json(const PoolListEntry& entry);

}  // namespace tarnwick::cli
