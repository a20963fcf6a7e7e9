/*
 * Checks the requested index size before pools are created and lays out the results afterwards.
 * Both layouts read the JSON objects that run_pool_create collects, not the pool info itself, and
 * show "-" for a field that is absent or of an unexpected type. The terminal text escapes control
 * characters and shortens sizes, while the table rows keep plain byte counts.
 */
#include "cli/pool_create_report.hpp"

#include "api/client.hpp"
#include "cli/output_support.hpp"
#include "core/utf8.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::Status;
using core::escape_control_chars;
using core::fail;

using api::pool_index_bytes;

namespace fs = std::filesystem;

namespace {

// The result refers into object, or to one static null when object is no JSON object or lacks the
// key, so it must not outlive object.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string text_or_dash(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Unsigned goes first because is_number_integer is also true for unsigned values, and those
  // above the int64 maximum would not survive the signed conversion.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return "-";
}

}  // namespace

Status check_index_capacity(std::uint64_t size, std::optional<std::uint32_t> capacity) {
  if (!capacity) return {};
  // Exactly half is allowed. For a pool of 1048576 bytes the limit is 524288, so at 16 bytes a
  // slot 32768 slots pass and 32769 fail.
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
  if (created.size() == 1) {
    const auto& v = created.front();
    out += "Created " + name_of(v) + " (" + size_of(v) + ", " + text_or_dash(member(v, "index_capacity")) +
           " index slots)\n";
    out += "  path: " + path_of(v) + "\n";
    return out;
  }
  // The first pool's size can stand for each because one create command gives all its pools the
  // same size.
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
    rows.push_back({text_or_dash(member(v, "name")), text_or_dash(member(v, "file_size")),
                    text_or_dash(member(v, "index_capacity")),
                    p.is_string() ? display_path_under(p.get<std::string>(), pool_dir) : "-"});
  }
  return rows;
}

}  // namespace tarnwick::cli
