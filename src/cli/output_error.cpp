// Error rendering and the escaping of data shown in text forms.
#include "cli/output_error.hpp"

#include "cli/output.hpp"
#include "cli/output_message.hpp"
#include "platform/env.hpp"

namespace tarnwick::cli {
using core::Cause;
using core::Error;
using core::cause_chain_texts;
using core::error_kind_name;
using core::escape_control_chars;
using core::lossy_utf8;

namespace {

constexpr std::string_view kRed = "31";
constexpr std::string_view kYellow = "33";

// Returns a view into `s`. Text of nothing but whitespace gives an empty view early, since substr
// from npos would throw.
std::string_view trim_error_text(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The lines are views into `text`, which must outlive them. A line feed ends a line rather than
// starting another: "a\r\n\nb\n" gives "a", "" and "b", and empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

void append_label_line(std::string& out, std::string_view label, std::string_view code, bool color_on,
                       std::string_view value) {
  write_colored(label, code, color_on, out);
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

// Compares whole components, so /a/bc is not below /a/b, while /a/b/c below /a/b/ gives "c". The
// test is purely lexical: links and ".." are not resolved. A path equal to the base gives nullopt,
// not an empty path.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& base) {
  auto p = path.begin(), b = base.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

// The prefix marks the text as a path: "db/x" becomes "./db/x", while "../x" stays as it is.
std::string display_relative_path(const std::filesystem::path& path) {
  std::string t = lossy_utf8(path.string());
  if ((t.size() >= 2 && t.starts_with("./")) || (t.size() >= 3 && t.starts_with("../"))) return t;
  return "./" + t;
}

// With /srv as the current directory, /srv/db/x is shown as "./db/x". An absolute path stays
// absolute when it lies elsewhere, is the current directory itself, or that directory cannot be
// read.
std::string shown_error_path(const std::filesystem::path& path) {
  if (path.is_absolute()) {
    if (auto cwd = platform::current_dir()) {
      if (auto rest = path_below(path, *cwd)) return display_relative_path(*rest);
    }
    return lossy_utf8(path.string());
  }
  return display_relative_path(path);
}

std::string error_message_text(const Error& error) { return error.message_or_short_text(); }

std::vector<std::string> error_causes(const std::shared_ptr<const Cause>& cause) { return cause_chain_texts(cause); }

// Optional fields are left out rather than set to null. Unlike the text form, the path is not
// shortened against the current directory, and the whole list of causes is kept.
nlohmann::json error_json_value(const Error& error) {
  nlohmann::json inner = nlohmann::json::object();
  inner["kind"] = error_kind_name(error.kind());
  inner["message"] = error_message_text(error);
  if (error.hint()) inner["hint"] = *error.hint();
  if (error.path()) inner["path"] = lossy_utf8(error.path()->string());
  if (error.seq()) inner["seq"] = *error.seq();
  if (error.offset()) inner["offset"] = *error.offset();
  auto causes = error_causes(error.source());
  if (!causes.empty()) inner["causes"] = causes;
  return nlohmann::json{{"error", std::move(inner)}};
}

// `color_on` matters only to the text form; json and yaml ignore it.
std::string render_error_text(const Error& error, bool color_on, OutputFormat format) {
  if (format == OutputFormat::Json || format == OutputFormat::Yaml)
    return render_report_text(error_json_value(error), format);
  std::string out;
  append_label_line(out, "error:", kRed, color_on, escape_control_chars(error_message_text(error)));
  if (error.hint()) {
    // A hint of several lines is shown as lines, aligned under the first.
    auto lines = split_lines(*error.hint());
    // A hint that is set but empty has no lines; one empty line keeps its label in the output.
    if (lines.empty()) lines.emplace_back();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i == 0) {
        append_label_line(out, "hint:", kYellow, color_on, escape_control_chars(lines[i]));
      } else {
        // Six spaces match the width of "hint:" and the space after it. Splitting comes before
        // escaping, so the hint's own line feeds still break lines.
        out += "      " + escape_control_chars(lines[i]) + "\n";
      }
    }
  }
  if (error.path())
    append_label_line(out, "path:", kYellow, color_on, escape_control_chars(shown_error_path(*error.path())));
  if (error.seq()) append_label_line(out, "seq:", kYellow, color_on, std::to_string(*error.seq()));
  if (error.offset()) append_label_line(out, "offset:", kYellow, color_on, std::to_string(*error.offset()));
  auto causes = error_causes(error.source());
  // The text form shows just the first cause; the json and yaml forms list them all.
  if (!causes.empty()) append_label_line(out, "caused by:", kYellow, color_on, escape_control_chars(causes[0]));
  return out;
}

// Colour follows the terminal state of standard error, where the text goes, so redirecting
// standard output does not change it. write_stderr first writes out any held standard output.
void render_error(const Error& error, ColorMode color, OutputFormat format) {
  write_stderr(render_error_text(error, color_enabled(color, stderr_is_terminal()), format));
}

// Takes the first line that is not blank: "error: bad flag" followed by usage lines gives "bad
// flag".
std::string parse_error_message(std::string_view rendered) {
  for (auto line : split_lines(rendered)) {
    auto t = trim_error_text(line);
    if (t.empty()) continue;
    if (t.size() >= 6 && t.starts_with("error:")) return std::string(trim_error_text(t.substr(6)));
    return std::string(t);
  }
  return "invalid arguments";
}

// Builds the hint from the usage line: "Usage: tarnwick pool add <NAME>" gives "Try `tarnwick pool
// add --help`." Without a usage line, the program name or a subcommand, the general help is named
// instead.
std::string parse_error_hint(std::string_view rendered) {
  const std::string fallback = "Try `tarnwick --help`.";
  bool missing = rendered.find("required arguments were not provided") != std::string_view::npos ||
                 rendered.find("required argument was not provided") != std::string_view::npos;
  std::optional<std::string_view> usage;
  for (auto line : split_lines(rendered)) {
    auto t = trim_error_text(line);
    if (t.starts_with("Usage: ")) {
      usage = trim_error_text(t.substr(7));
      break;
    }
  }
  if (!usage) return fallback;
  std::vector<std::string_view> words;
  for (std::string_view rest = *usage; !rest.empty();) {
    auto b = rest.find_first_not_of(" \t");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    auto e = rest.find_first_of(" \t");
    words.push_back(rest.substr(0, e));
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e);
  }
  // The name must be a whole word of its own; words before it are skipped.
  std::size_t i = 0;
  while (i < words.size() && words[i] != "tarnwick") ++i;
  if (i == words.size()) return fallback;
  std::vector<std::string_view> path;
  std::size_t j = i + 1;
  // The subcommand path ends at the first option or placeholder. Words are never empty, as each
  // starts at a non-blank character, so front() is valid.
  for (; j < words.size(); ++j) {
    char c = words[j].front();
    if (c == '-' || c == '<' || c == '[') break;
    path.push_back(words[j]);
  }
  if (path.empty()) return fallback;
  // For "tarnwick follow [OPTIONS] <POOL>" the path is just "follow" and `j` stands at
  // "[OPTIONS]", so the scan covers the arguments alone and finds "<POOL>".
  if (missing && path.size() == 1 && path[0] == "follow") {
    for (std::size_t k = j; k < words.size(); ++k) {
      if (words[k].find("POOL") != std::string_view::npos || words[k].find("pool") != std::string_view::npos)
        return "Provide a pool ref, for example: `tarnwick follow chat -n 1`.";
    }
  }
  std::string out = "Try `tarnwick";
  for (auto w : path) {
    out += ' ';
    out += w;
  }
  out += " --help`.";
  return out;
}

}  // namespace tarnwick::cli
