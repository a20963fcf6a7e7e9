// Runs the built program with captured streams.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tarnwick::test {

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Runs `program` with `args`; stdout and stderr are pipes (never terminals).
// With `close_stdout`, the reader of stdout is gone before the program writes.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             bool close_stdout = false) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  if (close_stdout) ::close(out[0]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[1]);
    ::close(err[1]);
    if (!close_stdout) ::close(out[0]);
    ::close(err[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  RunResult r;
  if (!close_stdout) {
    r.out = drain(out[0]);
    ::close(out[0]);
  }
  r.err = drain(err[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline RunResult run_tarnwick(const std::vector<std::string>& args, bool close_stdout = false) {
  return run_program(TARNWICK_BIN, args, close_stdout);
}

}  // namespace tarnwick::test
