/*
 * Does the work of the pool create, list, info and delete commands beneath their argument
 * handling: it checks input, collects pool entries and lays out results as strings, table rows or
 * JSON. Results of a create arrive as JSON objects and are read leniently, so a missing or
 * mistyped field prints as a dash. Trouble with a single pool is carried as data, in a list entry
 * or a delete outcome, and rendered beside the successes. Functions that return a Result or Status
 * use it for failures that stop the whole operation. Most layouts come in a readable form for
 * terminals and a plainer form with exact numbers.
 */
#include "cli/pool_support.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "api/client.hpp"
#include "cli/output_support.hpp"
#include "cli/pool_clients.hpp"
#include "cli/entry.hpp"
#include "cli/kit/parser.hpp"
#include "platform/file.hpp"
#include "core/utf8.hpp"

namespace tarnwick::cli {

namespace fs = std::filesystem;

bool is_report_format(OutputFormat format) { return format == OutputFormat::Json || format == OutputFormat::Yaml; }

std::string text_or_dash(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values, and one above the signed maximum would print as negative. Fractions, booleans, null
  // and containers fall through to the dash.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return "-";
}

namespace {

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  // Static, so that the reference returned for a missing key outlives the call. In the other case
  // the result refers into the object passed in, which must stay alive while it is used.
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  // Uses find because operator[] on a const object requires the key to exist.
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string bound_text(std::optional<std::uint64_t> bound) { return bound ? std::to_string(*bound) : "-"; }

}  // namespace

// ---- pool create ------------------------------------------------------------

Status check_index_capacity(std::uint64_t size, std::optional<std::uint32_t> capacity) {
  if (!capacity) return {};
  // Halving the size avoids the overflow that doubling the index bytes could bring. At 16 bytes a
  // slot, a pool of 1048576 bytes allows 524288 bytes of index: 32768 slots pass and 32769 fail.
  // An odd size rounds its half down.
  if (pool_index_bytes(*capacity) <= size / 2) return {};
  return fail(Error(ErrorKind::Usage)
                  .with_message("index capacity is too large for pool size")
                  .with_hint("Reduce --index-capacity or increase --size (index region must be <= 50% of the pool "
                             "file)."));
}

std::string created_pools_text(const std::vector<nlohmann::json>& created, const fs::path& pool_dir) {
  auto path_of = [&](const nlohmann::json& v) {
    const auto& p = member(v, "path");
    return p.is_string() ? escape_control_chars(display_path_under(p.get<std::string>(), pool_dir)) : "-";
  };
  auto size_of = [](const nlohmann::json& v) {
    const auto& s = member(v, "file_size");
    return s.is_number_unsigned() ? format_size(s.get<std::uint64_t>()) : "-";
  };
  auto name_of = [](const nlohmann::json& v) { return escape_control_chars(text_or_dash(member(v, "name"))); };
  std::string out;
  // One pool gets its own size and slot count; any other number gets a summary line and a bullet
  // per pool.
  if (created.size() == 1) {
    const auto& v = created.front();
    out += "Created " + name_of(v) + " (" + size_of(v) + ", " + text_or_dash(member(v, "index_capacity")) +
           " index slots)\n";
    out += "  path: " + path_of(v) + "\n";
    return out;
  }
  // The size is read from the first pool and printed as that of each, which relies on the pools of
  // one call sharing a size. An empty list must not reach front(), so it prints a dash.
  out += "Created " + std::to_string(created.size()) + " pools (" +
         (created.empty() ? std::string("-") : size_of(created.front())) + " each)\n";
  for (const auto& v : created) out += "  - " + name_of(v) + " (" + path_of(v) + ")\n";
  return out;
}

std::vector<std::vector<std::string>> created_pool_rows(const std::vector<nlohmann::json>& created,
                                                        const fs::path& pool_dir) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& v : created) {
    const auto& p = member(v, "path");
    // Sizes stay exact byte counts here, where created_pools_text rounds them through format_size
    // for reading.
    rows.push_back({text_or_dash(member(v, "name")), text_or_dash(member(v, "file_size")),
                    text_or_dash(member(v, "index_capacity")),
                    p.is_string() ? display_path_under(p.get<std::string>(), pool_dir) : "-"});
  }
  return rows;
}

