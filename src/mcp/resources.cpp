/*
 * Presents pools as resources that a client can list and read by URI. Listing turns each PoolInfo
 * into an entry whose URI is a fixed prefix plus the pool name, then into JSON. Reading goes the
 * other way: the URI is taken apart to recover the name, the pool is opened, and its latest
 * messages are fetched through read_matching_messages. Failures on either path become JSON-RPC
 * errors.
 */
#include "mcp/resources.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/info.hpp"
#include "core/json_string.hpp"
#include "core/utf8.hpp"
#include "mcp/read_batch.hpp"
#include "mcp/tool_result.hpp"
#include "mcp/tools.hpp"

namespace tarnwick::mcp {
using core::PoolInfo;
using core::PoolTarget;
using core::append_json_string;
using core::lossy_utf8;
using core::read_pool_info;

namespace {

constexpr std::string_view kUriPrefix = "tarnwick:///pools/";
// The description in resource_entry also promises up to 20 messages, so the two must change
// together.
constexpr std::uint64_t kResourceMessages = 20;

JsonRpcError uri_error(const char* message) { return jsonrpc_error(kInvalidParams, message); }

constexpr const char* kFormat = "resource uri must be in tarnwick:///pools/{name} format";

// Without the cast, bytes from 0x80 up could be negative where char is signed, and would be
// trimmed as controls.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Bytes of a path that a URL parser writes percent-encoded.
bool encoded_in_path(unsigned char c) {
  // The percent sign is not listed, so an escape already in the text, such as %20, is not encoded
  // twice.
  return c < 0x21 || c > 0x7e || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
         c == '}';
}

bool is_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }

bool is_double_dot(std::string_view segment) {
  if (segment.size() < 2) return false;
  // Lowercasing lets %2E and %2e compare equal in every mixture with plain dots.
  std::string lower;
  for (char c : segment) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path's segments after resolving dot segments, each percent-encoded
// as a URL parser serialises it.
std::vector<std::string> normalised_segments(std::string_view path) {
  // The path must begin with a slash, which the caller checks; an empty path would make substr
  // throw. "/pools/a/../b" pushes pools and a, drops a at the double dot, then pushes b.
  std::vector<std::string> out;
  std::size_t pos = 1;  // past the leading "/"
  for (;;) {
    const std::size_t slash = path.find('/', pos);
    const std::string_view segment = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(segment)) {
      // A double dot at the root has nothing to remove and is ignored.
      if (!out.empty()) out.pop_back();
      // A dot segment at the end leaves an empty last segment, as a trailing slash would.
      // "/pools/x/.." becomes pools and an empty name, which the caller refuses.
      if (last) out.emplace_back();
    } else if (is_dot(segment)) {
      if (last) out.emplace_back();
    } else {
      std::string encoded;
      for (char c : segment) {
        if (encoded_in_path(static_cast<unsigned char>(c))) {
          encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        } else {
          encoded += c;
        }
      }
      out.push_back(std::move(encoded));
    }
    if (last) break;
    pos = slash + 1;
  }
  return out;
}

}  // namespace

// Peels the URI from the outside in: scheme, fragment, query, authority, then path. The first rule
// broken decides the error message.
std::expected<std::string, JsonRpcError> pool_name_from_resource_uri(std::string_view uri) {
  // The parser's input rules: C0 controls and spaces around the text, and
  // tabs and line breaks inside it, are dropped.
  while (!uri.empty() && is_c0_or_space(uri.front())) uri.remove_prefix(1);
  while (!uri.empty() && is_c0_or_space(uri.back())) uri.remove_suffix(1);
  std::string text;
  for (char c : uri) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  const std::size_t colon = text.find(':');
  const auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  const bool alpha_first = !text.empty() && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
  // The order matters: a missing colon must be ruled out before its position is used as an
  // iterator offset. An empty scheme, as in ":x", fails the first-letter test.
  if (colon == std::string::npos || !alpha_first ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char)) {
    return std::unexpected(uri_error("resource uri must be a valid URI"));
  }
  std::string scheme = text.substr(0, colon);
  // URI schemes ignore case, so TARNWICK: is accepted as well.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (scheme != "tarnwick") return std::unexpected(uri_error("resource uri must use tarnwick scheme"));

  std::string_view rest = std::string_view(text).substr(colon + 1);
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
  // The fragment is cut off first because a question mark after the hash belongs to it: "a#b?c"
  // has a fragment and no query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  if (rest.starts_with("//")) {
    const std::size_t end = rest.find('/', 2);
    const std::string_view authority = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    if (!authority.empty()) return std::unexpected(uri_error(kFormat));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // Presence counts, not content, so even a bare trailing "?" or "#" is refused.
  if (query || fragment) return std::unexpected(uri_error("resource uri must not include query or fragment"));
  if (!rest.starts_with("/")) return std::unexpected(uri_error(kFormat));
  std::vector<std::string> segments = normalised_segments(rest);
  // A trailing slash adds a third, empty segment and is therefore refused.
  if (segments.size() != 2 || segments[0] != "pools" || segments[1].empty()) {
    return std::unexpected(uri_error(kFormat));
  }
  // The name is returned still percent-encoded: a space in the URI comes back as %20.
  return std::move(segments[1]);
}

