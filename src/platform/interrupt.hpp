// Ctrl-C as a request to stop, for commands that end cleanly on it.
#pragma once

#include <atomic>
#include <memory>

namespace tarnwick::platform {

// From the first call on, SIGINT raises the returned flag instead of ending
// the process, once: a second SIGINT ends the process as before. An
// interrupt that the process was started with ignored stays ignored.
std::shared_ptr<const std::atomic<bool>> catch_interrupt();

// A descriptor that becomes readable at the caught Ctrl-C and stays so, for
// waits that must end at it; -1 until catch_interrupt has been called (or
// when the interrupt is not caught).
int interrupt_wake_fd();

// A stop flag for threads that share one: its holders raise it, and so does
// Ctrl-C, caught as catch_interrupt catches it (raising that flag too). Of
// several such flags Ctrl-C raises the one made last; one made after Ctrl-C
// starts raised.
std::shared_ptr<std::atomic<bool>> stop_flag_raised_by_interrupt();

}  // namespace tarnwick::platform
