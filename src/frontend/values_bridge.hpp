// Temporary stand-in for the value enumerations until the shared module lands;
// the front end names them only through this header, so the swap is one include.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::frontend {

enum class ColorMode : std::uint8_t { Auto = 0, Always = 1, Never = 2 };
enum class OutputFormat : std::uint8_t { Pretty = 0, Json = 1, Yaml = 2, Lite3 = 3, Lite3Raw = 4 };
enum class CompletionShell : std::uint8_t { Bash = 0, Elvish = 1, Fish = 2, Powershell = 3, Zsh = 4 };

inline constexpr std::array<std::string_view, 3> kColorWords{"auto", "always", "never"};
inline constexpr std::array<std::string_view, 5> kFormatWords{"pretty", "json", "yaml", "lite3", "lite3-raw"};
inline constexpr std::array<std::string_view, 5> kShellWords{"bash", "elvish", "fish", "powershell", "zsh"};

template <typename E, std::size_t N>
std::optional<E> enum_from_word(const std::array<std::string_view, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <std::size_t N>
std::vector<std::string> word_list(const std::array<std::string_view, N>& words) {
  return {words.begin(), words.end()};
}

}  // namespace tarnwick::frontend
