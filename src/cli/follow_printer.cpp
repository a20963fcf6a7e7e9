/*
 * Decides on a parsed JSON message whether a follow shows it. select_message runs the time, sender
 * and tag checks first and the filters last, so a message already turned away cannot raise a
 * filter error.
 */
#include "cli/follow_printer.hpp"

#include <algorithm>

namespace tarnwick::cli {
using core::Result;

namespace {

bool json_has_tags(const nlohmann::json& message, const std::vector<std::string>& tags) {
  if (tags.empty()) return true;
  auto meta = message.find("meta");
  if (meta == message.end() || !meta->is_object()) return false;
  auto list = meta->find("tags");
  if (list == meta->end() || !list->is_array() || list->empty()) return false;
  for (const std::string& tag : tags) {
    // Each wanted tag must be present. The is_string test comes first because get_ref throws on
    // another type.
    bool found = std::any_of(list->begin(), list->end(),
                             [&](const nlohmann::json& e) { return e.is_string() && e.get_ref<const std::string&>() == tag; });
    if (!found) return false;
  }
  return true;
}

}  // namespace

bool sent_by_me(const std::optional<std::string>& me, const nlohmann::json& message) {
  if (!me) return false;
  auto data = message.find("data");
  if (data == message.end() || !data->is_object()) return false;
  auto from = data->find("from");
  return from != data->end() && from->is_string() && from->get_ref<const std::string&>() == *me;
}

Result<bool> select_message(const FollowOptions& options, std::uint64_t time_ns, const nlohmann::json& message) {
  // The bound is inclusive: a message stamped exactly at `since` is shown.
  if (options.since && time_ns < *options.since) return false;
  if (sent_by_me(options.me, message)) return false;
  if (!json_has_tags(message, options.tags)) return false;
  return jq_filter::apply_where_filters(options.filters, message);
}

}  // namespace tarnwick::cli
