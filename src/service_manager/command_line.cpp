/*
 * Splits a command line in one pass, an inner loop gathering each argument while a quote flag
 * decides whether a blank ends it.
 */
#include "service_manager/command_line.hpp"

namespace tarnwick::service_manager {

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // Five backslashes before a quote give two and a literal quote; four give two, and the
        // quote opens or closes.
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg.push_back('"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          // A doubled quote inside quotes stands for one quote.
          arg.push_back('"');
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      arg.append(slashes, '\\');
      // Back to the loop's test, since the line or the argument may end right after the
      // backslashes.
      if (slashes > 0) continue;
      arg.push_back(line[i]);
      ++i;
    }
    // An argument written as two quotes alone is kept, as an empty string.
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace tarnwick::service_manager
