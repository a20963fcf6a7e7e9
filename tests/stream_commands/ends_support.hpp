// Helpers of the tests of how a message command ends when something
// outside it does not: a writer stopped while it holds a pool's lock, and
// the signs that a started program waits, catches Ctrl-C or runs.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/pool.hpp"
#include "stream_commands/stream_run.hpp"

namespace tarnwick::streamtest {
using core::lock_writer;
using core::open_pool_file;
using core::snapshot_header;

inline constexpr std::uint64_t kMs = 1'000'000;

inline std::filesystem::path pool_path(const Pools& p, const std::string& name) {
  return std::filesystem::path(p.dir()) / (name + ".tarnwick");
}

// A writer stopped (SIGSTOP) while it holds the pool's writer lock; with
// `announce` its header already shows one more message, as for an append
// stopped just before it let go. Killed at scope end.
class StoppedWriter {
 public:
  StoppedWriter(const std::filesystem::path& path, bool announce) {
    pid_ = ::fork();
    if (pid_ == 0) {
      auto pool = open_pool_file(path);
      if (!pool) ::_exit(1);
      auto header = snapshot_header(*pool);
      if (!header) ::_exit(1);
      auto lock = lock_writer(*pool);
      if (!lock) ::_exit(1);
      if (announce) {
        header->newest_seq += 1;
        testing::poke_header(*pool, *header);
      }
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    int status = 0;
    stopped_ = pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  StoppedWriter(const StoppedWriter&) = delete;
  StoppedWriter& operator=(const StoppedWriter&) = delete;
  ~StoppedWriter() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

// Whether `proc` ends by itself within `limit`; it is killed otherwise.
inline bool ends_within(Proc& proc, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!proc.exited()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits up to 20 s for `sign`, checked every few milliseconds.
inline bool eventually(const std::function<bool()>& sign) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!sign()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Nanoseconds the process has run on a CPU, over all its threads.
inline std::uint64_t run_time_ns(pid_t pid) {
  std::uint64_t total = 0;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// Whether the process has a handler of its own for SIGINT.
inline bool catches_interrupt(pid_t pid) {
  std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    const std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (SIGINT - 1)) & 1;
  }
  return false;
}

// Whether the process waits in the kernel for a file lock.
inline bool waits_for_lock(pid_t pid) {
  std::ifstream in("/proc/locks");
  const std::string who = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(in, line);) {
    if (line.find("->") != std::string::npos && line.find(who) != std::string::npos) return true;
  }
  return false;
}

inline bool has_line(const std::string& out) { return out.find('\n') != std::string::npos; }

}  // namespace tarnwick::streamtest
