/*
 * Turns http, https and udp URL text into a normalized Url, and turns a Url or name/value pairs
 * back into text. parse_url cleans the input, then cuts it from left to right into scheme,
 * authority, path, query and fragment. The host goes through parse_host, which settles on an IPv6,
 * IPv4 or domain spelling, while the other text parts are percent-encoded with a set of their own.
 * Parts are therefore stored already encoded, and serialize only joins them. Nothing here keeps
 * state between calls, and a parse failure comes back as a Usage error with no partial Url.
 */
#include "api/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "platform/udp_client_socket.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;

namespace {

Error url_error(std::string_view reason) { return Error(ErrorKind::Usage).with_message(reason); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// No set passed by parse_url contains '%', so escapes already in the input survive unchanged: with
// path_set, "a b%20" becomes "a%20b%20". A caller that holds raw text has to add '%' to its set,
// as append_path_segment does.
std::string percent_encode(std::string_view text, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and the
    // shift below would index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Also matches DEL and every byte from 0x80 up, so UTF-8 text is escaped byte by byte: "é" gives
// "%C3%A9". The sets below all build on this.
bool c0_control(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool path_set(unsigned char c) {
  return c0_control(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
}
bool query_set(unsigned char c) { return c0_control(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\''; }
bool fragment_set(unsigned char c) { return c0_control(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
// The range from '[' to '^' covers '[', '\', ']' and '^'.
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// Applied after decoding and lowercasing, so these characters are refused however they were
// spelled. '%' is here because an escape that did not decode would still be in the text.
bool forbidden_domain(unsigned char c) {
  return c <= 0x20 || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' ||
         c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' || c == '%' || c == 0x7F;
}

// One IPv4 part: 0x hex, leading-zero octal, or decimal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero; a single "0" was too
  // short for either prefix and is read as decimal.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Refuses 8 and 9 in an octal part: "010" is 8, but "08" is no number.
    if (d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Checked after each digit, so v stays below about 2^40 and the next multiplication by at most
    // 16 cannot wrap 64 bits. The exact range is left to parse_ipv4.
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far out of range either way
  }
  return v;
}

// Gives at least one part, even for empty input, so callers may use back() freely. Empty parts are
// kept: "a..b" gives "a", "" and "b". The views point into the argument, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address, looking only at the last label and ignoring one
// trailing dot. A last label of plain digits counts even when it is not a valid number, so
// "example.08" fails in parse_ipv4 instead of passing as a domain.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return fail(url_error("invalid IPv4 address"));
  std::vector<std::uint64_t> nums;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail(url_error("invalid IPv4 address"));
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return fail(url_error("invalid IPv4 address"));
  }
  // There are one to four parts here, so the shift runs from 32 down to 8 bits.
  std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return fail(url_error("invalid IPv4 address"));
  std::uint64_t ip = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) ip += nums[i] << (8 * (3 - i));
  return std::to_string((ip >> 24) & 255) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

// Takes the text between the brackets and writes it back in lowercase hex with brackets, so
// different spellings of one address give the same host.
Result<std::string> parse_ipv6(std::string_view inner) {
  const auto address = platform::parse_ip_literal(std::string(inner), 0);
  if (!address || !address->v6) return fail(url_error("invalid IPv6 address"));
  const auto& bytes = address->bytes;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // Compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // best_len starts at 1, so a lone zero piece is never compressed, and the strict comparison
    // keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out = "[";
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // After a written piece its ':' is already in place, so one more completes the "::"; only a
      // run at the very start needs both.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ":";
  }
  return out + "]";
}

Result<std::string> parse_host(std::string_view input) {
  if (input.empty()) return fail(url_error("empty host"));
  if (input.front() == '[') {
    if (input.back() != ']') return fail(url_error("invalid IPv6 address"));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes before every check, so an escaped delimiter such as "%2F" is judged as '/' and
  // refused below.
  std::string decoded = percent_decode(input);
  bool ascii = true;
  for (char c : decoded) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string domain;
  // An ASCII host does not go through libidn2: a label already in "xn--" form is only lowercased.
  if (ascii) {
    for (char c : decoded) domain += lower(c);
  } else {
    char* out = nullptr;
    // The input is taken as UTF-8 and normalized to NFC. Nontransitional processing keeps letters
    // such as 'ß' distinct instead of mapping them to "ss": "faß.de" becomes "xn--fa-hia.de".
    int rc = idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) return fail(url_error("invalid international domain name"));
    domain = out;
    // The library allocated this buffer; domain already holds its own copy.
    std::free(out);
    for (char& c : domain) c = lower(c);
  }
  if (domain.empty()) return fail(url_error("empty host"));
  for (char c : domain) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return fail(url_error("invalid domain character"));
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// Escaped dots count as dots too, so "%2e" cannot slip past the removal of dot segments in
// parse_url.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// Takes one raw segment, not a path: separators and '%' are escaped, so "a/b" adds "/a%2Fb" and
// "%2e%2e" adds "/%252e%252e", which is no dot segment any more. A literal "." or ".." adds
// nothing, because a later parse would resolve it away.
void append_path_segment(Url& url, std::string_view segment) {
  if (segment == "." || segment == "..") return;
  url.path += '/';
  url.path += percent_encode(segment, [](unsigned char c) { return path_set(c) || c == '/' || c == '\\' || c == '%'; });
}

// Form encoding differs from percent_encode: space becomes '+', and everything outside letters,
// digits, '*', '-', '.' and '_' is escaped, so "a b&c" gives "a+b%26c". The '&' is written only
// when query already holds something, so calls can be chained on one string.
void append_form_pair(std::string& query, std::string_view name, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [&](std::string_view text) {
    for (char ch : text) {
      auto c = static_cast<unsigned char>(ch);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        query += ch;
      } else if (c == ' ') {
        query += '+';
      } else {
        query += '%';
        query += kHex[c >> 4];
        query += kHex[c & 15];
      }
    }
  };
  if (!query.empty()) query += '&';
  encode(name);
  query += '=';
  encode(value);
}

std::string form_urlencode(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) append_form_pair(out, name, value);
  return out;
}

// A '%' without two hex digits after it is kept as it stands: "%4" and "%zz" come out unchanged.
// The result may hold any byte, including zero.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go anywhere.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string text;
  for (char c : raw.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return fail(url_error("relative URL without a base"));
  Url url;
  for (char c : text.substr(0, colon)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.')) {
      return fail(url_error("relative URL without a base"));
    }
    url.scheme += lower(c);
  }
  // The scheme was lowercased above, so "HTTP:" is accepted.
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "udp") {
    return fail(url_error(kUnsupportedSchemeReason));
  }
  std::string_view rest = std::string_view(text).substr(colon + 1);
  bool special = url.scheme != "udp";
  // For http and https any number of slashes or backslashes may follow the colon, even none, so
  // "http:host" and "https:\\host" both work. A udp URL needs exactly the "//" form.
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) return fail(url_error("missing authority"));
    rest.remove_prefix(2);
  }
  std::string_view delims = special ? "/\\?#" : "/?#";
  std::size_t end_auth = rest.find_first_of(delims);
  std::string_view authority = rest.substr(0, end_auth);
  rest = end_auth == std::string_view::npos ? std::string_view() : rest.substr(end_auth);

  // The last '@' ends the user info, so in "a@b@host" the host is "host" and the user name is
  // stored as "a%40b".
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    std::size_t c = info.find(':');
    url.username = percent_encode(info.substr(0, c), userinfo_set);
    if (c != std::string_view::npos) url.password = percent_encode(info.substr(c + 1), userinfo_set);
    authority = authority.substr(at + 1);
  }
  std::string_view host_text = authority;
  std::size_t port_colon = authority.rfind(':');
  std::size_t bracket = authority.rfind(']');
  // A colon before the closing bracket belongs to an IPv6 address: "[::1]" has no port, "[::1]:80"
  // has one.
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    std::string_view port_text = authority.substr(port_colon + 1);
    if (!port_text.empty()) {
      if (port_text.find_first_not_of("0123456789") != std::string_view::npos) {
        return fail(url_error("invalid port number"));
      }
      unsigned long port = 0;
      for (char d : port_text) {
        port = port * 10 + static_cast<unsigned long>(d - '0');
        // Tested per digit so that a long run of digits cannot overflow; leading zeros are
        // harmless.
        if (port > 65535) return fail(url_error("invalid port number"));
      }
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
  }
  auto host = parse_host(host_text);
  if (!host) return fail(std::move(host.error()));
  url.host = std::move(*host);

  std::size_t q = rest.find('?');
  std::size_t h = rest.find('#');
  // A '?' after the '#' is part of the fragment, not the start of a query.
  if (h != std::string_view::npos && (q == std::string_view::npos || q > h)) q = std::string_view::npos;
  // npos is the largest value, so min picks whichever delimiter exists, or the whole rest when
  // neither does.
  std::string_view path_text = rest.substr(0, std::min(q, h));
  if (q != std::string_view::npos) {
    url.query = percent_encode(rest.substr(q + 1, h == std::string_view::npos ? std::string_view::npos : h - q - 1),
                               query_set);
  }
  if (h != std::string_view::npos) url.fragment = percent_encode(rest.substr(h + 1), fragment_set);

  std::vector<std::string> segments;
  if (!path_text.empty()) {
    path_text.remove_prefix(1);  // the leading separator
    std::size_t start = 0;
    for (;;) {
      std::size_t sep = special ? path_text.find_first_of("/\\", start) : path_text.find('/', start);
      std::string_view seg = path_text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
      bool last = sep == std::string_view::npos;
      if (double_dot(seg)) {
        // Going above the root is ignored: "/../a" gives "/a".
        if (!segments.empty()) segments.pop_back();
        // A final dot segment leaves an empty segment so that the path keeps its trailing slash:
        // "/a/b/.." becomes "/a/", not "/a".
        if (last) segments.emplace_back();
      } else if (single_dot(seg)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(percent_encode(seg, path_set));
      }
      if (last) break;
      start = sep + 1;
    }
  }
  url.path.clear();
  for (const std::string& s : segments) url.path += "/" + s;
  if (url.path.empty()) url.path = "/";
  return url;
}

}  // namespace tarnwick::api
