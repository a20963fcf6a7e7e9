// Block-style YAML for reports and messages. Strings are written plain only
// when a core-schema reader reads them back as the same string; everything
// else is double-quoted, so the document always reads back to the value.
#include <string>

#include "cli/output.hpp"
#include "core/json_number.hpp"

namespace tarnwick::cli {
using core::append_json_double;
using core::append_utf8;
using core::next_code_point;

namespace {

using json = nlohmann::json;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool looks_like_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!all_of(s.substr(i), is_ascii_digit)) return false;
    return true;
  }
  return i == s.size();
}

// Words a YAML reader resolves to something other than a string: the core
// schema's null, booleans, integers and floats, and the older booleans so
// that 1.1 readers agree too.
bool resolves_to_non_string(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "null", "Null", "NULL", "~",   "true", "True", "TRUE", "false", "False", "FALSE",
      "yes",  "Yes",  "YES",  "no",  "No",   "NO",   "on",   "On",    "ON",    "off",
      "Off",  "OFF",  "y",    "Y",   "n",    "N",    ".inf", ".Inf",  ".INF",  "-.inf",
      "-.Inf", "-.INF", "+.inf", "+.Inf", "+.INF", ".nan", ".NaN", ".NAN", "<<", "="};
  for (auto w : kWords)
    if (s == w) return true;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (all_of(body, is_ascii_digit)) return true;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) return true;
  if (s.starts_with("0o") && all_of(s.substr(2), is_octal)) return true;
  if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) return true;
  return looks_like_float(s);
}

bool is_plain_safe_char(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0xa0)) return false;  // controls, NEL, NBSP
  if (cp >= 0x10000) return true;
  // Line and paragraph separators, the byte-order mark, the replacement
  // character and non-characters are written quoted.
  return cp != 0x2028 && cp != 0x2029 && cp != 0xfeff && cp < 0xfffd;
}

bool can_be_plain(std::string_view s) {
  if (s.empty() || resolves_to_non_string(s)) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`. ";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  if (s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  for (char c : std::string_view(",[]{}")) {
    if (s.find(c) != std::string_view::npos) return false;
  }
  for (std::size_t i = 0; i < s.size();) {
    auto cp = next_code_point(s, i);
    if (!is_plain_safe_char(cp.value)) return false;
    i += cp.length;
  }
  return true;
}

bool is_yaml_printable(char32_t cp) {
  return cp == 0x09 || (cp >= 0x20 && cp <= 0x7e) || cp == 0x85 || (cp >= 0xa0 && cp <= 0xd7ff) ||
         (cp >= 0xe000 && cp <= 0xfffd) || cp >= 0x10000;
}

void append_hex4(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
}

void append_double_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto cp = next_code_point(s, i);
    i += cp.length;
    switch (cp.value) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    // NEL, LS and PS are line breaks to a reader; escape them with the rest.
    if (!is_yaml_printable(cp.value) || cp.value == 0x85 || cp.value == 0x2028 || cp.value == 0x2029 ||
        cp.value == 0xfeff) {
      append_hex4(out, cp.value);
    } else {
      append_utf8(out, cp.value);
    }
  }
  out += '"';
}

void append_string(std::string& out, std::string_view s) {
  if (can_be_plain(s)) {
    out += s;
  } else {
    append_double_quoted(out, s);
  }
}

void append_scalar(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case json::value_t::number_float: append_json_double(out, v.get<double>()); break;
    case json::value_t::string: append_string(out, v.get_ref<const json::string_t&>()); break;
    case json::value_t::binary:
    case json::value_t::discarded:
    default: out += "null"; break;
  }
}

bool is_block(const json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void indent_to(std::string& out, int n) { out.append(static_cast<std::size_t>(n), ' '); }

void append_node(std::string& out, const json& v, int indent);

// A key longer than a reader's implicit-key limit (1024) goes in the
// explicit "? key" form.
void append_member(std::string& out, const std::string& key, const json& value, int indent) {
  std::string key_text;
  append_string(key_text, key);
  bool explicit_key = key_text.size() > 1000;
  if (explicit_key) {
    out += "? ";
    out += key_text;
    out += '\n';
    indent_to(out, indent);
    out += ':';
  } else {
    out += key_text;
    out += ':';
  }
  if (is_block(value)) {
    out += '\n';
    indent_to(out, indent + 2);
    append_node(out, value, indent + 2);
  } else {
    out += ' ';
    append_node(out, value, indent);
  }
}

// Writes `v` whose first line starts at the current position (the caller
// has placed the indentation or "- "); later lines are indented by `indent`.
void append_node(std::string& out, const json& v, int indent) {
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}\n";
      return;
    }
    bool first = true;
    for (const auto& [key, value] : v.items()) {
      if (!first) indent_to(out, indent);
      first = false;
      append_member(out, key, value, indent);
    }
    return;
  }
  if (v.is_array()) {
    if (v.empty()) {
      out += "[]\n";
      return;
    }
    bool first = true;
    for (const auto& item : v) {
      if (!first) indent_to(out, indent);
      first = false;
      out += "- ";
      append_node(out, item, indent + 2);
    }
    return;
  }
  append_scalar(out, v);
  out += '\n';
}

}  // namespace

std::string yaml_text(const nlohmann::json& value) {
  std::string out;
  append_node(out, value, 0);
  return out;
}

}  // namespace tarnwick::cli
