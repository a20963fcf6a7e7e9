// Pure checks of request header fields that the listener guards and the
// handlers share: header text, same-origin tests and the session cookie.
#pragma once

#include <optional>
#include <string_view>

#include "api/url.hpp"
#include "serve/http_headers.hpp"

namespace tarnwick::serve {

// A field value the server reads as text: tab and bytes 0x20 to 0x7E only.
bool is_header_text(std::string_view value);
// Equal when equal after lower-casing ASCII letters.
bool ascii_iequal(std::string_view a, std::string_view b);

// Tuple origins of two parsed URLs: scheme, host and port (the parser drops
// a default port, so a missing one and the default compare equal). Only
// http and https have tuple origins; any other scheme is opaque and equals
// nothing.
bool same_origin(const api::Url& a, const api::Url& b);

// A browser's same-origin test: exactly one Origin (header text), and the
// address scheme + "://" + host + "/", where host is the one Host field (header
// text) or, when Host is missing or not text, `uri_authority` (the request
// URI's authority, HTTP/2's :authority; empty counts as absent). A Host
// that differs from a present authority, ignoring ASCII case, fails, and so
// do several Host fields, a URL that does not parse, or user information in
// either URL.
bool origin_matches_host(const RequestHeaders& headers, std::optional<std::string_view> uri_authority,
                         std::string_view scheme);

// The credential of an Authorization value that is header text and begins
// with exactly "Bearer ": the rest, unchanged and possibly empty.
std::optional<std::string_view> bearer_credential(std::string_view authorization);

// The 64-hex-digit token of the first "tarnwick_session" cookie in any
// Cookie field that is header text; a view into that field's value.
std::optional<std::string_view> parse_session_cookie(const RequestHeaders& headers);

}  // namespace tarnwick::serve
