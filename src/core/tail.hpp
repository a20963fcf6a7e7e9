// A bounded, filtered, polling reader over one open pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tarnwick {

enum class GapPolicy : std::uint8_t { Continue, FailClosed };

enum class GapCheck : std::uint8_t { Skip, Yield };

// Decides what a message with sequence number `seq` means for a reader that
// expects `expected` next, and moves the expectation on. No expectation (or
// an expectation of 0, which names no message) accepts anything.
Result<GapCheck> check_retention_gap(std::optional<std::uint64_t>& expected, std::uint64_t seq, bool fail_closed);

}  // namespace tarnwick
