// Message clock, monotonic clock and sleeping.
#pragma once

#include <cstdint>
#include <expected>

namespace tarnwick::platform {

// A message clock that gave no time: `code` is the errno of a read that
// failed, or 0 when the clock was read and stands before 1970.
struct MessageClockFailure {
  int code = 0;
};

// Wall-clock time in nanoseconds since the Unix epoch, truncated to 100 ns:
// message times are always whole multiples of 100 ns.
std::expected<std::uint64_t, MessageClockFailure> message_clock_now_ns();

// Monotonic time in nanoseconds, for deadlines and back-off. On Linux the
// monotonic clock can always be read (it fails only for an invalid
// address), so this has no failure to report; should it fail all the same,
// the process ends with a message rather than run every deadline on a time
// of 0.
std::uint64_t monotonic_now_ns();

// Sleeps about `ns` nanoseconds, resuming after signals. nanosleep fails
// otherwise only for a time out of range, which this never passes.
void sleep_ns(std::uint64_t ns);

// The time and the waiting of a polling loop, passed in so that a test can
// run the loop on a clock of its own without real sleeps.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic nanoseconds; never fails (see monotonic_now_ns).
  virtual std::uint64_t now_ns() = 0;
  virtual void sleep_ns(std::uint64_t ns) = 0;
};

// The monotonic clock and real sleeps.
Clock& system_clock();

}  // namespace tarnwick::platform
