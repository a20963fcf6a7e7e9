// A WHATWG-style URL parser for the http, https and udp addresses the program
// accepts: host and scheme lower-cased, international names converted, default
// ports dropped, backslashes read as slashes, path characters percent-encoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <initializer_list>

#include "core/error.hpp"

namespace tarnwick::api {

struct Url {
  std::string scheme;    // lower case
  std::string username;  // percent-encoded
  std::string password;
  std::string host;      // serialised: domain, dotted IPv4 or [IPv6]
  std::optional<std::uint16_t> port;  // absent when default or not given
  std::string path;      // always begins with "/"
  std::optional<std::string> query;     // without "?"; present even when empty
  std::optional<std::string> fragment;  // without "#"

  std::string serialize() const;
};

// Parses an absolute URL of scheme http, https or udp. A refusal is a Usage
// error whose message is the parser's reason.
core::Result<Url> parse_url(std::string_view text);
// The reason parse_url gives for a well-formed URL of another scheme.
inline constexpr std::string_view kUnsupportedSchemeReason = "unsupported URL scheme";

// Appends "/" and `segment` to the path, as exactly one segment: percent-encoded
// with the path set and "/", "\\" and "%", so a server decodes it back to
// the same text. "." and ".." are not appended.
void append_path_segment(Url& url, std::string_view segment);

// application/x-www-form-urlencoded text of name/value pairs, in order.
std::string form_urlencode(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);
void append_form_pair(std::string& query, std::string_view name, std::string_view value);

// "%2f" → "/" and so on; invalid escapes are kept as they are.
std::string percent_decode(std::string_view text);

}  // namespace tarnwick::api
