/*
 * Turns a tail request's query text into a record in one pass over the decoded pairs, where the
 * first fault becomes a 400 rejection. Tags accumulate; gap_policy and the numbers may each appear
 * once.
 */
#include "serve/tail_query.hpp"

#include <array>
#include <limits>

namespace tarnwick::serve {

std::expected<std::uint64_t, std::string> parse_query_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since value * 10 + digit could wrap. kMax ends in 5, so with
    // value at kMax / 10 a digit 5 passes and 6 is refused.
    if (value > (kMax - digit) / 10) return std::unexpected(std::string("number too large to fit in target type"));
    value = value * 10 + digit;
  }
  return value;
}

Extracted<TailQuery> parse_tail_query(std::optional<std::string_view> query) {
  auto refuse = [](std::string why) {
    return std::unexpected(plain_text_rejection(400, "Failed to deserialize query string: " + why));
  };
  TailQuery out;
  // Paired by index with kNumberKeys, so both must keep the same order.
  std::array<std::optional<std::uint64_t>*, 3> numbers{&out.since_seq, &out.max, &out.timeout_ms};
  static constexpr std::array<std::string_view, 3> kNumberKeys{"since_seq", "max", "timeout_ms"};
  for (auto& [key, value] : decode_form_pairs(query.value_or(""))) {
    if (key == "tag") {
      out.tags.push_back(std::move(value));
      continue;
    }
    if (key == "gap_policy") {
      if (out.gap_policy) return refuse("duplicate field `gap_policy`");
      out.gap_policy = std::move(value);
      continue;
    }
    // A key matching no name here is ignored.
    for (std::size_t i = 0; i < kNumberKeys.size(); ++i) {
      if (key != kNumberKeys[i]) continue;
      // Comes before parsing, so "max=1&max=x" is refused as a duplicate, not for its bad digit.
      if (*numbers[i]) return refuse("duplicate field `" + key + "`");
      auto number = parse_query_u64(value);
      if (!number) return refuse(std::move(number.error()));
      *numbers[i] = *number;
    }
  }
  return out;
}

}  // namespace tarnwick::serve
