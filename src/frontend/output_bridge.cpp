/*
 * Turns errors into stderr output and boils a command-line parser's multi-line text down to one
 * message and one hint. The two parse functions read the same kind of text line by line: one takes
 * the first line with content, the other the usage line. The remaining functions forward to their
 * namesakes in the outer namespace.
 */
#include "frontend/output_bridge.hpp"

#include "cli/output.hpp"

namespace tarnwick::frontend::bridge {

namespace {

// Text made up only of blanks gives an empty string, which the callers use to skip blank lines.
std::string trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e + 1 - b));
}

}  // namespace

// The qualified name matters here and in the other forwarders: unqualified, the call would find
// this function and recurse.
bool stdout_is_terminal() { return tarnwick::stdout_is_terminal(); }
bool stderr_is_terminal() { return tarnwick::stderr_is_terminal(); }

void render_error(const Error& error, ColorMode color, OutputFormat format) {
  std::string text;
  // Only Json and Yaml get a structured document, with every cause listed; the other formats fall
  // through to plain lines that show just the first cause.
  if (format == OutputFormat::Json || format == OutputFormat::Yaml) {
    nlohmann::json inner;
    inner["kind"] = std::string(error_kind_name(error.kind()));
    inner["message"] = error.message_or_short_text();
    if (error.hint()) inner["hint"] = *error.hint();
    auto causes = error.cause_texts();
    if (!causes.empty()) inner["causes"] = causes;
    nlohmann::json doc{{"error", inner}};
    text = render_report_text(doc, format);
  } else {
    // Colour depends on stderr, not stdout, because that is where the text goes.
    bool on = color_enabled(color, stderr_is_terminal());
    auto label = [&](std::string_view l, int code) {
      return on ? "\x1b[" + std::to_string(code) + "m" + std::string(l) + "\x1b[0m" : std::string(l);
    };
    text = label("error:", 31) + " " + error.message_or_short_text() + "\n";
    if (error.hint()) text += label("hint:", 33) + " " + *error.hint() + "\n";
    auto causes = error.cause_texts();
    if (!causes.empty()) text += label("caused by:", 33) + " " + causes.front() + "\n";
  }
  write_stderr(text);
}

std::string parse_error_message(std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    // "error: bad value" yields "bad value"; a first line without the prefix is returned whole.
    if (!line.empty()) return line.starts_with("error:") ? trim(std::string_view(line).substr(6)) : line;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return "invalid arguments";
}

// Rebuilds the subcommand path from the usage line: "Usage: tarnwick pool create [OPTIONS]" gives
// "Try `tarnwick pool create --help`." Without a usable path the general hint is returned.
std::string parse_error_hint(std::string_view text) {
  const std::string fallback = "Try `tarnwick --help`.";
  bool missing = text.find("required arguments were not provided") != std::string_view::npos ||
                 text.find("required argument was not provided") != std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // The first matching line decides, as each path below returns. Trimming removes the trailing
    // space of a bare "Usage: ", so that line does not match.
    if (!line.starts_with("Usage: ")) continue;
    std::vector<std::string> words;
    std::string rest = trim(std::string_view(line).substr(7));
    for (std::size_t i = 0; i < rest.size();) {
      std::size_t j = rest.find_first_of(" \t", i);
      if (j == std::string::npos) j = rest.size();
      // In a run of blanks j equals i, and no empty word is stored.
      if (j > i) words.push_back(rest.substr(i, j - i));
      i = j + 1;
    }
    std::size_t k = 0;
    while (k < words.size() && words[k] != "tarnwick") ++k;
    if (k == words.size()) return fallback;
    std::vector<std::string> path;
    std::size_t m = k + 1;
    for (; m < words.size(); ++m) {
      char c = words[m].empty() ? ' ' : words[m][0];
      // The first option or placeholder ends the subcommand path, and m stays on it for the search
      // below.
      if (c == '-' || c == '<' || c == '[') break;
      path.push_back(words[m]);
    }
    if (path.empty()) return fallback;
    // Looks only at the words after "follow", so the example appears just when the usage names a
    // pool argument.
    if (missing && path.size() == 1 && path[0] == "follow") {
      for (std::size_t r = m; r < words.size(); ++r) {
        if (words[r].find("POOL") != std::string::npos || words[r].find("pool") != std::string::npos) {
          return "Provide a pool ref, for example: `tarnwick follow chat -n 1`.";
        }
      }
    }
    std::string joined;
    for (const std::string& w : path) joined += (joined.empty() ? "" : " ") + w;
    return "Try `tarnwick " + joined + " --help`.";
  }
  return fallback;
}

Status write_stdout(std::string_view text) { return tarnwick::write_stdout(text); }

Status emit_report(const nlohmann::json& value, OutputFormat format) { return tarnwick::emit_report(value, format); }

}  // namespace tarnwick::frontend::bridge
