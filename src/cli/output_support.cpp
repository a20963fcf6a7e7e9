// Short readable forms of sizes, ages, times and paths, and text tables.
#include "cli/output_support.hpp"

#include <cmath>

#include <fmt/format.h>

#include "cli/output.hpp"
#include "cli/output_error.hpp"
#include "core/rfc3339.hpp"
#include "platform/env.hpp"

namespace tarnwick::cli {
using core::Status;
using core::escape_control_chars;
using core::format_rfc3339;
using core::format_rfc3339_utc;
using core::lossy_utf8;
using core::now_unix_nanos;
using core::parse_rfc3339;
using core::trim_white_space;

// Adds a plain "s", so the noun must form its plural that way; zero counts as plural, as in "0
// issues".
std::string format_count(std::uint64_t count, std::string_view noun) {
  std::string text = std::to_string(count) + " " + std::string(noun);
  if (count != 1) text += 's';
  return text;
}

// Picks the largest binary unit not above `n`, with G as the top one. Below 1024 the bare number
// is shown; exact multiples have no decimal, so 2048 gives "2K" and 1536 gives "1.5K".
std::string format_size(std::uint64_t n) {
  constexpr std::uint64_t K = 1ull << 10, M = 1ull << 20, G = 1ull << 30;
  if (n < K) return std::to_string(n);
  std::uint64_t unit = n < M ? K : n < G ? M : G;
  char letter = n < M ? 'K' : n < G ? 'M' : 'G';
  if (n % unit == 0) return fmt::format("{}{}", n / unit, letter);
  // fmt rounds the exact binary value to nearest, ties to even.
  return fmt::format("{:.1f}{}", static_cast<double>(n) / static_cast<double>(unit), letter);
}

// The unit is chosen from the milliseconds and the amount is then rounded down: 90,000 ms has s =
// 90 and gives "1m ago". A missing age gives "-".
std::string format_age(std::optional<std::uint64_t> age_ms) {
  if (!age_ms) return "-";
  std::uint64_t ms = *age_ms;
  // Anything under one second counts as 1, so "0s ago" is not shown.
  std::uint64_t s = ms / 1000 == 0 ? 1 : ms / 1000;
  if (ms < 60'000) return fmt::format("{}s ago", s);
  if (ms < 3'600'000) return fmt::format("{}m ago", s / 60);
  if (ms < 86'400'000) return fmt::format("{}h ago", s / 3600);
  if (ms < 604'800'000) return fmt::format("{}d ago", s / 86400);
  return fmt::format("{}w ago", s / 604800);
}

std::string format_age_since(std::string_view rfc3339) {
  auto instant = parse_rfc3339(rfc3339);
  if (!instant) return "-";
  auto now = now_unix_nanos();
  if (!now) return "-";
  // Milliseconds, in 128 bits so that any parsed instant fits.
  __int128 then_ns = static_cast<__int128>(instant->seconds) * 1'000'000'000 + instant->nanos;
  __int128 diff = static_cast<__int128>(*now) - then_ns;
  // An instant in the future counts as age 0 and shows as "1s ago"; casting the negative
  // difference to unsigned would give a huge age instead.
  std::uint64_t age = diff <= 0 ? 0 : static_cast<std::uint64_t>(diff / 1'000'000);
  return format_age(age);
}

std::optional<std::string> format_system_time(std::int64_t seconds, std::uint32_t nanos) {
  // Instants before the epoch have no text here.
  if (seconds < 0) return std::nullopt;
  return format_rfc3339_utc(seconds, nanos, true);
}

std::optional<std::string> now_rfc3339() {
  auto now = now_unix_nanos();
  if (!now) return std::nullopt;
  return format_rfc3339(*now);
}

// Blank text gives "-", and text that does not parse comes back trimmed but otherwise unchanged.
std::string normalize_timestamp_text(std::string_view text) {
  auto t = trim_white_space(text);
  if (t.empty()) return "-";
  auto instant = parse_rfc3339(t);
  if (!instant) return std::string(t);
  // Passing 0 for the nanoseconds drops any fraction of a second.
  auto out = format_rfc3339_utc(instant->seconds, 0, false);
  return out ? *out : std::string(t);
}

// The current directory is tried before the home directory, so a path below both is shown with
// "./". With /srv/a as current directory, /srv/a/b becomes "./b/". Either directory itself leaves
// nothing below it and is not shortened to "." or "~" by its own rule.
std::string display_dir_path(const std::filesystem::path& path) {
  std::string text;
  const auto cwd = platform::current_dir();
  const auto home = platform::home_dir();
  if (auto rest = cwd ? path_below(path, *cwd) : std::nullopt) {
    text = "./" + lossy_utf8(rest->string());
  } else if (auto rest_home = home ? path_below(path, *home) : std::nullopt) {
    text = "~/" + lossy_utf8(rest_home->string());
  } else {
    text = lossy_utf8(path.string());
  }
  text = escape_control_chars(text);
  // The check keeps "/" from becoming "//".
  if (!text.ends_with('/')) text += '/';
  return text;
}

// Returns the text without escaping control characters, unlike display_dir_path; table_text does
// that for its cells.
std::string display_path_under(const std::filesystem::path& path, const std::optional<std::filesystem::path>& base) {
  if (base) {
    if (auto rest = path_below(path, *base)) return lossy_utf8(rest->string());
  }
  return lossy_utf8(path.string());
}

// Works in two passes, since the column widths are known only once every row has been seen. The
// headers fix the number of columns: missing cells become empty and surplus ones are dropped.
// Without headers the result is one line feed, whatever the rows hold.
std::string table_text(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  if (headers.empty()) return "\n";
  const std::size_t columns = headers.size();
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size() + 1);
  std::vector<std::size_t> width(columns, 0);
  auto add_line = [&](const std::vector<std::string>& source) {
    std::vector<std::string> line(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      // Escaping comes before measuring because it can lengthen the text, and the width must fit
      // what is printed.
      if (c < source.size()) line[c] = escape_control_chars(source[c]);
      width[c] = std::max(width[c], core::code_point_count(line[c]));
    }
    cells.push_back(std::move(line));
  };
  add_line(headers);
  for (const auto& row : rows) add_line(row);
  std::string out;
  for (std::size_t r = 0; r < cells.size(); ++r) {
    if (r) out += '\n';
    for (std::size_t c = 0; c < columns; ++c) {
      if (c) out += "  ";
      out += cells[r][c];
      // The width is the maximum over these same cells, so the subtraction cannot wrap. Padding
      // applies to the last column too, so lines may end in spaces.
      out.append(width[c] - core::code_point_count(cells[r][c]), ' ');
    }
  }
  out += '\n';
  return out;
}

Status render_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  return write_stdout(table_text(headers, rows));
}

}  // namespace tarnwick::cli
