// Ctrl-C as a request to stop, for commands that end cleanly on it.
#pragma once

#include <atomic>
#include <memory>

namespace tarnwick::platform {

// From the first call on, SIGINT raises the returned flag instead of ending
// the process, once: a second SIGINT ends the process as before. An
// interrupt that the process was started with ignored stays ignored.
std::shared_ptr<const std::atomic<bool>> catch_interrupt();

}  // namespace tarnwick::platform
