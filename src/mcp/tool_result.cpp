/*
 * Shapes what a tool call gives back and encodes it as JSON text. The argument readers return a
 * value or a detail text, and tool_argument_error turns such a detail into a failure result. An
 * Error can become either a failed tool result or a JSON-RPC error; both go through
 * put_error_parts, so the two shapes carry the same optional fields. The failure results built
 * here all pass through tool_text_error_result, which sets the error flag.
 */
#include "mcp/tool_result.hpp"

#include <fmt/format.h>

#include "core/json_string.hpp"
#include "core/pool.hpp"
#include "core/utf8.hpp"

namespace tarnwick::mcp {
using core::Error;
using core::ErrorKind;
using core::append_json_string;
using core::error_kind_name;
using core::lossy_utf8;
using core::path_text_lossy;
using core::trim_white_space;

using api::MessageWire;
using api::serialize_message_wire;

ToolCallResult tool_success_result(std::string text, RawJson structured) {
  return ToolCallResult{std::move(text), false, std::move(structured)};
}

ToolCallResult tool_text_error_result(std::string text, RawJson structured) {
  return ToolCallResult{std::move(text), true, std::move(structured)};
}

ToolCallResult revoked_key_result(std::string_view tool) {
  return tool_text_error_result("access key was revoked",
                                raw_json({{"error_kind", "Permission"}, {"tool", std::string(tool)}}));
}

// Writes the object by hand with its keys in ascending order. The structured text is copied in as
// it is, so it must already be one complete JSON value.
RawJson encode_tool_call_result(const ToolCallResult& result) {
  RawJson out;
  // Only an estimate: escaping can make the text longer than its byte count, and the string then
  // grows by itself.
  out.text.reserve(result.text.size() + (result.structured ? result.structured->text.size() : 0) + 64);
  out.text += "{\"content\":[{\"text\":";
  append_json_string(out.text, lossy_utf8(result.text));
  out.text += ",\"type\":\"text\"}]";
  // Left out on success, so a reader must take a missing isError as false.
  if (result.is_error) out.text += ",\"isError\":true";
  if (result.structured) {
    out.text += ",\"structuredContent\":";
    out.text += result.structured->text;
  }
  out.text += '}';
  return out;
}

std::optional<ToolCallResult> check_tool_arguments(std::string_view tool, const nlohmann::json& arguments,
                                                   std::initializer_list<std::string_view> accepted) {
  // The object's keys already come in ascending byte order.
  for (const auto& [key, value] : arguments.items()) {
    bool known = false;
    for (std::string_view name : accepted) known = known || name == key;
    if (known) continue;
    // Reached only when the caller's accepted list lacks `where`; the caller learns that filtering
    // is unsupported, not that the name is misspelt.
    if (tool == "tarnwick_read" && key == "where") {
      return tool_argument_error(tool, key, "where filtering is not implemented on the MCP surface");
    }
    return tool_argument_error(tool, key, "unknown argument");
  }
  return std::nullopt;
}

// A JSON null counts as present and gets the type message, not the missing one. An empty string is
// accepted here.
std::expected<std::string, std::string> require_string_argument(const nlohmann::json& arguments, std::string_view key) {
  auto it = arguments.find(key);
  if (it == arguments.end()) return std::unexpected(fmt::format("missing required `{}` argument", key));
  if (!it->is_string()) return std::unexpected(fmt::format("`{}` must be a string", key));
  return it->get<std::string>();
}

// An absent key and an empty array both give an empty vector. One bad entry refuses the whole
// list; order and duplicates are kept, so [" a ", "a"] gives "a" twice.
std::expected<std::vector<std::string>, std::string> parse_tags_argument(const nlohmann::json& arguments) {
  std::vector<std::string> tags;
  auto it = arguments.find("tags");
  if (it == arguments.end()) return tags;
  if (!it->is_array()) return std::unexpected(std::string("`tags` must be an array of strings"));
  for (const auto& element : *it) {
    if (!element.is_string()) return std::unexpected(std::string("`tags` must be an array of strings"));
    // A view into the element's own string; the copy is made only when the tag is stored.
    std::string_view trimmed = trim_white_space(element.get_ref<const std::string&>());
    if (trimmed.empty()) return std::unexpected(std::string("`tags` entries must not be empty"));
    tags.emplace_back(trimmed);
  }
  return tags;
}

std::expected<std::optional<std::uint64_t>, std::string> optional_u64_argument(const nlohmann::json& arguments,
                                                                                std::string_view key) {
  auto it = arguments.find(key);
  if (it == arguments.end()) return std::optional<std::uint64_t>{};
  // The reader keeps integers without fraction or exponent as integers; a
  // negative one is number_integer, anything else is refused.
  if (it->is_number_unsigned()) return std::optional<std::uint64_t>{it->get<std::uint64_t>()};
  // Covers a signed value that is not negative, such as one built in code. -1 fails the comparison
  // and 1.0 is not an integer type, so both end in the refusal below.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return std::optional<std::uint64_t>{static_cast<std::uint64_t>(it->get<std::int64_t>())};
  }
  return std::unexpected(fmt::format("`{}` must be a non-negative integer", key));
}

