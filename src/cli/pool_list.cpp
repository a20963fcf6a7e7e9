/*
 * Gathers pools from a directory or a server into one entry type, sorts them by name, and turns
 * them into table rows or JSON. A local file that cannot be examined becomes an entry holding its
 * error, so one bad file does not end the listing. Failing to read the directory or to get the
 * server's list fails the whole call instead. Code that reads an entry has to look at its error
 * first, because a failed entry leaves the bounds, size and mtime at their defaults.
 */
#include "cli/pool_list.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "api/client.hpp"
#include "cli/entry.hpp"
#include "cli/output_error.hpp"
#include "cli/output_support.hpp"
#include "cli/pool_clients.hpp"
#include "cli/pool_info_report.hpp"
#include "core/utf8.hpp"
#include "platform/file.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::PoolInfo;
using core::PoolTarget;
using core::Result;
using core::fail;
using core::is_valid_utf8;
using core::lossy_utf8;

using api::LocalClient;
using api::UnopenedPoolDir;
using api::list_pool_files;
using api::pool_file_stem;

namespace fs = std::filesystem;

PoolListEntry build_pool_list_entry(std::string name, const fs::path& path, Error error) {
  PoolListEntry e;
  e.name = std::move(name);
  e.path = lossy_utf8(path.string());
  e.error = std::move(error);
  return e;
}

PoolListEntry remote_pool_list_entry(const PoolInfo& info) {
  PoolListEntry e;
  e.path = lossy_utf8(info.path.string());
  // This view points into e.path, so the path must stay unchanged until the stem has been copied
  // into e.name. Cutting at either kind of slash handles paths from a server on another platform,
  // where the local path rules might not split them.
  std::string_view name = e.path;
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  e.name = std::string(pool_file_stem(name));
  e.oldest = info.oldest;
  e.newest = info.newest;
  e.file_size = info.file_size;
  return e;
}

namespace {

std::string entry_name(const fs::path& path) {
  std::string stem(pool_file_stem(path.filename().native()));
  // Several files can end up sharing this fallback name; the path is then what tells them apart.
  return is_valid_utf8(stem) ? stem : std::string("unknown");
}

PoolListEntry local_entry(const LocalClient& client, const fs::path& path) {
  std::string name = entry_name(path);
  // The stat comes first because it supplies the mtime, which is taken from here while the size is
  // taken from the pool info.
  auto st = platform::stat_path(path);
  if (!st) {
    return build_pool_list_entry(
        std::move(name), path,
        Error(ErrorKind::Io).with_message("failed to stat pool").with_path(path).with_io_source(st.error()));
  }
  auto info = client.pool_info(PoolTarget::file(path));
  if (!info) {
    return build_pool_list_entry(std::move(name), path,
                                 hint_corrupt(hint_by_kind(std::move(info.error()))));
  }
  PoolListEntry e;
  e.name = std::move(name);
  e.path = lossy_utf8(path.string());
  e.oldest = info->oldest;
  e.newest = info->newest;
  e.file_size = info->file_size;
  e.mtime = format_system_time(st->mtime_sec, st->mtime_nsec);
  return e;
}

}  // namespace

Result<std::vector<PoolListEntry>> local_pool_list(const fs::path& pool_dir) {
  // Every entry with the extension, whatever its type: one that is not a
  // pool shows as a failed entry.
  auto files = list_pool_files(pool_dir, UnopenedPoolDir::MissingIsEmptyElseIo);
  if (!files) return fail(std::move(files.error()));
  const LocalClient client = local_pool_client(pool_dir);
  std::vector<PoolListEntry> entries;
  // local_entry returns an entry for success and failure alike, so the loop needs no error exit.
  for (const auto& file : *files) entries.push_back(local_entry(client, file.path));
  sort_pool_entries(entries);
  return entries;
}

Result<std::vector<PoolListEntry>> remote_pool_list(std::string_view server) {
  auto client = server_client_for(server);
  if (!client) return fail(std::move(client.error()));
  auto pools = (*client)->list_pools();
  if (!pools) return fail(std::move(pools.error()));
  std::vector<PoolListEntry> entries;
  for (const auto& info : *pools) entries.push_back(remote_pool_list_entry(info));
  sort_pool_entries(entries);
  return entries;
}

void sort_pool_entries(std::vector<PoolListEntry>& entries) {
  // Stability keeps entries with equal names, such as two "unknown" ones, in the order they were
  // listed.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PoolListEntry& a, const PoolListEntry& b) { return a.name < b.name; });
}

std::vector<std::vector<std::string>> pool_table_rows(const std::vector<PoolListEntry>& entries, bool remote,
                                                      const fs::path& pool_dir, bool terminal, bool wide) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& e : entries) {
    // A server's path has no relation to the local pool directory, so it is shown as received.
    std::string path = remote ? e.path : display_path_under(fs::path(e.path), pool_dir);
    if (e.error) {
      // A failed row has eight cells, the same shape as the wide row below, with the error text in
      // the cell that a readable pool leaves empty.
      rows.push_back({e.name, "ERR", "-", "-", "-", "-", path, error_message_text(*e.error)});
      continue;
    }
    std::string size = terminal ? format_size(e.file_size) : std::to_string(e.file_size);
    // Remote entries have no mtime and show "-" here.
    std::string mtime = !e.mtime ? std::string("-") : terminal ? format_age_since(*e.mtime) : *e.mtime;
    if (wide) {
      rows.push_back({e.name, "OK", size, bound_text(e.oldest), bound_text(e.newest), mtime, path, ""});
    } else {
      rows.push_back({e.name, size, std::to_string(seq_range_count(e.oldest, e.newest)), mtime, path});
    }
  }
  return rows;
}

nlohmann::json pool_list_entry_json(const PoolListEntry& entry) {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = entry.name;
  out["path"] = entry.path;
  if (entry.error) {
    out["error"] = error_json_value(*entry.error);
    return out;
  }
  // A missing bound is left out of the object, so a pool without bounds gives an empty object,
  // while a missing mtime is written as an explicit null.
  nlohmann::json bounds = nlohmann::json::object();
  if (entry.oldest) bounds["oldest"] = *entry.oldest;
  if (entry.newest) bounds["newest"] = *entry.newest;
  out["bounds"] = std::move(bounds);
  out["file_size"] = entry.file_size;
  out["mtime"] = entry.mtime ? nlohmann::json(*entry.mtime) : nlohmann::json(nullptr);
  return out;
}

}  // namespace tarnwick::cli
