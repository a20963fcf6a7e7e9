// Helpers of the message-command tests: a temporary pool directory, seeded
// pools, JSON lines and refusals, on top of the shared program runner.
#pragma once

#include "support/program_path.hpp"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_capture.hpp"
#include "support/engine_support.hpp"
#include "support/json_lines.hpp"
#include "support/run_program.hpp"

namespace tarnwick::streamtest {

using testing::Io;
using testing::Outcome;
using testing::Proc;

inline Outcome run(const std::vector<std::string>& args, const std::string& stdin_file = "", bool close_stdout = false) {
  Proc p(args, stdin_file, close_stdout);
  return p.wait();
}

// Arguments and connections that start the program by a shell that sends
// its standard streams where `redirect` says (for example "2>&1" or
// "> /dev/full").
inline std::vector<std::string> redirected_args(const std::vector<std::string>& args, const std::string& redirect,
                                                Io& io) {
  std::vector<std::string> a{"-c", "exec \"$0\" \"$@\" " + redirect, tarnwick::testing::program_path()};
  a.insert(a.end(), args.begin(), args.end());
  io.program = "/bin/sh";
  return a;
}

inline Outcome run_redirected(const std::vector<std::string>& args, const std::string& redirect) {
  Io io;
  return Proc(redirected_args(args, redirect, io), io).wait();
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
        std::vector<char*> argv{const_cast<char*>(tarnwick::testing::program_path())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(tarnwick::testing::program_path(), argv.data());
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
