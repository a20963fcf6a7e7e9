// Runs the built program for the message-command tests: standard input from
// a file or written by the test, captured output, processes left running in
// the background, and a temporary pool directory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_capture.hpp"
#include "support/engine_support.hpp"

namespace tarnwick::streamtest {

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
  std::string program = TARNWICK_BIN;
  // Output is what the program wrote before it ended, for a program that
  // leaves a background process holding its pipes.
  bool output_until_exit = false;

  static Io stdin_from_test() {
    Io io;
    io.stdin_pipe = true;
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
    int in[2] = {-1, -1}, out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    if (io.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) return;
    if (io.pipe_size > 0) ::fcntl(out[1], F_SETPIPE_SZ, io.pipe_size);
    if (io.close_stdout) ::close(out[0]);
    pid_ = ::fork();
    if (pid_ == 0) {
      int stdin_fd = io.stdin_pipe ? in[0] : ::open(io.stdin_file.empty() ? "/dev/null" : io.stdin_file.c_str(), O_RDONLY);
      ::dup2(stdin_fd, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv;
      std::string program = io.program;
      argv.push_back(program.data());
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (io.stdin_pipe) {
      ::close(in[0]);
      in_ = in[1];
    }
    out_ = io.close_stdout ? -1 : out[0];
    err_ = err[0];
    until_exit_ = io.output_until_exit;
  }
  Proc(const std::vector<std::string>& args, const std::string& stdin_file = "", bool close_stdout = false,
       int pipe_size = 0)
      : Proc(args, Io{stdin_file, false, close_stdout, pipe_size}) {}
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc() {
    close_stdin();
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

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
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done(out_text_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (out_ < 0 || left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[8192];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return done(out_text_);
      out_text_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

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
  // Both pipes at once, so a program that fills one while the other is
  // read never blocks.
  void drain_both() {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* dest[2] = {&out_text_, &err_text_};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      // After the program has ended, what is not there yet never comes.
      int ready = ::poll(fds, 2, until_exit_ ? 0 : -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[8192];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          dest[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
        }
      }
    }
    for (const pollfd& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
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

inline Outcome run(const std::vector<std::string>& args, const std::string& stdin_file = "", bool close_stdout = false) {
  Proc p(args, stdin_file, close_stdout);
  return p.wait();
}

// A run that must fail: its exit code and the error document on stderr.
struct Refusal {
  std::vector<std::string> args;
  std::string message;  // empty: not checked
  std::string hint;     // empty: not checked
  int code = 2;
};

inline void expect_refusal(const Outcome& r, const Refusal& c) {
  EXPECT_EQ(r.code, c.code) << r.err;
  EXPECT_EQ(r.out, "");
  auto err = nlohmann::json::parse(r.err)["error"];
  if (!c.message.empty()) {
    EXPECT_EQ(err["message"], c.message);
  }
  if (!c.hint.empty()) {
    EXPECT_EQ(err["hint"], c.hint);
  }
}

// Runs the program in a forked child whose standard error is `err` and,
// with `terminal_stdin`, whose standard input is a pseudo-terminal.
inline testing::ChildResult run_attached(std::vector<std::string> args, bool terminal_stdin, testing::Sink err) {
  return testing::run_in_child(
      [&] {
        if (terminal_stdin) {
          int master = ::posix_openpt(O_RDWR | O_NOCTTY);
          if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 126;
          int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
          if (slave < 0 || ::dup2(slave, STDIN_FILENO) < 0) return 126;
        }
        std::vector<char*> argv{const_cast<char*>(TARNWICK_BIN)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(TARNWICK_BIN, argv.data());
        return 127;
      },
      testing::Sink::Pipe, err);
}

inline std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A pool directory with helpers that run the program against it.
class Pools {
 public:
  std::string dir() const { return (tmp_.path() / "pools").string(); }
  std::filesystem::path file(const std::string& name) const { return tmp_.path() / name; }

  std::vector<std::string> args(std::vector<std::string> a) const {
    a.insert(a.begin(), {"--dir", dir()});
    return a;
  }
  Outcome tw(std::vector<std::string> a, const std::string& stdin_file = "") const { return run(args(std::move(a)), stdin_file); }

  // Creates `pool` with the given messages (JSON lines of complete messages).
  void seed(const std::string& pool, const std::string& lines, const std::string& size = "1M") const {
    write_text(file("seed.jsonl"), lines);
    Outcome r = tw({"feed", pool, "--create", "--create-size", size, "-f", file("seed.jsonl").string()});
    if (r.code != 0) throw std::runtime_error("seed failed: " + r.err);
  }
  // The JSON lines of `follow --tail N --no-follow`.
  std::vector<nlohmann::json> history(const std::string& pool, std::vector<std::string> extra = {}) const {
    std::vector<std::string> a{"follow", pool, "--tail", "1000000", "--no-follow", "--format", "json"};
    a.insert(a.end(), extra.begin(), extra.end());
    return json_lines(tw(a).out);
  }

 private:
  testing::TempDir tmp_;
};

inline std::string numbered(int from, int to, const std::string& tags = "[]") {
  std::string s;
  for (int i = from; i <= to; ++i) {
    s += R"({"meta":{"tags":)" + tags + R"(},"data":{"n":)" + std::to_string(i) + "}}\n";
  }
  return s;
}

}  // namespace tarnwick::streamtest
