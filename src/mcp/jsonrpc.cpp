/*
 * Reads JSON-RPC requests and writes the replies. Parsed documents pass through
 * parse_jsonrpc_request, which checks the envelope and leaves the shape of params to the reader
 * each method uses. Failures found in the envelope come back as finished replies, because only
 * that function knows which id to echo; failures in params come back as bare errors for the caller
 * to wrap. Replies are put together as text in append_jsonrpc_response, which inserts an already
 * encoded result without parsing it again.
 */
#include "mcp/jsonrpc.hpp"
#include "core/json_dump.hpp"

#include <limits>

#include "api/message.hpp"
#include "core/json_string.hpp"

namespace tarnwick::mcp {
using core::append_json_string;

using api::parse_json_document;

RawJson raw_json(const nlohmann::json& value) {
  return RawJson{core::dump_json(value, core::JsonDumpErrors::Replace)};
}

JsonRpcError jsonrpc_error(std::int32_t code, std::string message) {
  return JsonRpcError{code, std::move(message), std::nullopt};
}

std::expected<nlohmann::json, JsonRpcError> parse_jsonrpc_line(std::string_view text) {
  auto value = parse_json_document(text);
  if (!value) return std::unexpected(jsonrpc_error(kParseError, "invalid JSON"));
  return std::move(*value);
}

namespace {

JsonRpcResponse invalid_request(JsonRpcId id, std::string message) {
  return jsonrpc_error_response(std::move(id), jsonrpc_error(kInvalidRequest, std::move(message)));
}

}  // namespace

std::expected<JsonRpcRequest, JsonRpcResponse> parse_jsonrpc_request(nlohmann::json document) {
  if (!document.is_object()) return std::unexpected(invalid_request({}, "request must be a JSON object"));
  JsonRpcRequest request;
  // The id is read before the other members so that later refusals can echo it. Refusals of the id
  // itself pass `{}`, which is written as null.
  if (auto it = document.find("id"); it != document.end()) {
    const nlohmann::json& id = *it;
    if (id.is_null()) {
      // Stores an empty id inside a filled optional, which keeps `"id":null` distinct from a
      // missing id, the mark of a notification.
      request.id = JsonRpcId{};
    } else if (id.is_string()) {
      request.id = JsonRpcId{id.get<std::string>()};
    } else if (id.is_number_unsigned()) {
      // This branch must precede is_number_integer, which is also true for unsigned values. The
      // parser stores 7 as unsigned and -7 as signed, so only negative numbers normally reach the
      // later branch.
      const auto n = id.get<std::uint64_t>();
      // Ids are held as signed 64-bit. 9223372036854775807 passes, while 9223372036854775808 would
      // turn negative in the cast and is refused.
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(invalid_request({}, "id must be an integer number"));
      }
      request.id = JsonRpcId{static_cast<std::int64_t>(n)};
    } else if (id.is_number_integer()) {
      request.id = JsonRpcId{id.get<std::int64_t>()};
    } else if (id.is_number_float()) {
      // Any number parsed as floating point lands here, including 1.0 and 1e3, even though their
      // values are whole.
      return std::unexpected(invalid_request({}, "id must be an integer number"));
    } else {
      return std::unexpected(invalid_request({}, "id must be a string, integer number, or null"));
    }
  }
  // With no id this falls back to the empty one, so a malformed notification is answered with
  // `"id":null`.
  const JsonRpcId reply_id = request.id.value_or(JsonRpcId{});
  auto version = document.find("jsonrpc");
  if (version == document.end() || !version->is_string()) {
    return std::unexpected(invalid_request(reply_id, "missing jsonrpc field"));
  }
  if (version->get_ref<const std::string&>() != "2.0") {
    return std::unexpected(invalid_request(reply_id, "jsonrpc must be \"2.0\""));
  }
  auto method = document.find("method");
  if (method == document.end() || !method->is_string()) {
    return std::unexpected(invalid_request(reply_id, "missing method field"));
  }
  request.method = method->get<std::string>();
  // Any JSON value is accepted here, an explicit null included; check_optional_params or
  // require_object_params judges it later.
  if (auto params = document.find("params"); params != document.end()) request.params = std::move(*params);
  return request;
}

