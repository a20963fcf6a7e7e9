// Errors on standard error: labelled lines or one report document, and the
// paths and parser texts they show.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/option_values.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

// Labelled lines for `pretty` and the Lite3 formats, one JSON or YAML
// document for `json` and `yaml`; written to standard error in one write.
void render_error(const core::Error& error, ColorMode color, OutputFormat format);
// The text `render_error` writes, with colour decided by the caller.
std::string render_error_text(const core::Error& error, bool color_on, OutputFormat format);
std::string error_message_text(const core::Error& error);
std::vector<std::string> error_causes(const std::shared_ptr<const core::Cause>& cause);
nlohmann::json error_json_value(const core::Error& error);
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

}  // namespace tarnwick::cli