// ---- pool list --------------------------------------------------------------

PoolListEntry build_pool_list_entry(std::string name, const fs::path& path, Error error) {
  // Setting the error is what marks the entry as failed; bounds, size and mtime keep their
  // defaults and carry no meaning.
  PoolListEntry e;
  e.name = std::move(name);
  e.path = lossy_utf8(path.string());
  e.error = std::move(error);
  return e;
}

// The server's info brings no modification time to the entry, so mtime stays unset and later shows
// as "-" in tables and null in JSON.
PoolListEntry remote_pool_list_entry(const PoolInfo& info) {
  PoolListEntry e;
  e.path = lossy_utf8(info.path.string());
  std::string_view name = e.path;
  // Both separators count, whatever the local platform, since the path was written by the server.
  // With neither present, the whole text is the name.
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
  // A name that is not valid UTF-8 could not be written as JSON, since the library's default dump
  // throws on such strings.
  return is_valid_utf8(stem) ? stem : std::string("unknown");
}

PoolListEntry local_entry(const LocalClient& client, const fs::path& path) {
  std::string name = entry_name(path);
  // Without a successful stat there is no mtime to report, so the pool is not opened and the entry
  // carries the I/O error.
  auto st = platform::stat_path(path);
  if (!st) {
    return build_pool_list_entry(
        std::move(name), path,
        Error(ErrorKind::Io).with_message("failed to stat pool").with_path(path).with_io_source(st.error()));
  }
  // Opening by file path, not by name, also works for files whose name was replaced by "unknown".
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
  // A directory that cannot be listed ends the call, unlike a pool that cannot be opened, which
  // becomes a failed entry in the loop below.
  if (!files) return fail(std::move(files.error()));
  const LocalClient client = local_pool_client(pool_dir);
  std::vector<PoolListEntry> entries;
  for (const auto& file : *files) entries.push_back(local_entry(client, file.path));
  sort_pool_entries(entries);
  return entries;
}

Result<std::vector<PoolListEntry>> remote_pool_list(std::string_view server) {
  auto client = server_client_for(server);
  if (!client) return fail(std::move(client.error()));
  // The server answers with the info of its pools in one list, so there is no failure per pool
  // here: the listing succeeds or fails as a whole.
  auto pools = (*client)->list_pools();
  if (!pools) return fail(std::move(pools.error()));
  std::vector<PoolListEntry> entries;
  for (const auto& info : *pools) entries.push_back(remote_pool_list_entry(info));
  sort_pool_entries(entries);
  return entries;
}

void sort_pool_entries(std::vector<PoolListEntry>& entries) {
  // Names compare byte by byte, so "B" sorts before "a". Equal names keep their incoming order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PoolListEntry& a, const PoolListEntry& b) { return a.name < b.name; });
}

std::vector<std::vector<std::string>> pool_table_rows(const std::vector<PoolListEntry>& entries, bool remote,
                                                      const fs::path& pool_dir, bool terminal, bool wide) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& e : entries) {
    std::string path = remote ? e.path : display_path_under(fs::path(e.path), pool_dir);
    // Must be tested before the other fields are used: a failed entry has file_size 0, which would
    // otherwise print as a real size. The row has eight cells to match the wide layout.
    if (e.error) {
      rows.push_back({e.name, "ERR", "-", "-", "-", "-", path, error_message_text(*e.error)});
      continue;
    }
    std::string size = terminal ? format_size(e.file_size) : std::to_string(e.file_size);
    // A terminal shows how long ago the pool changed; redirected output keeps the timestamp
    // itself.
    std::string mtime = !e.mtime ? std::string("-") : terminal ? format_age_since(*e.mtime) : *e.mtime;
    if (wide) {
      rows.push_back({e.name, "OK", size, bound_text(e.oldest), bound_text(e.newest), mtime, path, ""});
    } else {
      // Stays 0 when a bound is missing or the bounds are reversed. Otherwise both ends count, so
      // 10..10 is one message, and the full 64-bit range keeps its span because adding 1 would
      // wrap to 0.
      std::uint64_t msgs = 0;
      if (e.oldest && e.newest && *e.newest >= *e.oldest) {
        std::uint64_t span = *e.newest - *e.oldest;
        msgs = span == std::numeric_limits<std::uint64_t>::max() ? span : span + 1;
      }
      rows.push_back({e.name, size, std::to_string(msgs), mtime, path});
    }
  }
  return rows;
}

