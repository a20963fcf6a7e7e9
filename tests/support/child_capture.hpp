// Runs a function in a forked child with its standard output and error
// redirected, and returns what it wrote and its exit code. Each child is a
// fresh copy of the process state, so once-per-process behaviour can be
// tested repeatedly.
#pragma once

#include <functional>
#include <string>

namespace tarnwick::testing {

enum class Sink {
  Pipe,        // captured
  ClosedPipe,  // a pipe whose reader has already gone
  DevFull,     // /dev/full: every write fails with ENOSPC
  File,        // a regular file, captured afterwards
  Terminal,    // a pseudo-terminal in raw mode, captured
};

struct ChildResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when the child did not exit normally
};

// Reads two descriptors at once until both end (so a writer that fills one
// while the other is read never blocks), or until none has data for
// `wait_ms` (-1: no limit); closes both. A negative descriptor is skipped.
void read_both(int out_fd, int err_fd, std::string& out, std::string& err, int wait_ms);

ChildResult run_in_child(const std::function<int()>& body, Sink out = Sink::Pipe, Sink err = Sink::Pipe);

}  // namespace tarnwick::testing