McpResource resource_entry(const PoolInfo& info) {
  std::string name = pool_name_from_path(info.path);
  McpResource resource;
  resource.uri = std::string(kUriPrefix) + name;
  resource.description = fmt::format(
      "Latest messages from pool {}; reading returns up to 20 messages ({} bytes fixed capacity; oldest messages "
      "are overwritten when full)",
      name, info.file_size);
  resource.mime_type = "application/json";
  // The move must come last, because the URI and the description are built from the same string.
  resource.name = std::move(name);
  return resource;
}

nlohmann::json resource_value(const McpResource& resource) {
  nlohmann::json value = {{"uri", resource.uri}, {"name", resource.name}};
  // Fields that are not set are left out instead of being written as null.
  if (resource.description) value["description"] = *resource.description;
  if (resource.mime_type) value["mimeType"] = *resource.mime_type;
  return value;
}

std::expected<std::vector<McpResource>, JsonRpcError> list_pool_resources(const McpContext& context) {
  auto pools = context.client.list_pools();
  if (!pools) return std::unexpected(jsonrpc_error_data(pools.error()));
  std::vector<McpResource> resources;
  resources.reserve(pools->size());
  for (const PoolInfo& info : *pools) resources.push_back(resource_entry(info));
  // All URIs share one prefix, so this orders by pool name and keeps the listing independent of
  // the order list_pools returns.
  std::stable_sort(resources.begin(), resources.end(), [](const auto& a, const auto& b) { return a.uri < b.uri; });
  return resources;
}

std::expected<RawJson, JsonRpcError> resources_list_result(const McpContext& context) {
  auto resources = list_pool_resources(context);
  if (!resources) return std::unexpected(std::move(resources.error()));
  nlohmann::json list = nlohmann::json::array();
  for (const McpResource& resource : *resources) list.push_back(resource_value(resource));
  return raw_json({{"resources", std::move(list)}});
}

std::expected<RawJson, JsonRpcError> read_pool_resource(const McpContext& context, std::string_view uri) {
  auto name = pool_name_from_resource_uri(uri);
  if (!name) return std::unexpected(std::move(name.error()));
  auto opened = context.client.open_pool(PoolTarget::name(*name));
  if (!opened) return std::unexpected(jsonrpc_error_data(opened.error()));
  auto info = read_pool_info(*opened);
  if (!info) return std::unexpected(jsonrpc_error_data(info.error()));
  // No cursor is set, which selects latest mode: the newest messages, in ascending order.
  ReadRequest request;
  request.count = kResourceMessages;
  auto batch = read_matching_messages(*opened, ReadBounds{info->oldest, info->newest}, request);
  if (!batch) return std::unexpected(jsonrpc_error_data(batch.error()));
  const RawJson text = read_result_json(*batch, std::nullopt);
  RawJson out;
  out.text = "{\"contents\":[{\"mimeType\":\"application/json\",\"text\":";
  // The batch's JSON travels as a string value inside the outer JSON, so it is escaped here and a
  // client must parse it a second time.
  append_json_string(out.text, text.text);
  out.text += ",\"uri\":";
  // The client gets its own spelling of the URI back, not the normalised one. Its bytes may not be
  // valid UTF-8, so they are converted before being written as JSON.
  append_json_string(out.text, lossy_utf8(uri));
  out.text += "}]}";
  return out;
}

}  // namespace tarnwick::mcp