std::optional<JsonRpcError> check_optional_params(const std::optional<nlohmann::json>& params) {
  // Absent, null and object params pass; an array such as `[]` is refused, even an empty one.
  if (!params || params->is_null() || params->is_object()) return std::nullopt;
  return jsonrpc_error(kInvalidParams, "params must be an object when provided");
}

// Stricter than check_optional_params: null is refused as well as absence. The params come by
// value so that a large arguments object can be moved through instead of copied.
std::expected<nlohmann::json, JsonRpcError> require_object_params(std::optional<nlohmann::json> params,
                                                                  std::string_view message) {
  if (!params || !params->is_object()) return std::unexpected(jsonrpc_error(kInvalidParams, std::string(message)));
  return std::move(*params);
}

std::expected<ToolsCallParams, JsonRpcError> parse_tools_call_params(const nlohmann::json& params) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    return std::unexpected(jsonrpc_error(kInvalidParams, "tools/call requires string param `name`"));
  }
  // Starts with an empty object, which stays when `arguments` is missing or null, so tools can
  // look up members without testing the type first.
  ToolsCallParams out{name->get<std::string>(), nlohmann::json::object()};
  if (auto args = params.find("arguments"); args != params.end() && !args->is_null()) {
    if (!args->is_object()) {
      return std::unexpected(jsonrpc_error(kInvalidParams, "tools/call `arguments` must be an object"));
    }
    out.arguments = *args;
  }
  return out;
}

std::expected<std::string, JsonRpcError> parse_resources_read_params(const nlohmann::json& params) {
  auto uri = params.find("uri");
  if (uri == params.end() || !uri->is_string()) {
    return std::unexpected(jsonrpc_error(kInvalidParams, "resources/read requires string param `uri`"));
  }
  return uri->get<std::string>();
}

JsonRpcResponse jsonrpc_result_response(JsonRpcId id, RawJson result) {
  return JsonRpcResponse{std::move(id), std::move(result), std::nullopt};
}

JsonRpcResponse jsonrpc_error_response(JsonRpcId id, JsonRpcError error) {
  return JsonRpcResponse{std::move(id), std::nullopt, std::move(error)};
}

namespace {

void append_id(std::string& out, const JsonRpcId& id) {
  if (const auto* text = std::get_if<std::string>(&id)) {
    append_json_string(out, *text);
  } else if (const auto* n = std::get_if<std::int64_t>(&id)) {
    out += std::to_string(*n);
  } else {
    out += "null";
  }
}

}  // namespace

// Members are written by hand in ascending byte order, as RawJson promises: code, data, message
// inside the error, then error, id, jsonrpc, or id, jsonrpc, result. A new member has to go in at
// its sorted place. For id 7 and result `{}` the text is `{"id":7,"jsonrpc":"2.0","result":{}}`.
void append_jsonrpc_response(std::string& out, const JsonRpcResponse& response) {
  // The error wins if both fields are set; the two builders above set exactly one.
  if (response.error) {
    const JsonRpcError& e = *response.error;
    out += "{\"error\":{\"code\":";
    out += std::to_string(e.code);
    if (e.data) {
      out += ",\"data\":";
      out += raw_json(*e.data).text;
    }
    out += ",\"message\":";
    append_json_string(out, e.message);
    out += "},\"id\":";
    append_id(out, response.id);
    out += ",\"jsonrpc\":\"2.0\"}";
    return;
  }
  out += "{\"id\":";
  append_id(out, response.id);
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  // The result text is appended unescaped, so it must already be valid JSON. A response with
  // neither field set gets a null result.
  out += response.result ? response.result->text : std::string("null");
  out += '}';
}

std::string jsonrpc_response_text(const JsonRpcResponse& response) {
  std::string out;
  append_jsonrpc_response(out, response);
  return out;
}

}  // namespace tarnwick::mcp
