// Linux file services for pools: descriptors, whole-file locks, shared
// mappings, file identity and owner-only files and directories.
//
// Functions here report failures as errno values; the engine turns them into
// Error records with the texts its callers expect.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

namespace tarnwick::platform {

// An owned file descriptor, closed when it goes out of scope.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

template <typename T>
using SysResult = std::expected<T, int>;  // errno on failure

// open(2) with O_CLOEXEC added; `mode` is used when O_CREAT or O_TMPFILE is set.
SysResult<File> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// A new open file description on the file behind `fd`. Locks of flock(2)
// belong to a description, so this gives a handle whose locks are its own,
// unlike dup(2). Works for files whose name was removed.
SysResult<File> reopen_fd(int fd, int flags);

// How long a lock may be waited for: until `deadline_ns` on the monotonic
// clock, and while `cancel` stays clear. The default waits as long as it
// takes.
struct LockWait {
  std::optional<std::uint64_t> deadline_ns;
  const std::atomic<bool>* cancel = nullptr;
  bool bounded() const { return deadline_ns.has_value() || cancel != nullptr; }
};

// Whole-file flock(2) locks, waiting, retried on EINTR; 0 or errno. A shared
// lock waited for within `wait` gives ETIMEDOUT once the deadline has passed
// and ECANCELED once the flag is raised; a free lock costs one call either
// way.
int lock_shared(int fd, const LockWait& wait = {});
int lock_exclusive(int fd);
// Releases whatever flock lock `fd` holds; failures are ignored.
void unlock(int fd);

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Identity of an open file, and of whatever a path names now (with its
// length, from the same stat, when `length` is given).
SysResult<FileIdentity> identity_of(int fd);
SysResult<FileIdentity> identity_of_path(const std::filesystem::path& path, std::uint64_t* length = nullptr);

// Length of an open file, and whether it is a regular file.
struct FileStat {
  std::uint64_t length = 0;
  bool regular = false;
};
SysResult<FileStat> stat_fd(int fd);

// Reads or writes exactly `bytes.size()` bytes at `offset`. A read that meets
// the end of the file first fails with ENODATA.
int pread_exact(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset);
int pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// Gives the file `length` bytes with its blocks allocated, so that a full disk
// is reported now and never as a fault on a later write through a mapping.
// Writes the zeros where the file system cannot allocate, so the file is
// never left sparse.
int allocate_file(int fd, std::uint64_t length);

// Creates `dir` and every missing ancestor with mode 0700. On failure gives
// errno; `failed` (when given) receives the directory that could not be made.
int make_private_dirs(const std::filesystem::path& dir, std::filesystem::path* failed = nullptr);

// A shared read-write mapping of a whole file, guarded against faults
// (mapping_fault.hpp): an access the file cannot back reads zeros and marks
// the mapping faulted instead of ending the process.
class Mapping {
 public:
  Mapping() = default;
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> bytes() const { return {data_, size_}; }
  // Whether an access has faulted (the file shrank or had no room for a
  // page): its contents are gone, only reopening the file helps.
  bool faulted() const;

  // Writes the mapped range [offset, offset+length) to the file (msync of the
  // page-aligned range) and then the file's data to the device (fdatasync).
  int flush(int fd, std::uint64_t offset, std::uint64_t length) const;

 private:
  friend SysResult<Mapping> map_shared(int fd, std::size_t length);
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int slot_ = -1;
};

SysResult<Mapping> map_shared(int fd, std::size_t length);

}  // namespace tarnwick::platform
