/*
 * Turns the text of a request (JSON body, query string, form body, Content-Type) into typed
 * values, or into the finished plain-text reply that refuses it. JSON bodies go through the Record
 * specialisations, which tie member positions to struct fields, and a reading error becomes a 400
 * or 422. Query strings and form bodies share one path: split into decoded pairs, match them
 * against a list of keys, then wrap a failure in the caller's own status. The content-type checks
 * are separate functions that the parsers do not call, so a caller needing both must run both.
 * Nothing here keeps state between calls.
 */
#include "serve/request_records.hpp"

#include <array>
#include <utility>

#include "api/json_record.hpp"
#include "api/message.hpp"
#include "api/url.hpp"
#include "core/utf8.hpp"
#include "serve/ascii.hpp"
#include "serve/header_checks.hpp"

// The record shapes: keys in declaration order, which the array form follows.
namespace tarnwick::api {

// The index m passed to read_member is a position in members, so the two must change together: 0
// fills pool, and every other index falls through to size_bytes. A third member would need its own
// branch, or its value would land in size_bytes.
template <>
struct Record<serve::CreatePoolRequest> {
  static constexpr std::string_view name = "CreatePoolRequest";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 2> members{{{"pool", Presence::Required},
                                                      {"size_bytes", Presence::Optional}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, serve::CreatePoolRequest& out) {
    if (m == 0) return read_string(ctx, n, out.pool);
    return read_optional(ctx, n, out.size_bytes, read_u64);
  }
};

template <>
struct Record<serve::PoolRequest> {
  static constexpr std::string_view name = "PoolRequest";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 1> members{{{"pool", Presence::Required}}};
  // The index goes unnamed because members has a single entry; a second one would make it
  // necessary to tell them apart.
  static Step read_member(const Ctx& ctx, std::size_t, const Node& n, serve::PoolRequest& out) {
    return read_string(ctx, n, out.pool);
  }
};

template <>
struct Record<serve::AppendRequest> {
  static constexpr std::string_view name = "AppendRequest";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 3> members{{{"data", Presence::Required},
                                                      {"tags", Presence::Optional},
                                                      {"durability", Presence::Optional}}};
  // Index 2, durability, is handled by default. It is read as free text, so an unfamiliar word is
  // not refused at this step.
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, serve::AppendRequest& out) {
    switch (m) {
      case 0:
        return read_value(ctx, n, out.data);
      case 1:
        return read_optional(ctx, n, out.tags, read_string_list);
      default:
        return read_optional(ctx, n, out.durability, read_string);
    }
  }
};

template <>
struct Record<serve::InviteRequest> {
  static constexpr std::string_view name = "InviteRequest";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 2> members{{{"name", Presence::Required},
                                                      {"server_fingerprint", Presence::Required}}};
  // Both members are strings, so the index picks only the destination: 0 is name, 1 is
  // server_fingerprint. Swapping the entries of members without swapping this choice would still
  // compile and would cross the values.
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, serve::InviteRequest& out) {
    return read_string(ctx, n, m == 0 ? out.name : out.server_fingerprint);
  }
};

