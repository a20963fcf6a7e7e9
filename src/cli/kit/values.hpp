// The closed word sets the command line accepts as option values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarnwick::cli::kit {

enum class ColorMode : std::uint8_t { Auto = 0, Always = 1, Never = 2 };
enum class OutputFormat : std::uint8_t { Pretty = 0, Json = 1, Yaml = 2, Lite3 = 3, Lite3Raw = 4 };
enum class InputFormat : std::uint8_t { Auto = 0, Json = 1, Yaml = 2, Lite3 = 3, Lite3Raw = 4 };
enum class CompletionShell : std::uint8_t { Bash = 0, Elvish = 1, Fish = 2, Powershell = 3, Zsh = 4 };

// Accepted words in position order: the order of help pages, invalid-value
// errors and completion scripts.
inline constexpr std::array<std::string_view, 3> kColorModeWords{"auto", "always", "never"};
inline constexpr std::array<std::string_view, 5> kOutputFormatWords{"pretty", "json", "yaml", "lite3",
                                                                    "lite3-raw"};
inline constexpr std::array<std::string_view, 5> kInputFormatWords{"auto", "json", "yaml", "lite3",
                                                                   "lite3-raw"};
inline constexpr std::array<std::string_view, 5> kCompletionShellWords{"bash", "elvish", "fish",
                                                                       "powershell", "zsh"};

std::span<const std::string_view> color_mode_values();
std::span<const std::string_view> output_format_values();
std::span<const std::string_view> input_format_values();
std::span<const std::string_view> completion_shell_values();

std::string_view word(ColorMode value);
std::string_view word(OutputFormat value);
std::string_view word(InputFormat value);
std::string_view word(CompletionShell value);

// Exact, case-sensitive match; nothing when no word is equal. The command
// parser builds its invalid-value error from the value lists above.
std::optional<ColorMode> parse_color_mode(std::string_view text);
std::optional<OutputFormat> parse_output_format(std::string_view text);
std::optional<InputFormat> parse_input_format(std::string_view text);
std::optional<CompletionShell> parse_completion_shell(std::string_view text);

}  // namespace tarnwick::cli::kit
