// What the command line shows people and programs: messages, errors,
// notices, and the short readable forms of values and tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "cli/option_values.hpp"

namespace tarnwick::cli {

// ---- Messages ----------------------------------------------------------

// Builds the stored Lite3 payload of a message from its tags and data; the
// message codec supplies it. Its error is passed on unchanged.
using MessagePayloadEncoder =
    std::function<Result<std::vector<std::uint8_t>>(const std::vector<std::string>& tags, const nlohmann::json& data)>;

// One stored message (MessageWire JSON) on standard output in `format`.
// The Lite3 formats need `encode`; without one they fail with `Internal`.
Status emit_message(nlohmann::json message, OutputFormat format, ColorMode color,
                    const MessagePayloadEncoder& encode = {});
// A message whose compact JSON text is already written (the follow path
// renders straight from the stored payload): the text and a line feed, one
// write. Only for the `json` format.
Status emit_message_json_text(std::string_view compact_json);

// The indented pretty form, with ANSI colours when `color_on`. Strings also
// escape U+007F..U+009F, so data cannot drive the terminal.
void write_colored_json(const nlohmann::json& value, unsigned depth, bool color_on, std::string& out);
void write_colored(std::string_view text, std::string_view code, bool color_on, std::string& out);

// ---- Errors ------------------------------------------------------------

// Labelled lines for `pretty` and the Lite3 formats, one JSON or YAML
// document for `json` and `yaml`; written to standard error in one write.
void render_error(const Error& error, ColorMode color, OutputFormat format);
// The text `render_error` writes, with colour decided by the caller.
std::string render_error_text(const Error& error, bool color_on, OutputFormat format);
std::string error_message_text(const Error& error);
std::vector<std::string> error_causes(const std::shared_ptr<const Cause>& cause);
nlohmann::json error_json_value(const Error& error);
std::string display_relative_path(const std::filesystem::path& path);
// What remains of `path` below `base`, compared component by component;
// nothing when it is not below or nothing remains.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& base);
// The path as the error text shows it: relative to the current directory
// when below it.
std::string shown_error_path(const std::filesystem::path& path);
// Message and hint of a usage error, cut from the command parser's plain
// failure text.
std::string parse_error_message(std::string_view rendered);
std::string parse_error_hint(std::string_view rendered);

// ---- Notices -----------------------------------------------------------

struct Notice {
  std::string kind;
  std::string time;
  std::string cmd;
  std::string pool;
  std::string message;
  nlohmann::json details = nlohmann::json::object();
};

void emit_notice(const Notice& notice, ColorMode color, OutputFormat format);
// The lines `emit_notice` writes, each a separate write.
std::vector<std::string> notice_text_lines(const Notice& notice, bool color_on);
nlohmann::json notice_to_json(const Notice& notice);
// "No messages received (timed out after <text>).", only on a terminal.
void print_timeout_notice(std::string_view timeout_text);
std::string timeout_notice_text(std::string_view timeout_text);

// ---- Readable values and tables ----------------------------------------

std::string format_size(std::uint64_t bytes);
std::string format_age(std::optional<std::uint64_t> age_ms);
std::string format_age_since(std::string_view rfc3339);
// An instant as seconds since the epoch and nanoseconds of that second.
std::optional<std::string> format_system_time(std::int64_t seconds, std::uint32_t nanos);
std::optional<std::string> now_rfc3339();
std::string normalize_timestamp_text(std::string_view text);
std::string display_dir_path(const std::filesystem::path& path);
std::string display_path_under(const std::filesystem::path& path, const std::optional<std::filesystem::path>& base);
std::string table_text(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);
Status render_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

}  // namespace tarnwick::cli
