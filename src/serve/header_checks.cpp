/*
 * Reads header fields to tell whether a request is same-origin and which credential or session
 * token it carries. A field value that is not header text is ignored or refused before it is
 * interpreted. origin_matches_host builds the expected address, parses it and the Origin alike,
 * and leaves the comparison to same_origin. No state is kept, and the views returned point into
 * the caller's header text, so they must not outlive it.
 */
#include "serve/header_checks.hpp"

#include <algorithm>
#include <string>

#include "serve/ascii.hpp"

namespace tarnwick::serve {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool without_user_info(const api::Url& url) { return url.username.empty() && url.password.empty(); }

}  // namespace

bool is_header_text(std::string_view value) {
  // An empty value passes, as all_of holds for an empty range.
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::optional<std::string_view> bearer_credential(std::string_view authorization) {
  constexpr std::string_view prefix = "Bearer ";
  if (!is_header_text(authorization) || !authorization.starts_with(prefix)) return std::nullopt;
  return authorization.substr(prefix.size());
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool same_origin(const api::Url& a, const api::Url& b) {
  const bool tuple = a.scheme == "http" || a.scheme == "https";
  return tuple && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool origin_matches_host(const RequestHeaders& headers, std::optional<std::string_view> uri_authority,
                         std::string_view scheme) {
  if (headers.count("host") > 1) return false;
  std::optional<std::string_view> host = headers.find("host");
  if (host && !is_header_text(*host)) host.reset();
  if (uri_authority && uri_authority->empty()) uri_authority.reset();
  if (uri_authority) {
    if (host && !ascii_iequal(*host, *uri_authority)) return false;
    if (!host) host = uri_authority;
  }
  if (!host) return false;

  if (headers.count("origin") != 1) return false;
  // The count of one just checked is what allows this dereference.
  const std::string_view origin = *headers.find("origin");
  if (!is_header_text(origin)) return false;

  auto expected = api::parse_url(std::string(scheme) + "://" + std::string(*host) + "/");
  auto given = api::parse_url(origin);
  if (!expected || !given || !without_user_info(*expected) || !without_user_info(*given)) return false;
  return same_origin(*expected, *given);
}

std::optional<std::string_view> parse_session_cookie(const RequestHeaders& headers) {
  static constexpr std::string_view kName = "tarnwick_session";
  for (const RequestHeader& field : headers.fields()) {
    // The name is compared exactly, so fields must already carry lower-case names.
    if (field.name != "cookie" || !is_header_text(field.value)) continue;
    std::string_view rest = field.value;
    for (;;) {
      // Without a further semicolon semi is npos, so substr takes the whole rest and the loop ends
      // after this piece.
      const std::size_t semi = rest.find(';');
      const std::string_view piece = trim_ows(rest.substr(0, semi));
      const std::size_t eq = piece.find('=');
      if (eq != std::string_view::npos && piece.substr(0, eq) == kName) {
        const std::string_view token = piece.substr(eq + 1);
        // A value of another length or with other characters does not end the search: a later
        // cookie of the same name can still match.
        if (token.size() == 64 && std::all_of(token.begin(), token.end(), is_hex_digit)) return token;
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick::serve