nlohmann::json pool_list_entry_json(const PoolListEntry& entry) {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = entry.name;
  out["path"] = entry.path;
  // A failed entry ends here with name, path and error, so the presence of "error" tells a reader
  // that the other keys are absent.
  if (entry.error) {
    out["error"] = error_json_value(*entry.error);
    return out;
  }
  nlohmann::json bounds = nlohmann::json::object();
  if (entry.oldest) bounds["oldest"] = *entry.oldest;
  if (entry.newest) bounds["newest"] = *entry.newest;
  out["bounds"] = std::move(bounds);
  out["file_size"] = entry.file_size;
  out["mtime"] = entry.mtime ? nlohmann::json(*entry.mtime) : nlohmann::json(nullptr);
  return out;
}

// ---- pool info --------------------------------------------------------------

std::uint64_t pool_message_count(const PoolInfo& info) {
  // The stored count is preferred over the bounds, which say how wide the sequence range is and
  // not how many messages are visible in it.
  if (info.metrics) return info.metrics->message_count;
  if (info.oldest && info.newest) {
    // Reversed bounds must be caught before the subtraction, which is unsigned and would wrap to a
    // huge span.
    if (*info.newest < *info.oldest) return 0;
    std::uint64_t span = *info.newest - *info.oldest;
    return span == std::numeric_limits<std::uint64_t>::max() ? span : span + 1;
  }
  return 0;
}

std::string percent_text(std::uint64_t hundredths) {
  std::string frac = std::to_string(hundredths % 100);
  // Keeps two decimals: 7 leaves a remainder of "7", padded to "07", and prints as "0.07".
  if (frac.size() < 2) frac.insert(0, 1, '0');
  return std::to_string(hundredths / 100) + "." + frac;
}

std::string format_bound_age(std::optional<std::uint64_t> age_ms, const std::optional<std::string>& time) {
  if (!time) return "\u2014";
  return format_age(age_ms) + " (" + escape_control_chars(normalize_timestamp_text(*time)) + ")";
}

std::string pool_info_text(std::string_view name, const PoolInfo& info, bool terminal) {
  const std::uint64_t count = pool_message_count(info);
  // Both bounds are needed for a range; with just one, the terminal layout shows no range, while
  // the redirected layout still prints the one it has.
  const bool ranged = info.oldest && info.newest;
  const std::string range = ranged ? "seq " + std::to_string(*info.oldest) + ".." + std::to_string(*info.newest) : "-";
  // Points into info and doubles as the flag for whether the lines on use and age can be written.
  const PoolMetrics* m = info.metrics ? &*info.metrics : nullptr;
  std::string out;
  if (terminal) {
    out += escape_control_chars(name) + "\n";
    out += "  path:      " + escape_control_chars(display_path_under(info.path, info.path.parent_path())) + "\n";
    out += "  size:      " + format_size(info.file_size);
    if (m) out += " (" + format_size(m->used_bytes) + " used, " + percent_text(m->used_percent_hundredths) + "%)";
    out += "\n  messages:  ";
    if (count == 0) {
      // "empty" is kept for a pool lacking a bound. With both bounds and a zero count, the range
      // is printed too, as in "0 visible (seq 5..9)".
      out += ranged ? "0 visible (" + range + ")" : std::string("empty");
    } else {
      out += std::to_string(count) + (ranged ? " (" + range + ")" : std::string());
    }
    out += "\n";
    if (m) {
      out += "  oldest:    " + format_bound_age(m->oldest_age_ms, m->oldest_time) + "\n";
      out += "  newest:    " + format_bound_age(m->newest_age_ms, m->newest_time) + "\n";
    }
    out += "  index:     " + std::to_string(info.index_capacity) + " slots (" + format_size(info.index_size_bytes) +
           ")\n";
    out += "  ring:      " + format_size(info.ring_size) + "\n";
    return out;
  }
  out += "Pool: " + escape_control_chars(name) + "\n";
  out += "Path: " + escape_control_chars(lossy_utf8(info.path.string())) + "\n";
  out += "Size: " + std::to_string(info.file_size) + " bytes (index: offset=" + std::to_string(info.index_offset) +
         " slots=" + std::to_string(info.index_capacity) + " bytes=" + std::to_string(info.index_size_bytes) +
         ", ring: offset=" + std::to_string(info.ring_offset) + " size=" + std::to_string(info.ring_size) + ")\n";
  out += "Bounds: oldest=" + bound_text(info.oldest) + " newest=" + bound_text(info.newest) +
         " count=" + std::to_string(count) + "\n";
  // Everything after this reads the metrics, so the redirected report ends with the bounds line
  // when there are none.
  if (!m) return out;
  out += "Utilization: used=" + std::to_string(m->used_bytes) + "B free=" + std::to_string(m->free_bytes) + "B (" +
         percent_text(m->used_percent_hundredths) + "%)\n";
  // Time and age stand in separately here: a missing time prints "-" but the age text still
  // follows, where format_bound_age replaces the pair with a single dash.
  out += "Oldest: " + escape_control_chars(m->oldest_time.value_or("-")) + " (" + format_age(m->oldest_age_ms) + ")\n";
  out += "Newest: " + escape_control_chars(m->newest_time.value_or("-")) + " (" + format_age(m->newest_age_ms) + ")\n";
  return out;
}

