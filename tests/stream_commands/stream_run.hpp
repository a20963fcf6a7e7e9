// Runs the built program for the message-command tests: standard input from
// bytes, captured output, processes left running in the background, and a
// temporary pool directory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/engine_support.hpp"

namespace tarnwick::streamtest {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string drain(int fd) {
  std::string s;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// A started program; its output is collected when it is waited for.
class Proc {
 public:
  // `stdin_file` empty: /dev/null. `pipe_size` > 0 shrinks the stdout pipe so
  // the program blocks on output early.
  Proc(const std::vector<std::string>& args, const std::string& stdin_file = "", bool close_stdout = false,
       int pipe_size = 0) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    if (pipe_size > 0) ::fcntl(out[1], F_SETPIPE_SZ, pipe_size);
    if (close_stdout) ::close(out[0]);
    pid_ = ::fork();
    if (pid_ == 0) {
      int in = ::open(stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv;
      std::string program = TARNWICK_BIN;
      argv.push_back(program.data());
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = close_stdout ? -1 : out[0];
    err_ = err[0];
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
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
    if (out_ >= 0) {
      r.out = drain(out_);
      ::close(out_);
    }
    r.err = drain(err_);
    ::close(err_);
    int status = status_;
    if (!reaped_) ::waitpid(pid_, &status, 0);
    waited_ = true;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  bool waited_ = false;
};

inline Outcome run(const std::vector<std::string>& args, const std::string& stdin_file = "", bool close_stdout = false) {
  Proc p(args, stdin_file, close_stdout);
  return p.wait();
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
