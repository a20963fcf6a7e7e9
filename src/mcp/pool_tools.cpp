// The tools that manage pools and append messages.
#include <algorithm>

#include <fmt/format.h>

#include "api/messages.hpp"
#include "core/utf8.hpp"
#include "mcp/tools.hpp"
#include "pool_info_json/pool_info_json.hpp"

namespace tarnwick::mcp {
using core::CreateOptions;
using core::Durability;
using core::Error;
using core::ErrorKind;
using core::PoolInfo;
using core::PoolTarget;
using core::is_valid_utf8;
using core::path_text_lossy;

using pool_info_json::pool_info_json;

using api::append_json_now;

namespace {

// 1024 * 1024. Used when tool_pool_create is given no size, and for every pool that tool_feed
// creates.
constexpr std::uint64_t kDefaultPoolSize = 1048576;

CreateOptions default_create_options(std::uint64_t size = kDefaultPoolSize) { return CreateOptions{size, std::nullopt}; }

}  // namespace

// Drops the directory and the last extension, so `dir/orders.ext` gives `orders` and `dir/a.b.ext`
// gives `a.b`. An empty stem, or one that is not UTF-8, falls back to the lossy text of the whole
// path, since the name ends up in JSON.
std::string pool_name_from_path(const std::filesystem::path& path) {
  const std::string stem = path.stem().native();
  if (!stem.empty() && is_valid_utf8(stem)) return stem;
  return path_text_lossy(path);
}

ToolCallResult tool_pool_list(const McpContext& context, const nlohmann::json& arguments) {
  constexpr std::string_view tool = "tarnwick_pool_list";
  if (auto refused = check_tool_arguments(tool, arguments, {})) return std::move(*refused);
  auto pools = context.client.list_pools();
  if (!pools) return tool_error_result(tool, pools.error());
  std::vector<std::pair<std::string, const PoolInfo*>> entries;
  entries.reserve(pools->size());
  // The entries point into `*pools`, so that container must stay alive and unchanged until the
  // list is built. Sorting then moves small pairs rather than whole PoolInfo values.
  for (const PoolInfo& info : *pools) entries.emplace_back(pool_name_from_path(info.path), &info);
  // Names sort by byte value, so `Zeta` comes before `alpha`. Paths that differ only in directory
  // or extension share a name, and the stable sort keeps those in the order list_pools gave.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, info] : entries) list.push_back(pool_info_json(name, *info));
  // Having no pools is a success: the text changes to a suggestion, and the structured result
  // still carries an empty `pools` array.
  std::string text = entries.empty()
                         ? std::string("No pools exist yet. Create one with tarnwick_pool_create, or feed with create: true.")
                         : fmt::format("Listed {} pool(s).", entries.size());
  return tool_success_result(std::move(text), raw_json({{"pools", std::move(list)}}));
}

ToolCallResult tool_pool_create(const McpContext& context, const nlohmann::json& arguments) {
  constexpr std::string_view tool = "tarnwick_pool_create";
  if (auto refused = check_tool_arguments(tool, arguments, {"name", "size"})) return std::move(*refused);
  auto name = require_string_argument(arguments, "name");
  if (!name) return tool_argument_error(tool, "name", name.error());
  auto size = optional_u64_argument(arguments, "size");
  if (!size) return tool_argument_error(tool, "size", size.error());
  // A missing size takes the default. A given one is passed on with no range check here, so
  // refusing it is left to create_pool, whose error is reported below.
  auto info = context.client.create_pool(PoolTarget::name(*name), default_create_options(size->value_or(kDefaultPoolSize)));
  if (!info) {
    // Moved into a local so that the hint can be added; with_hint consumes the error and returns
    // the new one. Other kinds of error are reported as they came.
    Error error = std::move(info.error());
    if (error.kind() == ErrorKind::AlreadyExists) {
      error = std::move(error).with_hint(
          fmt::format("Pool `{}` already exists and its messages are unchanged; use it as-is.", *name));
    }
    return tool_error_result(tool, error);
  }
  return tool_success_result(fmt::format("Created pool `{}`.", *name),
                             raw_json({{"pool", pool_info_json(*name, *info)}}));
}

ToolCallResult tool_pool_info(const McpContext& context, const nlohmann::json& arguments) {
  constexpr std::string_view tool = "tarnwick_pool_info";
  if (auto refused = check_tool_arguments(tool, arguments, {"pool"})) return std::move(*refused);
  auto pool = require_string_argument(arguments, "pool");
  if (!pool) return tool_argument_error(tool, "pool", pool.error());
  auto info = context.client.pool_info(PoolTarget::name(*pool));
  // The requested name goes along with the error. The last argument is false here and in
  // tool_pool_delete, and true in tool_feed, the tool that has a `create` option.
  if (!info) return tool_error_result(tool, pool_error_for_tool(std::move(info.error()), *pool, false));
  return tool_success_result(fmt::format("Fetched metadata for pool `{}`.", *pool),
                             raw_json({{"pool", pool_info_json(*pool, *info)}}));
}

ToolCallResult tool_pool_delete(const McpContext& context, const nlohmann::json& arguments) {
  constexpr std::string_view tool = "tarnwick_pool_delete";
  if (auto refused = check_tool_arguments(tool, arguments, {"pool"})) return std::move(*refused);
  auto pool = require_string_argument(arguments, "pool");
  if (!pool) return tool_argument_error(tool, "pool", pool.error());
  if (auto deleted = context.client.delete_pool(PoolTarget::name(*pool)); !deleted) {
    return tool_error_result(tool, pool_error_for_tool(std::move(deleted.error()), *pool, false));
  }
  // Only the name is returned, as `{"deleted":{"pool":"orders"}}` for a pool called orders, since
  // there is no metadata left to report.
  return tool_success_result(fmt::format("Deleted pool `{}`.", *pool),
                             raw_json({{"deleted", {{"pool", *pool}}}}));
}

// Checks every argument before touching a pool, so a call with bad tags or a non-boolean `create`
// neither creates a pool nor appends. After that it opens the pool, creates it if allowed and
// needed, and appends one message.
ToolCallResult tool_feed(const McpContext& context, const nlohmann::json& arguments) {
  constexpr std::string_view tool = "tarnwick_feed";
  if (auto refused = check_tool_arguments(tool, arguments, {"pool", "data", "tags", "create"})) {
    return std::move(*refused);
  }
  auto pool = require_string_argument(arguments, "pool");
  if (!pool) return tool_argument_error(tool, "pool", pool.error());
  // Only presence is tested: any JSON value can be a message, and an explicit null counts as data
  // rather than as a missing argument.
  auto data = arguments.find("data");
  if (data == arguments.end()) return tool_argument_error(tool, "data", "missing required `data` argument");
  auto tags = parse_tags_argument(arguments);
  if (!tags) return tool_argument_error(tool, "tags", tags.error());
  bool create = false;
  // An explicit null means the same as leaving `create` out, which is false.
  if (auto it = arguments.find("create"); it != arguments.end() && !it->is_null()) {
    if (!it->is_boolean()) return tool_argument_error(tool, "create", "`create` must be a boolean");
    create = it->get<bool>();
  }

  const PoolTarget target = PoolTarget::name(*pool);
  auto opened = context.client.open_pool(target);
  // Opening is tried first, so `create` has no effect on a pool that exists. Only NotFound leads
  // to creation; any other failure to open is reported as itself.
  if (!opened && create && opened.error().kind() == ErrorKind::NotFound) {
    auto made = context.client.create_pool(target, default_create_options());
    // Another caller may have made it in between: that pool is as good.
    if (!made && made.error().kind() != ErrorKind::AlreadyExists) return tool_error_result(tool, made.error());
    // create_pool yields the pool's metadata, not an open pool, so a second open is needed. It
    // also serves the case where another caller won the race.
    opened = context.client.open_pool(target);
  }
  // Covers a failed first open as well as a failed reopen after creation.
  if (!opened) return tool_error_result(tool, pool_error_for_tool(std::move(opened.error()), *pool, true));

  auto stored = append_json_now(*opened, *data, *tags, Durability::Fast);
  // A pool created above is not removed when the append fails; a retry then finds it and opens it
  // directly.
  if (!stored) return tool_error_result(tool, stored.error());
  return tool_success_result(fmt::format("Appended message {} to `{}`.", stored->seq, *pool),
                             raw_json({{"message", message_wire_value(*stored)}}));
}

}  // namespace tarnwick::mcp