// The field and tool appear in the sentence and again as separate members, so a program need not
// parse the text.
ToolCallResult tool_argument_error(std::string_view tool, std::string_view field, std::string_view detail) {
  nlohmann::json structured = {{"detail", std::string(detail)},
                               {"error_kind", "Usage"},
                               {"field", std::string(field)},
                               {"tool", std::string(tool)}};
  return tool_text_error_result(fmt::format("Invalid `{}` for {}: {}", field, tool, detail), raw_json(structured));
}

namespace {

// The optional parts of an error, as the tool failure object and the
// JSON-RPC error data both carry them.
void put_error_parts(nlohmann::json& out, const Error& error) {
  // The kind is set on every error; the other members are left out, not null, when the error lacks
  // them.
  out["error_kind"] = std::string(error_kind_name(error.kind()));
  if (error.hint()) out["hint"] = *error.hint();
  // A path need not be valid UTF-8, but a JSON string must be.
  if (error.path()) out["path"] = path_text_lossy(*error.path());
  if (error.seq()) out["seq"] = *error.seq();
  if (error.offset()) out["offset"] = *error.offset();
}

std::string message_or_kind(const Error& error) {
  return error.message() ? *error.message() : std::string(error_kind_name(error.kind()));
}

}  // namespace

ToolCallResult tool_error_result(std::string_view tool, const Error& error) {
  std::string text = message_or_kind(error);
  if (error.hint()) {
    text += ". ";
    text += *error.hint();
  }
  nlohmann::json structured = nlohmann::json::object();
  put_error_parts(structured, error);
  if (error.message()) structured["message"] = *error.message();
  structured["tool"] = std::string(tool);
  return tool_text_error_result(std::move(text), raw_json(structured));
}

// Adds advice only to a NotFound error without a hint; an existing hint wins and other kinds pass
// unchanged.
Error pool_error_for_tool(Error error, std::string_view pool, bool feed) {
  if (error.kind() != ErrorKind::NotFound || error.hint()) return error;
  if (feed) {
    return std::move(error).with_hint(fmt::format(
        "Pool `{}` does not exist; retry tarnwick_feed with create: true, or call tarnwick_pool_create first.", pool));
  }
  return std::move(error).with_hint(
      fmt::format("Pool `{}` does not exist; check the name or call tarnwick_pool_list when available.", pool));
}

// The message travels beside the data and is not repeated in it. Unlike in tool_error_result, the
// hint stays in the data and is not joined to the message.
JsonRpcError jsonrpc_error_data(const Error& error) {
  nlohmann::json data = nlohmann::json::object();
  put_error_parts(data, error);
  return JsonRpcError{kServerError, message_or_kind(error), std::move(data)};
}

nlohmann::json message_wire_value(const MessageWire& message) { return serialize_message_wire(message); }

}  // namespace tarnwick::mcp
