// The layouts of `pool info`: a pool's geometry, bounds and use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/pool_client.hpp"

namespace tarnwick::cli {

std::uint64_t pool_message_count(const core::PoolInfo& info);
// The messages from `oldest` through `newest`, 0 unless both are there and
// in order; the largest range counts as many as it can.
std::uint64_t seq_range_count(std::optional<std::uint64_t> oldest, std::optional<std::uint64_t> newest);
// A bound, or "-" without one.
std::string bound_text(std::optional<std::uint64_t> bound);
// Hundredths of a percent as "12.34".
std::string percent_text(std::uint64_t hundredths);
std::string format_bound_age(std::optional<std::uint64_t> age_ms, const std::optional<std::string>& time);
std::string pool_info_text(std::string_view name, const core::PoolInfo& info, bool terminal);

}  // namespace tarnwick::cli
