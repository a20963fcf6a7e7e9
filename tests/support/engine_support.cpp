/*
 * Supplies pool tests with scratch directories, raw file access, a watch on kernel lock waiters, a
 * full-disk set-up and pools of a chosen ring size. For ring tests, make_ring_pool creates the
 * pool, payload_bytes makes reproducible contents, and append_or_die stores them and passes on the
 * result of append_frame. Those pool helpers turn errors into exceptions, while
 * full_disk_with_sparse_pool returns a code that a forked child can use as its exit status.
 */
#include "support/engine_support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarnwick::testing {

bool lock_waiter_seen(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  // The colon and the space delimit the whole number: inode 56 matches ":56 " but neither ":156 "
  // nor ":567 ".
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      // The kernel marks a blocked request with "->"; a line without it is a lock already held.
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    // The time is checked after a scan, so even a zero limit gets one look.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::string templ = (base / "tarnwick-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int full_disk_with_sparse_pool(const std::filesystem::path& dir, const std::string& name,
                               std::span<const std::uint8_t> pool) {
  // Making the mounts private stops the tmpfs below from spreading back to the parent's namespace.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 120;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) return 121;
  int fd = ::open((dir / name).c_str(), O_RDWR | O_CREAT, 0600);
  // ftruncate sets the length without allocating pages, so the pool may be larger than the 1 MiB
  // file system.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(pool.size())) != 0) return 122;
  constexpr std::size_t kPage = 4096;
  // Only whole pages are written: with 10000 bytes, offsets 0 and 4096 are visited and the last
  // 1808 bytes stay a hole.
  for (std::size_t off = 0; off + kPage <= pool.size(); off += kPage) {
    auto page = pool.subspan(off, kPage);
    if (std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == 0; })) continue;
    if (::pwrite(fd, page.data(), kPage, static_cast<off_t>(off)) != static_cast<ssize_t>(kPage)) return 123;
  }
  ::close(fd);
  int filler = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
  static const char block[kPage] = {};
  // Writes until nothing more fits, so a later store into one of the pool's holes finds no free
  // page.
  while (::write(filler, block, sizeof block) > 0) {
  }
  ::close(filler);
  return 0;
}

}  // namespace tarnwick::testing

#include <gtest/gtest.h>

namespace tarnwick::testing {
using core::Durability;
using core::Pool;
using core::PoolHeader;
using core::append_frame;
using core::create_pool_file;
using core::store_header_fields;

Pool make_ring_pool(const std::filesystem::path& path, std::uint64_t ring_size, std::uint32_t index_capacity) {
  // The file size is worked back from the ring: a ring of 65536 with 8 index entries gives 4096 +
  // 128 + 65536 = 69760.
  auto pool = create_pool_file(path, {4096 + 16ull * index_capacity + ring_size, index_capacity});
  if (!pool) throw std::runtime_error(pool.error().display());
  return std::move(*pool);
}

std::vector<std::uint8_t> payload_bytes(std::uint64_t tag, std::size_t len) {
  std::vector<std::uint8_t> out(len);
  // The length is mixed in too, so one tag with two lengths starts from two different states.
  std::uint64_t x = tag * 0x9E3779B97F4A7C15ull + len;
  for (auto& b : out) {
    x ^= x >> 13;
    x *= 0xff51afd7ed558ccdull;
    // Multiplication carries bits upward, so the top byte is the best mixed.
    b = static_cast<std::uint8_t>(x >> 56);
  }
  return out;
}

std::uint64_t append_or_die(Pool& pool, std::span<const std::uint8_t> payload) {
  auto r = append_frame(pool, payload, 1000, Durability::Fast);
  if (!r) throw std::runtime_error(r.error().display());
  return *r;
}

void poke_header(Pool& pool, const PoolHeader& header) { store_header_fields(pool.mapping().data(), header); }

}  // namespace tarnwick::testing
