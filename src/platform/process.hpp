// Child processes: started from an argument vector (never through a shell)
// with standard input inherited and standard output and error piped, checked
// for their exit without blocking, terminated and waited for.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <array>

#include <optional>
#include <string>
#include <vector>

#include "platform/file.hpp"

namespace tarnwick::platform {

// This process's id.
pid_t current_process_id();

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so
// that no file opened later takes one of their numbers and is read or
// written as standard input, output or error. Run before anything else is
// opened; one fcntl per descriptor when all are open.
void ensure_standard_descriptors();

// Ignores SIGPIPE for the whole process, so that a write to a closed pipe
// fails with EPIPE instead of ending it. Children started by ChildProcess
// get the default back.
void ignore_broken_pipe_signal();

// Runs `handler` at SIGTERM and SIGINT instead of ending the process. The
// handler is installed without SA_RESTART, so a blocking call the signal
// interrupts fails with EINTR and its caller can look at what the handler
// set.
void handle_stop_signals(void (*handler)(int));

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
  // With `program_fd`, the program open there runs instead of argv[0]
  // (which is then only its name in its own arguments).
  static SysResult<ChildProcess> spawn(const std::vector<std::string>& argv, int program_fd = -1);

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

// What a finished child wrote and how it ended.
struct CapturedRun {
  ChildExit exit;
  std::string out;
  std::string err;
};

// Runs `argv` (a program named by its absolute path, never a shell) to its
// end, reading its standard output and error together as they come so that
// neither pipe fills while the other is read. Fails with the errno of the
// start (ENOENT: no such program) or of a read. With `program_fd`, as
// ChildProcess::spawn.
SysResult<CapturedRun> run_captured(const std::vector<std::string>& argv, int program_fd = -1);

// Passes SIGINT, SIGTERM and SIGHUP sent to this process on to a child,
// instead of letting them end this process and leave the child running:
// the child ends (or not) by its own handling and is waited for as usual.
// A signal this process ignores stays ignored, by it and by the child. One
// relay at a time; it must be made, started and ended on the same thread.
class SignalRelay {
 public:
  // Holds the signals back in this thread and in threads it starts from now
  // on, so that none arriving before `start` is lost or ends the process.
  SignalRelay();
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;
  // The previous handling is back; a signal still held is handled by it.
  ~SignalRelay();

  // From here on the signals, held ones first, go to `child` until it is
  // reaped. Threads started since the relay was made keep them held, so the
  // relay runs only on this thread and never races the reaping.
  void start(const ChildProcess& child);

 private:
  sigset_t previous_mask_{};
  std::array<struct sigaction, 3> previous_{};
  std::array<bool, 3> installed_{};
};

}  // namespace tarnwick::platform
