#include "platform/clock.hpp"

#include <ctime>

namespace tarnwick::platform {

std::uint64_t message_clock_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  std::uint64_t ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
                     static_cast<std::uint64_t>(ts.tv_nsec);
  return ns - ns % 100;
}

std::uint64_t monotonic_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace tarnwick::platform
