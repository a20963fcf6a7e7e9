// Message clock, monotonic clock and sleeping.
#pragma once

#include <cstdint>
#include <optional>

namespace tarnwick::platform {

// Wall-clock time in nanoseconds since the Unix epoch, truncated to 100 ns:
// message times are always whole multiples of 100 ns. Nothing when the
// clock cannot be read or stands before 1970.
std::optional<std::uint64_t> message_clock_now_ns();

// Monotonic time in nanoseconds, for deadlines and back-off.
std::uint64_t monotonic_now_ns();

// Sleeps about `ns` nanoseconds (a signal may end it early).
void sleep_ns(std::uint64_t ns);

// The time and the waiting of a polling loop, passed in so that a test can
// run the loop on a clock of its own without real sleeps.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic nanoseconds.
  virtual std::uint64_t now_ns() = 0;
  virtual void sleep_ns(std::uint64_t ns) = 0;
};

// The monotonic clock and real sleeps.
Clock& system_clock();

}  // namespace tarnwick::platform
