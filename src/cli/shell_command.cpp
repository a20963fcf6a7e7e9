/*
 * Turns arguments into command text that a shell reads back as the same words. Each argument is
 * quoted by itself and the results are joined with single spaces, so no quoting choice depends on
 * a neighbour. The retry of a follow is first gathered as a list of unquoted words and quoted only
 * at the end; its replay speed is spelled in plain digits before it joins that list.
 */
#include "cli/shell_command.hpp"

#include <fmt/format.h>

namespace tarnwick::cli {

namespace {

// Characters that a shell still acts on inside double quotes, or that the
// JSON form would escape.
bool needs_single_quotes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative and
    // pass the test for c < 0x20.
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '$' || c == '`' || c == '\\' || c == '!' || c == '"' || c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

std::string shell_quote_arg(std::string_view text) {
  // An empty argument starts as not plain and comes out as "", since an unquoted empty word would
  // vanish from the line.
  bool plain = !text.empty();
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '/' || c == ':' || c == '=' || c == '_';
    plain = plain && ok;
  }
  if (plain) return std::string(text);
  if (needs_single_quotes(text)) {
    // Inside single quotes a shell expands nothing; a quote is closed, escaped and reopened.
    std::string out = "'";
    // For example, $a's comes out as '$a'\''s'.
    for (char c : text) {
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    return out + "'";
  }
  // Nothing here needs escaping in the JSON string form.
  return "\"" + std::string(text) + "\"";
}

std::string join_command_line(const std::vector<std::string>& arguments) {
  std::string out;
  for (const std::string& a : arguments) {
    if (!out.empty()) out += ' ';
    out += shell_quote_arg(a);
  }
  return out;
}

std::string shortest_decimal(double value) {
  std::string s = fmt::format("{}", value);
  std::size_t e = s.find_first_of("eE");
  // inf and nan hold no e, so they leave here unchanged, as 1.5 does.
  if (e == std::string::npos) return s;
  // Spell an exponent form out in plain digits.
  bool negative = s[0] == '-';
  std::string mantissa = s.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  int exponent = std::stoi(s.substr(e + 1));
  std::size_t dot = mantissa.find('.');
  std::string digits = mantissa;
  int int_len = static_cast<int>(dot == std::string::npos ? mantissa.size() : dot);
  if (dot != std::string::npos) digits.erase(dot, 1);
  // Where the decimal point falls, counted from the first digit. 1.5e-07 has the digits 15 and
  // point 1 - 7 = -6, which gives 0.00000015; 1e+20 has point 21, which gives a 1 and 20 zeros.
  int point = int_len + exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + out : out;
}

std::string follow_retry_command(std::string_view pool, std::uint64_t tail, bool one,
                                 const std::optional<std::string>& timeout, const std::optional<std::string>& since,
                                 const std::vector<std::string>& where_expr, const std::vector<std::string>& tags,
                                 bool quiet_drops, bool no_notify, std::optional<double> replay) {
  std::vector<std::string> args{"tarnwick", "follow", std::string(pool), "--create"};
  // 0 is also the default of --tail, so leaving it out changes nothing.
  if (tail > 0) {
    args.emplace_back("--tail");
    args.push_back(std::to_string(tail));
  }
  if (one) args.emplace_back("--one");
  if (timeout) {
    args.emplace_back("--timeout");
    args.push_back(*timeout);
  }
  if (since) {
    args.emplace_back("--since");
    args.push_back(*since);
  }
  for (const std::string& w : where_expr) {
    args.emplace_back("--where");
    args.push_back(w);
  }
  for (const std::string& t : tags) {
    args.emplace_back("--tag");
    args.push_back(t);
  }
  if (quiet_drops) args.emplace_back("--quiet-drops");
  if (no_notify) args.emplace_back("--no-notify");
  if (replay) {
    args.emplace_back("--replay");
    args.push_back(shortest_decimal(*replay));
  }
  return join_command_line(args);
}

}  // namespace tarnwick::cli
