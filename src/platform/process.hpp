// Child processes: started from an argument vector (never through a shell)
// with standard input inherited and standard output and error piped, checked
// for their exit without blocking, terminated and waited for.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/file.hpp"

namespace tarnwick::platform {

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so
// that no file opened later takes one of their numbers and is read or
// written as standard input, output or error. Run before anything else is
// opened; one fcntl per descriptor when all are open.
void ensure_standard_descriptors();

// How a child ended: its exit status, or the signal that killed it.
struct ChildExit {
  int code = 0;                  // exit status when `signal` is empty
  std::optional<int> signal;     // the terminating signal
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child not waited for is left running; nothing here reaps it.
  ~ChildProcess() = default;

  // Starts argv[0], looked up on PATH when it has no slash, with argv as its
  // arguments and this process's environment and working directory. SIGPIPE
  // is at its default in the child whatever this process does with it.
  // Fails with the errno of the pipe or of the start (ENOENT: not found).
  static SysResult<ChildProcess> spawn(const std::vector<std::string>& argv);

  pid_t pid() const { return pid_; }
  // The read ends of the child's standard output and error pipes.
  File& stdout_pipe() { return out_; }
  File& stderr_pipe() { return err_; }

  // Nothing while the child runs; its end once it has ended (reaped then).
  SysResult<std::optional<ChildExit>> try_wait();
  // Waits for the end; after an earlier try_wait saw it, returns that.
  SysResult<ChildExit> wait();
  // Kills the child (SIGKILL); a child already reaped is left alone.
  int terminate();

 private:
  pid_t pid_ = -1;
  std::optional<ChildExit> exit_;
  File out_;
  File err_;
};

}  // namespace tarnwick::platform
