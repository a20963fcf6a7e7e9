// Messages on standard output in every output format, and the one coloured
// JSON printer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/option_values.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

// Builds the stored Lite3 payload of a message from its tags and data; the
// message codec supplies it. Its error is passed on unchanged.
using MessagePayloadEncoder =
    std::function<core::Result<std::vector<std::uint8_t>>(const std::vector<std::string>& tags, const nlohmann::json& data)>;

// One stored message (MessageWire JSON) on standard output in `format`.
// The Lite3 formats need `encode`; without one they fail with `Internal`.
core::Status emit_message(nlohmann::json message, OutputFormat format, ColorMode color,
                    const MessagePayloadEncoder& encode = {});
// A message whose compact JSON text is already written (the follow path
// renders straight from the stored payload): the text and a line feed, one
// write. Only for the `json` format.
core::Status emit_message_json_text(std::string_view compact_json);

// The indented pretty form, with ANSI colours when `color_on`. Strings also
// escape U+007F..U+009F, so data cannot drive the terminal.
void write_colored_json(const nlohmann::json& value, unsigned depth, bool color_on, std::string& out);
void write_colored(std::string_view text, std::string_view code, bool color_on, std::string& out);

}  // namespace tarnwick::cli
