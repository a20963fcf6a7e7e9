// Linux file services: descriptors and their reads and writes, whole-file
// locks, shared mappings, file identity, owner-only files and directories,
// and files built unnamed and linked into place whole.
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
#include <string>
#include <string_view>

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

// Whole-file flock(2) locks, waiting, retried on EINTR; 0 or errno. A lock
// waited for within `wait` gives ETIMEDOUT once the deadline has passed and
// ECANCELED once the flag is raised; a free lock costs one call either way.
int lock_shared(int fd, const LockWait& wait = {});
int lock_exclusive(int fd, const LockWait& wait = {});
// An exclusive lock taken only when it is free at once: 0, EWOULDBLOCK while
// another description holds a lock on the file, or another errno.
int try_lock_exclusive(int fd);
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

// Identity and length of a file, whether it is a regular file, and when its data last
// changed (seconds and nanoseconds since the Unix epoch).
struct FileStat {
  FileIdentity identity;
  std::uint64_t length = 0;
  bool regular = false;
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
};
SysResult<FileStat> stat_fd(int fd);
// The same of whatever a path names now, symbolic links followed.
SysResult<FileStat> stat_path(const std::filesystem::path& path);
// Whether the path names a directory entry, a dangling symbolic link included.
bool path_entry_exists(const std::filesystem::path& path);
// What the entry `path` names is, the entry itself and not what a symbolic
// link points to: nothing when there is no such entry (ENOENT), else
// whether it is a directory, a symbolic link or a socket; or errno.
struct PathEntry {
  bool directory = false;
  bool link = false;
  bool socket = false;
};
SysResult<std::optional<PathEntry>> path_entry(const std::filesystem::path& path);

// The absolute path with every symbolic link, "." and ".." resolved, of
// what `path` names; nothing when it cannot be resolved (missing, say).
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// The same, or the errno of why it cannot be resolved.
SysResult<std::filesystem::path> real_path(const std::filesystem::path& path);

// The owner of what `path` names, symbolic links followed, or errno.
SysResult<uid_t> path_owner(const std::filesystem::path& path);

// Removes the name `path` (unlink(2)); 0 or errno.
int remove_file(const std::filesystem::path& path);

// Moves the name `from` over `to` in one step (rename(2)): whatever `to`
// named is replaced; 0 or errno.
int rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the one directory `dir` (mkdir(2)), its parent already there; 0 or
// errno (EEXIST when the name is taken).
int make_dir(const std::filesystem::path& dir, mode_t mode = 0700);

// Sets the permission bits of what `path` names, symbolic links followed
// (chmod(2)); 0 or errno.
int change_mode(const std::filesystem::path& path, mode_t mode);

// Replaces whatever `path` names with a new file holding `bytes`, so that a
// reader sees the old contents or all the new ones. The bytes go to a new
// file under a fresh random name beside it, created exclusively and never
// through a symbolic link, are flushed, and one rename moves that file over
// `path` (a link found there is replaced, not followed). 0 or errno; the
// new file does not outlive a failure.
int replace_file_contents(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Writes the file's data and metadata to the device (fsync(2)); 0 or errno.
int sync_file(int fd);

// Writes the directory `dir` to the device, so that a name just made or
// moved in it lasts; 0 or the errno of opening or syncing it.
int sync_dir(const std::filesystem::path& dir);

// The system's text for an errno value, with the number: "No such file or
// directory (os error 2)".
std::string system_error_text(int code);

// Whether `fd` is open on a terminal.
bool is_terminal(int fd);

// Waits up to `ns` nanoseconds for the writer side of the input `fd` to
// go away (a pipe whose writers all closed it, a socket shut down, a
// descriptor that is not open); true as soon as it has. Data waiting to be
// read does not end the wait; a regular file never hangs up.
bool wait_for_hangup(int fd, std::uint64_t ns);

// One descriptor of a wait for input, and whether it ended the wait.
struct InputWait {
  int fd = -1;
  bool ready = false;  // readable, hung up or failed
};
// Waits up to `timeout_ms` (-1: no limit) until one of the descriptors has
// input, has hung up or has failed, and marks every such one; 0 or errno
// (EINTR when a signal came first, nothing marked).
int wait_for_input(std::span<InputWait> waits, int timeout_ms);

// Up to out.size() bytes from the current position, retrying EINTR: the
// count (0 at the end of input) or errno.
SysResult<std::size_t> read_some(int fd, std::span<std::uint8_t> out);

// The whole content of the file `path` names, read from its start to its
// end: the bytes, or errno.
SysResult<std::string> read_file(const std::filesystem::path& path);

// Writes every byte of `first` and then `second` to `fd` at its current
// position (one gathered write when the descriptor takes it all), retrying
// short writes and EINTR; 0 or errno.
int write_all(int fd, std::string_view first, std::string_view second = {});

// Reads or writes exactly `bytes.size()` bytes at `offset`. A read that meets
// the end of the file first fails with ENODATA.
int pread_exact(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset);
// One positioned read of at most `bytes.size()` bytes, retried on EINTR; 0
// at the end of the file.
SysResult<std::size_t> pread_some(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset);
int pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// Gives the file `length` bytes with its blocks allocated, so that a full disk
// is reported now and never as a fault on a later write through a mapping.
// Writes the zeros where the file system cannot allocate, so the file is
// never left sparse.
int allocate_file(int fd, std::uint64_t length);

// Creates `dir` and every missing ancestor with mode 0700. On failure gives
// errno; `failed` (when given) receives the directory that could not be made.
int make_private_dirs(const std::filesystem::path& dir, std::filesystem::path* failed = nullptr);

// A new file in a directory, for a file that must appear whole under its
// name or not at all: written first, then linked into place. Unnamed
// (O_TMPFILE) where the file system allows it, else under a hidden
// temporary name, which goes again when the TempFile does.
class TempFile {
 public:
  // In `dir`, mode 0600; `stem` is the name the file is built for, used in
  // the hidden name ".<stem>.tmp-<pid>-<random>".
  static SysResult<TempFile> create(const std::filesystem::path& dir, const std::string& stem);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  File& file() { return file_; }
  // Gives the file the name `path`; never replaces an existing one. 0 or errno.
  int link_to(const std::filesystem::path& path) const;

 private:
  TempFile(File file, std::filesystem::path named) : file_(std::move(file)), named_(std::move(named)) {}
  File file_;
  std::filesystem::path named_;  // empty for an unnamed file
};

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
