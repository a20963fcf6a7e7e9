// Test helpers for the pool engine: temporary directories and raw pool bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::testing {

// A fresh private directory, removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  // Made in `base` instead of the temporary directory.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Waits, within `limit`, until a process waits for a flock lock on `file`
// (as /proc/locks shows it): the sign that it met a lock held elsewhere.
bool lock_waiter_seen(const std::filesystem::path& file, std::chrono::milliseconds limit = std::chrono::seconds(30));

std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path);
void write_file_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// For a forked child only: mounts a 1 MiB tmpfs on `dir` in a mount
// namespace of its own (gone when the child ends), writes `pool` there as
// `name` with every all-zero page left a hole, and fills the file system.
// 0 on success; 120 without a private namespace, 121 without tmpfs.
int full_disk_with_sparse_pool(const std::filesystem::path& dir, const std::string& name,
                               std::span<const std::uint8_t> pool);

// Runs `body` in a forked child and returns its exit status (0 on success).
// The child never returns into the test framework.
template <typename F>
int exit_status_in_child(F&& body);

}  // namespace tarnwick::testing

#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::testing {
template <typename F>
int exit_status_in_child(F&& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = body();
    } catch (...) {
      rc = 99;
    }
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
}  // namespace tarnwick::testing

#include "core/pool.hpp"

namespace tarnwick::testing {
using core::Pool;
using core::PoolHeader;

// A pool whose ring has exactly `ring_size` bytes.
Pool make_ring_pool(const std::filesystem::path& path, std::uint64_t ring_size, std::uint32_t index_capacity = 0);
// `len` bytes that depend on `tag`, so a torn or misplaced payload shows.
std::vector<std::uint8_t> payload_bytes(std::uint64_t tag, std::size_t len);
// Appends with Fast durability and a time of seq-like `tag`; fails the test on error.
std::uint64_t append_or_die(Pool& pool, std::span<const std::uint8_t> payload);
// Overwrites the header fields in the mapping.
void poke_header(Pool& pool, const PoolHeader& header);
}  // namespace tarnwick::testing
