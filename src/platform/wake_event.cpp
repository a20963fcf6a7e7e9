/*
 * Wakes a waiting loop through an eventfd, a kernel counter that signal() raises and one read in
 * drain() sets back to zero, so several signals merge into one wake-up.
 */
#include "platform/wake_event.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tarnwick::platform {

SysResult<WakeEvent> WakeEvent::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  return WakeEvent(File(fd));
}

void WakeEvent::signal() const {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(file_.fd(), &one, sizeof(one));
}

// With nothing signalled the non-blocking read just fails.
void WakeEvent::drain() const {
  std::uint64_t count = 0;
  [[maybe_unused]] auto got = ::read(file_.fd(), &count, sizeof(count));
}

}  // namespace tarnwick::platform
