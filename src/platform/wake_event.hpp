// A descriptor that a loop waiting on descriptors can be woken through,
// from any thread or a signal handler.
#pragma once

#include "platform/file.hpp"

namespace tarnwick::platform {

class WakeEvent {
 public:
  WakeEvent() = default;
  // Non-blocking, closed on exec; errno on failure.
  static SysResult<WakeEvent> create();
  // Readable from now until drain(); safe in a signal handler.
  void signal() const;
  // Takes every wake-up signalled so far.
  void drain() const;
  int fd() const { return file_.fd(); }

 private:
  explicit WakeEvent(File file) : file_(std::move(file)) {}
  File file_;
};

}  // namespace tarnwick::platform
