// The query string of the tail routes as its record: the four optional
// fields and the tag filters beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/request_records.hpp"

namespace tarnwick::serve {

struct TailQuery {
  std::optional<std::uint64_t> since_seq;
  std::optional<std::uint64_t> max;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> gap_policy;
  // Every "tag" pair's value in query order, repeats and empty ones kept.
  std::vector<std::string> tags;
};

// An unsigned 64-bit field value: one optional leading "+", then digits.
// The text says why not ("cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target
// type"), the first fault from the left deciding.
std::expected<std::uint64_t, std::string> parse_query_u64(std::string_view text);

// The query text after "?" (nothing without one) read as form pairs, pair
// by pair; the first fault, a field given twice included, is the 400
// "Failed to deserialize query string: ..." that no tail handler sees.
Extracted<TailQuery> parse_tail_query(std::optional<std::string_view> query);

}  // namespace tarnwick::serve
