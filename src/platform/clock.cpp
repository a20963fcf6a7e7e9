#include "platform/clock.hpp"

#include <cerrno>
#include <ctime>

namespace tarnwick::platform {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000ull;

class SystemClock final : public Clock {
 public:
  std::uint64_t now_ns() override { return monotonic_now_ns(); }
  void sleep_ns(std::uint64_t ns) override { platform::sleep_ns(ns); }
};

}  // namespace

std::optional<std::uint64_t> message_clock_now_ns() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  std::uint64_t ns = static_cast<std::uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<std::uint64_t>(ts.tv_nsec);
  return ns - ns % 100;
}

std::uint64_t monotonic_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<std::uint64_t>(ts.tv_nsec);
}

void sleep_ns(std::uint64_t ns) {
  if (ns == 0) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
  ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  // Resumes after a signal, as the loops that sleep check their stop flag
  // only between sleeps.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace tarnwick::platform