// ---- pool delete ------------------------------------------------------------

Error delete_failure(Error error, const fs::path& path) {
  // Permission errors are reported as a general I/O failure with the path; the new error replaces
  // the old one, so the original message and hint are not carried over.
  if (error.kind() == ErrorKind::Permission) {
    return Error(ErrorKind::Io).with_message("failed to delete pool").with_path(path);
  }
  if (error.kind() == ErrorKind::NotFound) {
    return Error(ErrorKind::NotFound)
        .with_message("pool not found")
        .with_path(path)
        .with_hint("Create the pool first or check --dir.");
  }
  // Other kinds reach the user as they came, without the path being added here.
  return error;
}

std::string delete_report_text(const std::vector<DeleteOutcome>& outcomes, const fs::path& pool_dir) {
  const std::string dir_line = "  Pool directory: " + display_dir_path(pool_dir) + "\n";
  std::string out;
  // A single outcome gets a full sentence. The kind is read in this branch alone, and just when a
  // failure is set, so a successful outcome may leave it at its default.
  if (outcomes.size() == 1) {
    const DeleteOutcome& o = outcomes.front();
    const std::string name = escape_control_chars(o.pool);
    if (!o.failure) return "Deleted pool \"" + name + "\".\n";
    if (o.kind == ErrorKind::NotFound) {
      return "Pool \"" + name + "\" not found. Nothing to delete.\n\n" + dir_line +
             "  List pools:     tarnwick pool list\n";
    }
    return "Failed to delete pool \"" + name + "\".\n\n  Reason:         " + escape_control_chars(*o.failure) + "\n" +
           dir_line;
  }
  std::size_t deleted = 0;
  for (const auto& o : outcomes) deleted += o.failure ? 0 : 1;
  // With no outcomes both numbers are 0, so this branch prints "Deleted 0 pools." With three
  // outcomes and one failure, the other branch prints "Deleted 2 of 3 pools."
  if (deleted == outcomes.size()) {
    out += "Deleted " + std::to_string(deleted) + " pools.\n\n";
  } else {
    out += "Deleted " + std::to_string(deleted) + " of " + std::to_string(outcomes.size()) + " pools.\n\n";
  }
  for (const auto& o : outcomes) {
    // In a longer list a pool that was not found is shown like any other failure, by its failure
    // text, without the separate wording used for a single pool.
    if (o.failure) {
      out += "  \u2717 " + escape_control_chars(o.pool) + " \u2014 " + escape_control_chars(*o.failure) + "\n";
    } else {
      out += "  \u2713 " + escape_control_chars(o.pool) + "\n";
    }
  }
  out += "\n" + dir_line;
  return out;
}

}  // namespace tarnwick::cli
