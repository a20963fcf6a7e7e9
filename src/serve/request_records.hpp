// The request records of the server's routes and how a request body, form
// or query string becomes one. A request that does not fit is refused with
// a plain-text reply before any handler runs: 415 for the wrong content
// type, 413 for a body over the limit, 400 for a body that cannot be read or
// is not JSON, 422 for JSON of the wrong shape. These replies carry neither
// the JSON error body nor the version header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "serve/http_headers.hpp"
#include "serve/rejection.hpp"

namespace tarnwick::api {
struct WireError;
}

namespace tarnwick::serve {

// Values as received: an absent or null optional member is nothing, and no
// default is filled in here.

// POST /v0/pools
struct CreatePoolRequest {
  std::string pool;
  std::optional<std::uint64_t> size_bytes;
};

// POST /v0/pools/open
struct PoolRequest {
  std::string pool;
};

// POST /v0/pools/:pool/append
struct AppendRequest {
  nlohmann::json data;  // any value, null included
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> durability;
};

// POST /v0/access/invite
struct InviteRequest {
  std::string name;
  std::string server_fingerprint;
};

// POST /v0/access/revoke
struct RevokeRequest {
  std::string id;
  std::string server_fingerprint;
};

// POST /v0/browser/session
struct BrowserLoginRequest {
  std::string access_key;
};

// The query string of POST /v0/pools/:pool/append_lite3.
struct AppendQuery {
  std::optional<std::string> durability;
};

template <typename T>
using Extracted = std::expected<T, Rejection>;

// Nothing when Content-Type is header text and a media type
// application/json or application/<anything>+json (parameters allowed);
// otherwise the 415. Checked before the body is read.
std::optional<Rejection> check_json_content_type(const RequestHeaders& headers);

// 413 "Failed to buffer the request body: length limit exceeded": the body
// grew past max_body_bytes while it was read.
Rejection body_too_long_rejection();
// 400 "Failed to buffer the request body: " + the read error (a broken
// connection, the 30-second body timeout ...).
Rejection body_read_rejection(std::string_view error);

// The reply to JSON text that is not the record: 400 for a syntax failure,
// 422 with the member's path otherwise.
Rejection json_record_rejection(const api::WireError& error);

// The whole body as the record: 400 with the parser's message and place
// for text that is not one JSON document (or an array longer than the
// record), 422 with the member's path and the fault otherwise. An object
// gives members by key (exact, unknown keys skipped, a repeated key
// refused); an array gives them in declaration order.
template <typename Record>
Extracted<Record> parse_json_record(std::string_view body);

// Any one JSON document as a value (POST /mcp): only the 400 for text that
// is not one.
template <>
Extracted<nlohmann::json> parse_json_record<nlohmann::json>(std::string_view body);

// The three steps in their order for a body already buffered (at most
// max_body_bytes + 1 bytes need be read to tell): content type, length,
// then the record.
template <typename Record>
Extracted<Record> read_json_record(const RequestHeaders& headers, std::string_view body, std::size_t max_body_bytes) {
  if (auto refused = check_json_content_type(headers)) return std::unexpected(std::move(*refused));
  if (body.size() > max_body_bytes) return std::unexpected(body_too_long_rejection());
  return parse_json_record<Record>(body);
}

// The query text after "?" (nothing without one), decoded as form pairs;
// a repeated `durability` is the 400 "Failed to deserialize query string: ...".
Extracted<AppendQuery> parse_append_query(std::optional<std::string_view> query);

// Forms: application/x-www-form-urlencoded bodies read into records of text
// members, keys matched exactly, other keys skipped.
struct FormKey {
  std::string_view name;
  bool required = false;
};
// One value per key of the record, in its order; nothing for an absent
// optional key.
using FormValues = std::vector<std::optional<std::string>>;

// Form pairs as the form rules decode them: split at "&", empty pieces
// skipped, name and value split at the first "=", "+" read as a space,
// percent escapes decoded, bytes that are not UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view encoded);

// The record's values, or "missing field `<key>`" / "duplicate field `<key>`".
std::expected<FormValues, std::string> read_form_values(std::string_view encoded, std::span<const FormKey> keys);

// Nothing for a media type application/x-www-form-urlencoded (parameters
// allowed), else the 415.
std::optional<Rejection> check_form_content_type(const RequestHeaders& headers);
// A form body as the record: 422 "Failed to deserialize form body: ..." for
// a missing or repeated key.
Extracted<FormValues> parse_form_body(std::string_view body, std::span<const FormKey> keys);

}  // namespace tarnwick::serve
