// Typing a secret at the terminal: echo switched off on a terminal
// descriptor, and whole lines read from a descriptor.
#pragma once

#include <string>

#include "platform/file.hpp"

namespace tarnwick::platform {

// Echo of the terminal on `fd` switched off while this lives. The saved mode
// is put back when it goes, and also when SIGINT, SIGTERM, SIGHUP or SIGQUIT
// ends the process meanwhile, so that no shell is left without echo. One at
// a time per process.
class HiddenInput {
 public:
  // Fails with the errno of reading or setting the terminal's mode.
  static SysResult<HiddenInput> begin(int fd);
  HiddenInput(HiddenInput&& other) noexcept : active_(other.active_) { other.active_ = false; }
  HiddenInput& operator=(HiddenInput&&) = delete;
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;
  ~HiddenInput() { restore(); }

  // Puts the saved mode back now (once).
  void restore();

 private:
  HiddenInput() = default;
  bool active_ = false;
};

// Bytes from `fd` up to and including the first line feed, or up to the end
// of input; one byte at a time, so that nothing after the line is taken from
// the descriptor.
SysResult<std::string> read_line(int fd);

}  // namespace tarnwick::platform
