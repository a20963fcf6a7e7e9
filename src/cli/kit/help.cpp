/*
 * Renders the help page of the last command in a path as one string. Arguments are first turned
 * into plain rows, the rows are grouped under headings, and a layout helper then prints each
 * group, adding escape codes if styling is on. A command with its own template has placeholders
 * filled in; otherwise the page is assembled section by section. Both routes end in the same
 * trimming step, so callers get a page without leading blank lines and with one final newline.
 */
#include "cli/kit/help.hpp"

#include <algorithm>

#include "cli/kit/parser.hpp"

namespace tarnwick::cli::kit {

namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kUnderline = "\x1b[4m";
constexpr std::string_view kReset = "\x1b[0m";

// One entry of a section. The left text is kept unstyled so that its size can be used for
// alignment.
struct Row {
  std::string left;
  std::string help;
  std::vector<std::string> notes;  // [default: …], [possible values: …]
};

// Lays out text for one page. The styled flag adds escape codes around headings and left columns
// but changes no wording or spacing, so plain and styled pages line up alike.
class Page {
 public:
  explicit Page(bool styled) : styled_(styled) {}

  std::string heading(std::string_view text) const {
    if (!styled_) return std::string(text) + ":";
    return std::string(kBold) + std::string(kUnderline) + std::string(text) + ":" + std::string(kReset);
  }
  std::string literal(std::string_view text) const {
    if (!styled_) return std::string(text);
    return std::string(kBold) + std::string(text) + std::string(kReset);
  }

  // Rows of one section, in the short (aligned) or long (stacked) layout.
  std::string rows(const std::vector<Row>& rows, bool long_layout) const {
    std::string out;
    // Long layout: left text, then indented help, then notes after a blank line if there is help.
    // Blank lines separate rows, and none follows the last.
    if (long_layout) {
      for (std::size_t k = 0; k < rows.size(); ++k) {
        const Row& r = rows[k];
        out += "  " + literal(r.left) + "\n";
        if (!r.help.empty()) out += indent(r.help, "          ") + "\n";
        if (!r.notes.empty()) {
          if (!r.help.empty()) out += "\n";
          for (const std::string& n : r.notes) out += "          " + n + "\n";
        }
        if (k + 1 < rows.size()) out += "\n";
      }
      return out;
    }
    // The width comes from the unstyled left texts, as escape codes take no room on screen. With
    // "-h, --help" (10) and "-V, --version" (13) the width is 13, so the first row is padded by 13
    // - 10 + 2 = 5 spaces.
    std::size_t width = 0;
    for (const Row& r : rows) width = std::max(width, r.left.size());
    for (const Row& r : rows) {
      std::string line = "  " + literal(r.left);
      std::string text = r.help;
      // In the short layout the notes continue the help line, with no leading space when there is
      // no help.
      for (const std::string& n : r.notes) text += (text.empty() ? "" : " ") + n;
      if (!text.empty()) line += std::string(width - r.left.size() + 2, ' ') + text;
      out += line + "\n";
    }
    return out;
  }

 private:
  static std::string indent(std::string_view text, std::string_view pad) {
    std::string out(pad);
    for (char c : text) {
      out += c;
      if (c == '\n') out += pad;
    }
    return out;
  }

