// Notices on standard error and the timeout line of follow.
#include "cli/output_notice.hpp"
#include "cli/output.hpp"
#include "cli/output_message.hpp"

namespace tarnwick::cli {
using core::escape_control_chars;

// Details that are not an object are replaced by an empty one, so a reader can rely on "details"
// being an object.
nlohmann::json notice_to_json(const Notice& notice) {
  nlohmann::json inner = nlohmann::json::object();
  inner["kind"] = notice.kind;
  inner["time"] = notice.time;
  inner["cmd"] = notice.cmd;
  inner["pool"] = notice.pool;
  inner["message"] = notice.message;
  inner["details"] = notice.details.is_object() ? notice.details : nlohmann::json::object();
  // A string paired with a value makes the library read the braces as an object with one key,
  // "notice".
  return nlohmann::json{{"notice", std::move(inner)}};
}

// A "udp-send" message is split at line feeds, and only its first line carries the label.
// Uncoloured, "a\r\nb\n" gives "notice: a\n" and "b\n", and an empty message gives no lines. Other
// kinds make exactly one line, in which a line feed is handled by the escaping.
std::vector<std::string> notice_text_lines(const Notice& notice, bool color_on) {
  std::string label;
  write_colored("notice:", "33", color_on, label);
  std::vector<std::string> lines;
  if (notice.kind == "udp-send") {
    std::string_view rest = notice.message;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto line = rest.substr(0, nl);
      // The carriage return of a CRLF ending is removed before escaping, which would otherwise
      // treat it as part of the text.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string text = lines.empty() ? label + " " : std::string();
      text += escape_control_chars(line);
      text += '\n';
      lines.push_back(std::move(text));
      // The last piece had no line feed; stopping here keeps nl + 1 from being computed on npos.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return lines;
  }
  std::string text = label + " " + escape_control_chars(notice.message);
  if (notice.cmd != "feed" && !notice.pool.empty()) text += " (pool: " + escape_control_chars(notice.pool) + ")";
  text += '\n';
  lines.push_back(std::move(text));
  return lines;
}

core::Status emit_notice(const Notice& notice, ColorMode color, OutputFormat format) {
  if (auto out = flush_stdout(); !out) return out;
  if (format == OutputFormat::Json || format == OutputFormat::Yaml) {
    write_stderr(render_report_text(notice_to_json(notice), format));
    return {};
  }
  // Colour follows standard error, where these lines go, whatever standard output is connected to.
  for (const auto& line : notice_text_lines(notice, color_enabled(color, stderr_is_terminal()))) write_stderr(line);
  return {};
}

std::string timeout_notice_text(std::string_view timeout_text) {
  return "No messages received (timed out after " + std::string(timeout_text) + ").\n";
}

void print_timeout_notice(std::string_view timeout_text) {
  if (stderr_is_terminal()) write_stderr(timeout_notice_text(timeout_text));
}

}  // namespace tarnwick::cli
