#include "platform/clock.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tarnwick::platform {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000ull;

class SystemClock final : public Clock {
 public:
  // Hot, as every wake of an idle follower passes here: grouped with the
  // follow loop's other steps, a wake touches few pages of code.
  [[gnu::hot]] std::uint64_t now_ns() override { return monotonic_now_ns(); }
  [[gnu::hot]] void sleep_ns(std::uint64_t ns) override { platform::sleep_ns(ns); }
};

// Out of line, so that the reading itself stays a call and a branch.
[[noreturn, gnu::cold, gnu::noinline]] void monotonic_clock_failed(int code) {
  char text[96];
  const int n = std::snprintf(text, sizeof text, "tarnwick: fatal: the monotonic clock cannot be read (errno %d)\n", code);
  if (n > 0) (void)!::write(STDERR_FILENO, text, static_cast<std::size_t>(n));
  std::abort();
}

}  // namespace

std::expected<std::uint64_t, MessageClockFailure> message_clock_now_ns() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::unexpected(MessageClockFailure{errno});
  if (ts.tv_sec < 0) return std::unexpected(MessageClockFailure{});
  std::uint64_t ns = static_cast<std::uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<std::uint64_t>(ts.tv_nsec);
  return ns - ns % 100;
}

[[gnu::hot]] std::uint64_t monotonic_now_ns() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) [[unlikely]] monotonic_clock_failed(errno);
  return static_cast<std::uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<std::uint64_t>(ts.tv_nsec);
}

[[gnu::hot]] void sleep_ns(std::uint64_t ns) {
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
