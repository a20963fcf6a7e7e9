// Runs a program (by default the built one) with its standard streams
// connected as a test asks: standard input from a file or written by the
// test, standard output a pipe, a closed pipe or a pseudo-terminal, output
// read while it runs or collected when it ends, and optionally as another
// user.
#pragma once

#include "support/program_path.hpp"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/child_capture.hpp"

namespace tarnwick::testing {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// How a started program is connected.
struct Io {
  std::string stdin_file;    // empty: /dev/null
  bool stdin_pipe = false;   // the test writes standard input (write_stdin, close_stdin)
  bool close_stdout = false; // standard output is a pipe whose reader has gone
  int pipe_size = 0;         // > 0 shrinks the stdout pipe so the program blocks on output early
  bool stdout_terminal = false; // standard output is a raw-mode pseudo-terminal
  uid_t uid = 0;             // non-zero: the program runs as this user (the caller is root)
  std::string program = tarnwick::testing::program_path();
  // Output is what the program wrote before it ended, for a program that
  // leaves a background process holding its pipes.
  bool output_until_exit = false;

  static Io stdin_from_test() {
    Io io;
    io.stdin_pipe = true;
    return io;
  }
  static Io closed_stdout() {
    Io io;
    io.close_stdout = true;
    return io;
  }
  static Io terminal_stdout(uid_t uid = 0) {
    Io io;
    io.stdout_terminal = true;
    io.uid = uid;
    return io;
  }
  static Io of_program(std::string program) {
    Io io;
    io.program = std::move(program);
    io.output_until_exit = true;
    return io;
  }
};

// A started program; its output is collected when it is waited for.
class Proc {
 public:
  Proc(const std::vector<std::string>& args, const Io& io) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
    int master = -1;
    std::string slave_name;
    if (::pipe(err) != 0) return;
    if (io.stdout_terminal) {
      master = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
      slave_name = ::ptsname(master);
    } else if (::pipe(out) != 0) {
      return;
    }
    if (io.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) return;
    if (io.pipe_size > 0) ::fcntl(out[1], F_SETPIPE_SZ, io.pipe_size);
    if (io.close_stdout) ::close(out[0]);
    // Built before the fork: a child of a process with other threads may
    // not allocate (another thread may have held the allocator's lock).
    std::string program = io.program;
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int stdin_fd = io.stdin_pipe ? in[0] : ::open(io.stdin_file.empty() ? "/dev/null" : io.stdin_file.c_str(), O_RDONLY);
      int stdout_fd = out[1];
      if (io.stdout_terminal) {
        stdout_fd = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        ::tcgetattr(stdout_fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(stdout_fd, TCSANOW, &t);
        ::close(master);
      }
      ::dup2(stdin_fd, 0);
      ::dup2(stdout_fd, 1);
      ::dup2(err[1], 2);
      if (io.uid != 0 && (::setgid(io.uid) != 0 || ::setuid(io.uid) != 0)) ::_exit(126);
      ::execvp(program.c_str(), argv.data());
      ::_exit(127);
    }
    if (io.stdout_terminal) {
      out_ = master;
    } else {
      ::close(out[1]);
      out_ = io.close_stdout ? -1 : out[0];
    }
    ::close(err[1]);
    if (io.stdin_pipe) {
      ::close(in[0]);
      in_ = in[1];
    }
    err_ = err[0];
    until_exit_ = io.output_until_exit;
  }
  Proc(const std::vector<std::string>& args, const std::string& stdin_file = "", bool close_stdout = false,
       int pipe_size = 0)
      : Proc(args, with_stdin(stdin_file, close_stdout, pipe_size)) {}
  Proc(const Proc&) = delete;
  static Io with_stdin(const std::string& stdin_file, bool close_stdout, int pipe_size) {
    Io io;
    io.stdin_file = stdin_file;
    io.close_stdout = close_stdout;
    io.pipe_size = pipe_size;
    return io;
  }
  Proc& operator=(const Proc&) = delete;
  ~Proc() {
    close_stdin();
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  pid_t pid() const { return pid_; }

  void write_stdin(const std::string& text) {
    if (in_ >= 0 && ::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) close_stdin();
  }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Reads standard output until `done` holds for all of it read so far, the
  // output ends, or `deadline` passes; true when `done` held.
  bool read_stdout_until(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return read_until(out_, out_text_, done, deadline);
  }
  // The same for standard error.
  bool read_stderr_until(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return read_until(err_, err_text_, done, deadline);
  }
  // What the read_*_until calls have read so far.
  const std::string& stdout_so_far() const { return out_text_; }
  const std::string& stderr_so_far() const { return err_text_; }

  // True once the program has ended (reaped here; its output stays unread).
  bool exited() {
    if (waited_) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      reaped_ = true;
      return true;
    }
    return false;
  }

  Outcome wait() {
    Outcome r;
    int status = status_;
    if (until_exit_) {
      if (!reaped_) ::waitpid(pid_, &status, 0);
      reaped_ = true;
      for (int fd : {out_, err_}) {
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
    }
    drain_both();
    r.out = std::move(out_text_);
    r.err = std::move(err_text_);
    if (!reaped_) ::waitpid(pid_, &status, 0);
    waited_ = true;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

 private:
  static bool read_until(int fd, std::string& text, const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done(text)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (fd < 0 || left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[8192];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return done(text);
      text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  void drain_both() {
    // After the program has ended, what is not there yet never comes.
    read_both(out_, err_, out_text_, err_text_, until_exit_ ? 0 : -1);
    out_ = err_ = -1;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::string err_text_;
  int status_ = 0;
  bool reaped_ = false;
  bool waited_ = false;
  bool until_exit_ = false;
};

inline Outcome run_program(const std::string& program, const std::vector<std::string>& args, Io io = {}) {
  io.program = program;
  return Proc(args, io).wait();
}

inline Outcome run_tarnwick(const std::vector<std::string>& args, const Io& io = {}) { return Proc(args, io).wait(); }

}  // namespace tarnwick::testing
