// Message clock.
#pragma once

#include <cstdint>

namespace tarnwick::platform {

// Wall-clock time in nanoseconds since the Unix epoch, truncated to 100 ns:
// message times are always whole multiples of 100 ns.
std::uint64_t message_clock_now_ns();

// Monotonic time in nanoseconds, for deadlines and back-off.
std::uint64_t monotonic_now_ns();

}  // namespace tarnwick::platform