  bool styled_;
};

std::string option_left(const Arg& a) {
  // Four spaces take the place of "-x, " so that long names start in the same column with or
  // without a short name.
  std::string left = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
  left += "--" + a.long_name;
  // Brackets show that the value may be left out, as in "--name[=<VALUE>]"; an ordinary option
  // shows "--name <VALUE>".
  if (a.takes_value()) left += a.require_equals ? "[=<" + a.value_name + ">]" : " <" + a.value_name + ">";
  return left;
}

Row arg_row(const Arg& a, bool long_help) {
  Row r;
  r.left = a.is_positional() ? a.display_name() : option_left(a);
  // Arguments without a long text fall back to the short one, even on the long page.
  r.help = long_help && !a.long_help.empty() ? a.long_help : a.help;
  if (a.default_value) r.notes.push_back("[default: " + *a.default_value + "]");
  if (!a.possible_values.empty()) {
    std::string list;
    for (const std::string& v : a.possible_values) list += (list.empty() ? "" : ", ") + v;
    r.notes.push_back("[possible values: " + list + "]");
  }
  return r;
}

// Sections of options: the unnamed one first, then headings in first-use order.
struct Section {
  std::string name;
  std::vector<Row> rows;
};

// Collects the command's own options first, then the globals of its ancestors. The "Options"
// section is created up front, so it stays first and can receive the built-in rows.
std::vector<Section> option_sections(const std::vector<const Command*>& path, bool long_help) {
  const Command& cmd = *path.back();
  std::vector<Section> sections{{"Options", {}}};
  auto add = [&](const Arg& a) {
    std::string name = a.heading.empty() ? "Options" : a.heading;
    auto it = std::find_if(sections.begin(), sections.end(), [&](const Section& s) { return s.name == name; });
    if (it == sections.end()) {
      sections.push_back({name, {}});
      // Appending may reallocate the vector, so the iterator is taken again before use.
      it = sections.end() - 1;
    }
    it->rows.push_back(arg_row(a, long_help));
  };
  for (const Arg& a : cmd.args) {
    if (!a.is_positional()) add(a);
  }
  for (const Arg* a : globals_along(path)) add(*a);
  sections.front().rows.push_back({"-h, --help", "Print help", {}});
  // The version belongs to the root, so the row depends on the root's version text whichever
  // command is shown.
  if (!path.front()->version.empty() && cmd.name != kHelpCommand) {
    sections.front().rows.push_back({"-V, --version", "Print version", {}});
  }
  return sections;
}

// Removes blank lines at the start but keeps the indentation of the first line with text: "\n  \n
// Usage: x\n\n" becomes "  Usage: x\n". A page of blanks becomes a single newline.
std::string finish_page(std::string page) {
  std::size_t start = 0;
  // Leading empty lines are dropped.
  while (start < page.size()) {
    std::size_t nl = page.find('\n', start);
    if (nl == std::string::npos) break;
    if (page.find_first_not_of(" \t\r", start) < nl) break;
    start = nl + 1;
  }
  std::size_t end = page.find_last_not_of(" \t\r\n");
  if (end == std::string::npos || end < start) return "\n";
  return page.substr(start, end + 1 - start) + "\n";
}

std::string replace_all(std::string text, std::string_view key, std::string_view value) {
  std::size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    text.replace(pos, key.size(), value);
    // Skipping the inserted value keeps a value that contains the key from being expanded again.
    // The key must not be empty, or the search would never run out of matches.
    pos += value.size();
  }
  return text;
}

}  // namespace

std::string render_help(const std::vector<const Command*>& path, bool long_help, bool styled,
                        std::string_view program) {
  const Command& cmd = *path.back();
  Page page(styled);
  std::string usage = usage_line(path, program);

  if (!cmd.help_template.empty()) {
    std::string options;
    // A template takes the first section alone, in its short form, even when long help was asked
    // for.
    std::vector<Section> sections = option_sections(path, false);
    options = page.rows(sections.front().rows, false);
    // The template supplies the line break after the options, so the one ending the last row is
    // removed.
    if (!options.empty() && options.back() == '\n') options.pop_back();
    std::string t = cmd.help_template;
    // These values bring their own line breaks, so an empty text leaves no gap. Replacement runs
    // in sequence, so a later placeholder inside an inserted text is expanded too.
    t = replace_all(std::move(t), "{about-with-newline}", cmd.about.empty() ? "" : cmd.about + "\n");
    t = replace_all(std::move(t), "{before-help}", cmd.before_help.empty() ? "" : cmd.before_help + "\n\n");
    t = replace_all(std::move(t), "{usage}", usage);
    t = replace_all(std::move(t), "{options}", options);
    t = replace_all(std::move(t), "{after-help}", cmd.after_help.empty() ? "" : "\n\n" + cmd.after_help);
    return finish_page(std::move(t));
  }

  std::string out;
  const std::string& about = long_help && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
  if (!cmd.before_help.empty()) out += cmd.before_help + "\n\n";
  if (!about.empty()) out += about + "\n\n";
  out += page.heading("Usage") + " " + usage + "\n";

  if (cmd.has_subcommands()) {
    std::vector<Row> rows;
    for (const Command* sub : cmd.display_subcommands()) rows.push_back({sub->name, sub->about, {}});
    // The help word is handled by the parser itself, so its row is added here after the listed
    // subcommands.
    rows.push_back({std::string(kHelpCommand), "Print this page or the help of the given subcommand(s)", {}});
    out += "\n" + page.heading("Commands") + "\n" + page.rows(rows, false);
  }
  std::vector<Row> positionals;
  for (const Arg& a : cmd.args) {
    if (a.is_positional()) positionals.push_back(arg_row(a, long_help));
  }
  if (!positionals.empty()) out += "\n" + page.heading("Arguments") + "\n" + page.rows(positionals, long_help);
  for (const Section& s : option_sections(path, long_help)) {
    if (s.rows.empty()) continue;
    out += "\n" + page.heading(s.name) + "\n" + page.rows(s.rows, long_help);
  }
  if (!cmd.after_help.empty()) out += "\n" + cmd.after_help + "\n";
  return finish_page(std::move(out));
}

}  // namespace tarnwick::cli::kit