template <>
struct Record<serve::RevokeRequest> {
  static constexpr std::string_view name = "RevokeRequest";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 2> members{{{"id", Presence::Required},
                                                      {"server_fingerprint", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t m, const Node& n, serve::RevokeRequest& out) {
    return read_string(ctx, n, m == 0 ? out.id : out.server_fingerprint);
  }
};

template <>
struct Record<serve::BrowserLoginRequest> {
  static constexpr std::string_view name = "BrowserLoginRequest";
  static constexpr bool deny_unknown = false;
  static constexpr std::array<MemberSpec, 1> members{{{"access_key", Presence::Required}}};
  static Step read_member(const Ctx& ctx, std::size_t, const Node& n, serve::BrowserLoginRequest& out) {
    return read_string(ctx, n, out.access_key);
  }
};

}  // namespace tarnwick::api

namespace tarnwick::serve {
using core::lossy_utf8;

using api::parse_json_document;

namespace {

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Cuts the longest run of token characters off the front of s and returns it as a view of the same
// text. The result is empty when s starts with another character, and s is then unchanged; callers
// test for that, since every token in the grammar needs at least one character.
std::string_view take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_tchar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

void skip_ows(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// A media type's names as written: they compare without regard to the
// case of ASCII letters, so they are views, not lowered copies.
struct MediaType {
  // Both views point into the text that was parsed, so a MediaType must not outlive it.
  std::string_view type;
  std::string_view subtype;
  bool is(std::string_view t, std::string_view sub) const {
    return equals_ignoring_ascii_case(type, t) && equals_ignoring_ascii_case(subtype, sub);
  }
  // Accepts "application/json" and any application subtype ending in "+json", such as
  // "application/problem+json"; "text/json" fails on its type. The size test comes first because a
  // subtype shorter than the suffix would make the subtraction wrap and substr throw.
  bool is_json() const {
    constexpr std::string_view kSuffix = "+json";
    return equals_ignoring_ascii_case(type, "application") &&
           (equals_ignoring_ascii_case(subtype, "json") ||
            (subtype.size() >= kSuffix.size() &&
             equals_ignoring_ascii_case(subtype.substr(subtype.size() - kSuffix.size()), kSuffix)));
  }
};

// type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ).
std::optional<MediaType> parse_media_type(std::string_view s) {
  skip_ows(s);
  MediaType mt;
  mt.type = take_token(s);
  if (mt.type.empty() || s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  mt.subtype = take_token(s);
  if (mt.subtype.empty()) return std::nullopt;
  // Parameters are checked for form and then dropped, so a malformed one refuses the whole type.
  // In `application/json; charset=utf-8` one pass consumes the parameter and the next finds s
  // empty and returns. Spaces around "=" are refused, because the token must be followed by "=" at
  // once.
  for (;;) {
    skip_ows(s);
    if (s.empty()) return mt;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skip_ows(s);
    // Empty parameters are allowed: `application/json;` and `application/json;;charset=utf-8` both
    // pass.
    if (s.empty() || s.front() == ';') continue;
    if (take_token(s).empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    // A quoted value runs to its closing quote, so a ";" inside it does not start a new parameter.
    // Text that ends before that quote is malformed.
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      for (;;) {
        if (s.empty()) return std::nullopt;
        const char c = s.front();
        s.remove_prefix(1);
        if (c == '"') break;
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string.
        if (c == '\\') {
          if (s.empty()) return std::nullopt;
          s.remove_prefix(1);
        }
      }
    } else if (take_token(s).empty()) {
      return std::nullopt;
    }
  }
}

// The media type of the Content-Type field, when it is present, header text
// and well formed.
std::optional<MediaType> content_type(const RequestHeaders& headers) {
  // Absent, unreadable and malformed values all come back as nothing, so the checks below answer
  // each of them with the same 415.
  auto value = headers.find("content-type");
  if (!value || !is_header_text(*value)) return std::nullopt;
  return parse_media_type(*value);
}

}  // namespace

// Text that is not JSON gives 400; JSON that does not fit the record gives 422, with the path of
// the offending value in front of the message when there is one.
Rejection json_record_rejection(const api::WireError& error) {
  if (error.syntax) return plain_text_rejection(400, "Failed to parse the request body as JSON: " + error.message);
  std::string text = "Failed to deserialize the JSON body into the target type: ";
  if (!error.path.empty()) text += error.path + ": ";
  return plain_text_rejection(422, text + error.message);
}

std::optional<Rejection> check_json_content_type(const RequestHeaders& headers) {
  auto mt = content_type(headers);
  if (mt && mt->is_json()) return std::nullopt;
  return plain_text_rejection(415, "Expected request with `Content-Type: application/json`");
}

Rejection body_too_long_rejection() {
  return plain_text_rejection(413, "Failed to buffer the request body: length limit exceeded");
}

Rejection body_read_rejection(std::string_view error) {
  return plain_text_rejection(400, "Failed to buffer the request body: " + std::string(error));
}

// The body is defined here and not in a header, so other source files can link only against the
// types instantiated below. A new request type needs its Record specialisation above and a line in
// that list.
template <typename Record>
Extracted<Record> parse_json_record(std::string_view body) {
  auto record = api::record_from_text<Record>(body);
  if (!record) return std::unexpected(json_record_rejection(record.error()));
  return std::move(*record);
}

// Takes the parsed document as it is, with no record shape applied, for callers that want the raw
// JSON value.
template <>
Extracted<nlohmann::json> parse_json_record<nlohmann::json>(std::string_view body) {
  auto value = parse_json_document(body);
  if (!value) return std::unexpected(json_record_rejection(value.error()));
  return std::move(*value);
}

template Extracted<CreatePoolRequest> parse_json_record<CreatePoolRequest>(std::string_view);
template Extracted<PoolRequest> parse_json_record<PoolRequest>(std::string_view);
template Extracted<AppendRequest> parse_json_record<AppendRequest>(std::string_view);
template Extracted<InviteRequest> parse_json_record<InviteRequest>(std::string_view);
template Extracted<RevokeRequest> parse_json_record<RevokeRequest>(std::string_view);
template Extracted<BrowserLoginRequest> parse_json_record<BrowserLoginRequest>(std::string_view);

// Splits on "&" and the first "=" before decoding, so an encoded "%26" or "%3D" stays part of its
// name or value. For example, "a=1+2&&b=%2B&c" gives (a, "1 2"), (b, "+") and (c, ""): the empty
// piece is skipped, and a name without "=" gets an empty value. Order and duplicates are kept.
std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view encoded) {
  auto decode = [](std::string_view part) {
    std::string spaced(part);
    // Plus signs become spaces before percent-decoding; the other way round, a "+" sent as "%2B"
    // would turn into a space too.
    for (char& c : spaced)
      if (c == '+') c = ' ';
    return lossy_utf8(api::percent_decode(spaced));
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (;;) {
    const std::size_t amp = encoded.find('&');
    const std::string_view piece = encoded.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      pairs.emplace_back(decode(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) return pairs;
    encoded.remove_prefix(amp + 1);
  }
}

// Slot k of the result belongs to keys[k], and stays empty when an optional key was not sent.
// Names that match no key are ignored, even when repeated. Names are compared after decoding, and
// a duplicate is reported ahead of a missing field.
std::expected<FormValues, std::string> read_form_values(std::string_view encoded, std::span<const FormKey> keys) {
  FormValues values(keys.size());
  for (auto& [name, value] : decode_form_pairs(encoded)) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (keys[k].name != name) continue;
      // Presence counts, not content: "durability=&durability=flush" is a duplicate, because the
      // first pair already stored an empty string. In the same way, a required key sent with an
      // empty value is not missing.
      if (values[k]) return std::unexpected("duplicate field `" + name + "`");
      values[k] = std::move(value);
      break;
    }
  }
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (keys[k].required && !values[k]) return std::unexpected("missing field `" + std::string(keys[k].name) + "`");
  }
  return values;
}

// No query at all reads like an empty one and leaves the durability unset. The value itself is
// passed on unjudged; only a repeated "durability" can fail here, since the key is optional.
Extracted<AppendQuery> parse_append_query(std::optional<std::string_view> query) {
  static constexpr std::array<FormKey, 1> kKeys{{{"durability", false}}};
  auto values = read_form_values(query.value_or(""), kKeys);
  if (!values) {
    return std::unexpected(plain_text_rejection(400, "Failed to deserialize query string: " + values.error()));
  }
  return AppendQuery{std::move((*values)[0])};
}

std::optional<Rejection> check_form_content_type(const RequestHeaders& headers) {
  auto mt = content_type(headers);
  if (mt && mt->is("application", "x-www-form-urlencoded")) return std::nullopt;
  return plain_text_rejection(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
}

// The same reader as for the query string, but a failure is 422 here and 400 there.
Extracted<FormValues> parse_form_body(std::string_view body, std::span<const FormKey> keys) {
  auto values = read_form_values(body, keys);
  if (!values) return std::unexpected(plain_text_rejection(422, "Failed to deserialize form body: " + values.error()));
  return std::move(*values);
}

}  // namespace tarnwick::serve
