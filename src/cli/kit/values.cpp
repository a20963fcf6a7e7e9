/*
 * Maps option words to enum values and back through the word arrays, where a word's index is the
 * numeric value of its enumerator. Parsing casts the index of the matching word, and naming uses
 * the cast value as an index into the same array. An enum and its array must therefore change
 * together: moving a word in one alone makes it select another enumerator.
 */
#include "cli/kit/values.hpp"

namespace tarnwick::cli::kit {

namespace {

// Returns the first equal word's index as E: "yaml" among the output formats is at index 2, which
// is OutputFormat::Yaml. Empty text matches no word.
template <typename E, std::size_t N>
std::optional<E> match_word(const std::array<std::string_view, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::span<const std::string_view> color_mode_values() { return kColorModeWords; }
std::span<const std::string_view> output_format_values() { return kOutputFormatWords; }
std::span<const std::string_view> input_format_values() { return kInputFormatWords; }
std::span<const std::string_view> completion_shell_values() { return kCompletionShellWords; }

// at() throws std::out_of_range for a value cast from outside the list.
std::string_view word(ColorMode value) { return kColorModeWords.at(static_cast<std::size_t>(value)); }
std::string_view word(OutputFormat value) { return kOutputFormatWords.at(static_cast<std::size_t>(value)); }
std::string_view word(InputFormat value) { return kInputFormatWords.at(static_cast<std::size_t>(value)); }
std::string_view word(CompletionShell value) {
  return kCompletionShellWords.at(static_cast<std::size_t>(value));
}

std::optional<ColorMode> parse_color_mode(std::string_view text) {
  return match_word<ColorMode>(kColorModeWords, text);
}
std::optional<OutputFormat> parse_output_format(std::string_view text) {
  return match_word<OutputFormat>(kOutputFormatWords, text);
}
std::optional<InputFormat> parse_input_format(std::string_view text) {
  return match_word<InputFormat>(kInputFormatWords, text);
}
std::optional<CompletionShell> parse_completion_shell(std::string_view text) {
  return match_word<CompletionShell>(kCompletionShellWords, text);
}

}  // namespace tarnwick::cli::kit
