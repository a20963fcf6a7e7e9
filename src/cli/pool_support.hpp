// Pieces of the pool commands that do not talk to the command line: the
// local pool operations they call, the pool list entries, and the text
// layouts of their output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "api/pool_client.hpp"
#include "cli/option_values.hpp"

namespace tarnwick::cli {

inline constexpr std::uint64_t kDefaultPoolSize = 1'048'576;

// json and yaml write one report; everything else writes text.
bool is_report_format(OutputFormat format);
std::string text_or_dash(const nlohmann::json& value);

// ---- pool create ----------------------------------------------------------

// Fails with the usage error when capacity × 16 exceeds half the pool size.
Status check_index_capacity(std::uint64_t size, std::optional<std::uint32_t> capacity);
// The terminal layout of the created pools.
std::string created_pools_text(const std::vector<nlohmann::json>& created, const std::filesystem::path& pool_dir);
// Rows of the redirected layout: NAME, SIZE (bytes), INDEX, PATH.
std::vector<std::vector<std::string>> created_pool_rows(const std::vector<nlohmann::json>& created,
                                                        const std::filesystem::path& pool_dir);

// ---- pool list --------------------------------------------------------------

struct PoolListEntry {
  std::string name;
  std::string path;
  // Readable entries.
  std::optional<std::uint64_t> oldest;
  std::optional<std::uint64_t> newest;
  std::uint64_t file_size = 0;
  std::optional<std::string> mtime;
  // Failed entries.
  std::optional<Error> error;
};

PoolListEntry build_pool_list_entry(std::string name, const std::filesystem::path& path, Error error);
PoolListEntry remote_pool_list_entry(const PoolInfo& info);
// Every pool file of the directory as an entry, sorted; a missing directory has none.
Result<std::vector<PoolListEntry>> local_pool_list(const std::filesystem::path& pool_dir);
// Every pool of the server at `server` as an entry, sorted.
Result<std::vector<PoolListEntry>> remote_pool_list(std::string_view server);
// Stable sort by the bytes of the name.
void sort_pool_entries(std::vector<PoolListEntry>& entries);
std::vector<std::vector<std::string>> pool_table_rows(const std::vector<PoolListEntry>& entries, bool remote,
                                                      const std::filesystem::path& pool_dir, bool terminal, bool wide);
nlohmann::json pool_list_entry_json(const PoolListEntry& entry);

// ---- pool info --------------------------------------------------------------

std::uint64_t pool_message_count(const PoolInfo& info);
// Hundredths of a percent as "12.34".
std::string percent_text(std::uint64_t hundredths);
std::string format_bound_age(std::optional<std::uint64_t> age_ms, const std::optional<std::string>& time);
std::string pool_info_text(std::string_view name, const PoolInfo& info, bool terminal);

// ---- pool delete ------------------------------------------------------------

struct DeleteOutcome {
  std::string pool;
  std::optional<std::string> failure;
  ErrorKind kind = ErrorKind::Internal;
};
// The delete failure a user sees for an engine error of one name.
Error delete_failure(Error error, const std::filesystem::path& path);
// The terminal layouts.
std::string delete_report_text(const std::vector<DeleteOutcome>& outcomes, const std::filesystem::path& pool_dir);

}  // namespace tarnwick::cli
