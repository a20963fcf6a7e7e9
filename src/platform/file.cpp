/*
 * Wraps Linux calls on files, locks, directories and mappings, handing errno back as a plain int,
 * with 0 for success, or inside a SysResult. Descriptors that are opened here pass into a File,
 * which closes them on every way out. Content that must appear whole is built under a random name
 * or no name first: replace_file_contents then renames it over the target, while a TempFile is
 * linked to a name still free. A Mapping ties mapped memory to a fault guard slot, registered
 * after mmap and given up before munmap.
 */
#include "platform/file.hpp"

#include "platform/clock.hpp"
#include "platform/mapping_fault.hpp"
#include "platform/posix_acl.hpp"
#include "platform/proc_fd.hpp"
#include "platform/random.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace tarnwick::platform {

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the descriptor and be left with none.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Cleared so that the destructor, or a second close, does not close a number the system has
    // since given to another file.
    fd_ = -1;
  }
}

SysResult<File> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return File(fd);
}

// The caller's flags decide the access mode afresh, so it may differ from that of `fd`, within
// what the file's permissions allow.
SysResult<File> reopen_fd(int fd, int flags) { return open_file(ProcFdName(fd).text, flags); }

namespace {
// A bounded wait for a held lock tries again after naps doubling between these.
constexpr std::uint64_t kFirstLockNapNs = 50'000;
constexpr std::uint64_t kLongestLockNapNs = 5'000'000;

// With LOCK_NB in `op`, a lock held elsewhere comes back at once as EWOULDBLOCK; only an
// interrupted call is repeated.
int flock_retry(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}
}  // namespace

namespace {
// One flock(2) operation, waited for within `wait`.
int lock_within(int fd, int op, const LockWait& wait) {
  if (!wait.bounded()) return flock_retry(fd, op);
  // A null `cancel` counts as a flag that is never raised, so a wait with just a deadline takes
  // the same path.
  auto cancelled = [&] { return wait.cancel && wait.cancel->load(std::memory_order_relaxed); };
  if (!wait.deadline_ns) {
    // Waits in the kernel as an unbounded wait does: the signal that raises
    // the flag also cuts the wait short.
    while (::flock(fd, op) != 0) {
      if (errno != EINTR) return errno;
      // A signal that arrives while the flag is clear only resumes the wait.
      if (cancelled()) return ECANCELED;
    }
    return 0;
  }
  // flock(2) has no timeout: a held lock is tried again after short naps
  // until the deadline.
  for (std::uint64_t nap = kFirstLockNapNs;; nap = std::min(nap * 2, kLongestLockNapNs)) {
    // The lock is tried before the flag and the deadline are looked at, so a free lock is taken
    // even when the deadline has already passed.
    if (::flock(fd, op | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (cancelled()) return ECANCELED;
    const std::uint64_t now = monotonic_now_ns();
    if (now >= *wait.deadline_ns) return ETIMEDOUT;
    // The nap is cut at the deadline: with 2 ms left and a nap of 5 ms it sleeps 2 ms, then tries
    // once more before giving ETIMEDOUT. The check above keeps the subtraction from wrapping below
    // zero.
    sleep_ns(std::min(nap, *wait.deadline_ns - now));
  }
}
}  // namespace

int lock_shared(int fd, const LockWait& wait) { return lock_within(fd, LOCK_SH, wait); }
int lock_exclusive(int fd, const LockWait& wait) { return lock_within(fd, LOCK_EX, wait); }
int try_lock_exclusive(int fd) { return flock_retry(fd, LOCK_EX | LOCK_NB); }
void unlock(int fd) { (void)flock_retry(fd, LOCK_UN); }

SysResult<FileIdentity> identity_of(int fd) {
  auto st = stat_fd(fd);
  if (!st) return std::unexpected(st.error());
  return st->identity;
}

SysResult<FileIdentity> identity_of_path(const std::filesystem::path& path, std::uint64_t* length) {
  auto st = stat_path(path);
  if (!st) return std::unexpected(st.error());
  // Written on success only; after a failure the caller's value is as it was.
  if (length) *length = st->length;
  return st->identity;
}

namespace {
FileStat file_stat_of(const struct stat& st) {
  return FileStat{FileIdentity{st.st_dev, st.st_ino}, static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode),
                  st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}
}  // namespace

SysResult<FileStat> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return file_stat_of(st);
}

SysResult<FileStat> stat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return file_stat_of(st);
}

SysResult<std::optional<PathEntry>> path_entry(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT means that there is no entry. A parent that may not be searched (EACCES) or is
    // not a directory (ENOTDIR) is reported as an error.
    if (errno == ENOENT) return std::optional<PathEntry>();
    return std::unexpected(errno);
  }
  return PathEntry{S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), S_ISSOCK(st.st_mode)};
}

bool path_entry_exists(const std::filesystem::path& path) {
  const auto entry = path_entry(path);
  // An entry that cannot be examined also gives false; callers who must tell that from a missing
  // one need path_entry.
  return entry && entry->has_value();
}

SysResult<std::filesystem::path> real_path(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, and it has to be freed here
  // once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  auto resolved = real_path(path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

SysResult<uid_t> path_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st.st_uid;
}

int remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int make_dir(const std::filesystem::path& dir, mode_t mode) { return ::mkdir(dir.c_str(), mode) == 0 ? 0 : errno; }

int change_mode(const std::filesystem::path& path, mode_t mode) {
  return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

int sync_file(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int sync_dir(const std::filesystem::path& dir) {
  auto opened = open_file(dir, O_RDONLY | O_DIRECTORY);
  if (!opened) return opened.error();
  return sync_file(opened->fd());
}

int replace_file_contents(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const std::string name = path.filename().string();
  // The last part must be a name that can be replaced: "dir/" has an empty filename, and "." and
  // ".." stand for directories.
  if (name.empty() || name == "." || name == "..") return EINVAL;
  // A bare name such as "settings" has no parent part and belongs to the working directory.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Creating, renaming and cleaning up all go through this one descriptor, so they stay in the
  // same directory even if its path is moved meanwhile. A rename also has to stay within one file
  // system.
  auto dir = open_file(parent, O_RDONLY | O_DIRECTORY);
  if (!dir) return dir.error();
  // A fresh name each time: a link planted under any fixed name cannot
  // redirect the write, and O_EXCL | O_NOFOLLOW refuses one planted under
  // this name too.
  std::string temporary;
  int fd = -1;
  // A name already taken or an interrupted call leads to another try with a new name; other errors
  // end the loop at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    std::uint8_t random[8];
    if (int rc = fill_random(random); rc != 0) return rc;
    static constexpr char kHex[] = "0123456789abcdef";
    temporary = "." + name + ".tmp-";
    // Each byte gives two digits, high half first: 0xa3 becomes "a3", so the 8 bytes make 16
    // digits.
    for (std::uint8_t b : random) {
      temporary += kHex[b >> 4];
      temporary += kHex[b & 15];
    }
    fd = ::openat(dir->fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return errno;
  }
  if (fd < 0) return EEXIST;
  File file(fd);
  int rc = write_all(file.fd(), bytes);
  // Flushed before the rename; otherwise a crash could leave the target name on a file whose bytes
  // never reached the device.
  if (rc == 0) rc = sync_file(file.fd());
  file.close();
  if (rc == 0 && ::renameat(dir->fd(), temporary.c_str(), dir->fd(), name.c_str()) != 0) rc = errno;
  // The first failure is already held in `rc`, so the errno of the cleanup cannot take its place.
  if (rc != 0) {
    ::unlinkat(dir->fd(), temporary.c_str(), 0);
    return rc;
  }
  // The rename lasts once the directory is on the device. The new contents
  // are already in place, so a directory that cannot be flushed fails
  // nothing.
  sync_file(dir->fd());
  return 0;
}

std::string system_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may not live in buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(code) + ")";
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

bool wait_for_hangup(int fd, std::uint64_t ns) {
  const std::uint64_t start = monotonic_now_ns();
  for (;;) {
    const std::uint64_t now = monotonic_now_ns();
    // The time left is counted from the start in each round, so signals do not stretch the wait.
    // Once `ns` has passed it is 0, and ppoll looks one last time without waiting.
    const std::uint64_t left = now - start >= ns ? 0 : ns - (now - start);
    // Only the hang-up conditions are asked for, so pending input does not
    // wake the wait.
    pollfd watched{fd, POLLRDHUP, 0};
    // Split because tv_nsec must stay below one second: 1'500'000'000 ns becomes 1 s and
    // 500'000'000 ns.
    timespec timeout{static_cast<time_t>(left / 1'000'000'000ULL), static_cast<long>(left % 1'000'000'000ULL)};
    const int ready = ::ppoll(&watched, 1, &timeout, nullptr);
    // POLLHUP, POLLERR and POLLNVAL are reported without being asked for; POLLRDHUP is the one
    // that must be requested.
    if (ready > 0) return (watched.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
    if (left == 0) return false;
  }
}

int wait_for_input(std::span<InputWait> waits, int timeout_ms) {
  std::vector<pollfd> fds;
  fds.reserve(waits.size());
  for (const auto& w : waits) fds.push_back({w.fd, POLLIN, 0});
  if (::poll(fds.data(), fds.size(), timeout_ms) < 0) return errno;
  // Both lists share one order, so the index pairs them. Hang-ups and errors come unasked and
  // count as ready too. After a timeout every mark is set to false, which clears those of an
  // earlier wait.
  for (std::size_t i = 0; i < waits.size(); ++i) waits[i].ready = fds[i].revents != 0;
  return 0;
}

// An empty `out` also gives 0, which looks just like the end of input, so callers should pass room
// for at least one byte.
SysResult<std::size_t> read_some(int fd, std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Reads until a count of 0 and does not rely on a size from stat, so files that report a size of
// 0, as many in /proc do, are read whole too.
SysResult<std::string> read_file(const std::filesystem::path& path) {
  auto file = open_file(path, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  std::string out;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = read_some(file->fd(), buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

int write_all(int fd, std::string_view first, std::string_view second) {
  // iovec has no const form; writev only reads through these pointers.
  iovec iov[2] = {{const_cast<char*>(first.data()), first.size()},
                  {const_cast<char*>(second.data()), second.size()}};
  int at = 0;
  while (at < 2) {
    // Skipping empty pieces keeps writev from being called with nothing to write; two empty views
    // return 0 without a call.
    if (iov[at].iov_len == 0) {
      ++at;
      continue;
    }
    ssize_t n = ::writev(fd, iov + at, 2 - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto left = static_cast<std::size_t>(n);
    // Takes the written count off the pieces in order. With pieces of 3 and 5 bytes and a count of
    // 4, the first is used up, 1 is left over, and the second moves on by 1 with 4 bytes to go.
    while (at < 2 && left >= iov[at].iov_len) {
      left -= iov[at].iov_len;
      iov[at].iov_len = 0;
      ++at;
    }
    if (at < 2) {
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  return 0;
}

int pread_exact(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short read is no failure and the loop asks for the rest; only a count of 0 means the file
    // has ended. The bytes read before that stay in the buffer.
    if (n == 0) return ENODATA;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

SysResult<std::size_t> pread_some(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

int pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int allocate_file(int fd, std::uint64_t length) {
  // The error is the return value here, not errno. A length of 0 gives EINVAL, and the loop below
  // then writes nothing and reports success.
  int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(length));
  if (rc == 0) return 0;
  if (rc != EOPNOTSUPP && rc != EINVAL) return rc;
  // A sparse file would fault later, on a write through the mapping, when
  // the disk fills; writing the zeros reports a full disk here instead.
  static const std::uint8_t zeros[64 * 1024] = {};
  // This overwrites from the start of the file, so the file must not hold data to be kept. A
  // length of 150000 goes out as 65536, 65536 and 18928 bytes.
  for (std::uint64_t offset = 0; offset < length; offset += sizeof zeros) {
    const std::uint64_t chunk = std::min<std::uint64_t>(sizeof zeros, length - offset);
    if (int wrc = pwrite_all(fd, std::span(zeros, static_cast<std::size_t>(chunk)), offset); wrc != 0) return wrc;
  }
  return 0;
}

int make_private_dirs(const std::filesystem::path& dir, std::filesystem::path* failed) {
  // Walk up to the first existing ancestor, then create downwards, so that
  // every directory made here is owner-only.
  std::vector<std::filesystem::path> missing;
  // For /a/b/c with only /a present, the list becomes /a/b/c, /a/b, and is then worked through
  // backwards. A relative path ends the walk when its parent becomes empty.
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        if (failed) *failed = p;
        return ENOTDIR;
      }
      break;
    }
    if (errno != ENOENT) {
      if (failed) *failed = p;
      return errno;
    }
    missing.push_back(p);
    // The root is its own parent, so without this the walk would not end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the directory since the walk. It
    // also comes up for "a/b/", which puts both "a/b" and "a/b/" on the list.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      if (failed) *failed = *it;
      return errno;
    }
  }
  return 0;
}

SysResult<TempFile> TempFile::create(const std::filesystem::path& dir, const std::string& stem) {
  // Created through the directory's own descriptor, so that the default ACL
  // read afterwards is that of the directory the file went into.
  auto parent = open_file(dir, O_PATH | O_DIRECTORY);
  if (!parent) return std::unexpected(parent.error());
  const int dirfd = parent->fd();
  auto create_at = [dirfd](const char* name, int flags) {
    int fd;
    do {
      fd = ::openat(dirfd, name, flags | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  auto made = [&]() -> SysResult<TempFile> {
    int fd = create_at(".", O_TMPFILE);
    if (fd >= 0) return TempFile(File(fd), {});
    // These errors mean that O_TMPFILE is not supported here, so a hidden name is tried instead;
    // others are returned as they are.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(errno);
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The stem only tells whose file it is: cut short, so that the longest
      // target name still leaves room for the rest.
      const std::string name = "." + stem.substr(0, 128) + ".tmp-" + std::to_string(::getpid()) + "-" +
                               std::to_string(rd());
      fd = create_at(name.c_str(), O_CREAT | O_EXCL);
      // The path is kept for link_to and the destructor. If `dir` is relative, so is this path,
      // and the working directory must not change while the TempFile lives.
      if (fd >= 0) return TempFile(File(fd), dir / name);
      if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
  }();
  if (!made) return made;
  // A hidden name goes again with `made` on failure.
  if (int rc = grant_inherited_file_acl(dirfd, made->file().fd()); rc != 0) return std::unexpected(rc);
  return made;
}

TempFile::TempFile(TempFile&& other) noexcept : file_(std::move(other.file_)), named_(std::move(other.named_)) {
  // A moved-from path may still hold its text; left there, the source's destructor would remove
  // the name that the new owner relies on.
  other.named_.clear();
}

TempFile::~TempFile() {
  // After a successful link_to the file has two names, and removing the hidden one leaves the
  // target in place. An unnamed file that was not linked vanishes when its descriptor closes.
  if (!named_.empty()) ::unlink(named_.c_str());
}

int TempFile::link_to(const std::filesystem::path& path) const {
  if (named_.empty()) {
    const ProcFdName name(file_.fd());
    // The /proc name is a symbolic link; AT_SYMLINK_FOLLOW makes linkat give the new name to the
    // open file behind it and not to the link.
    if (::linkat(AT_FDCWD, name.text, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
    return 0;
  }
  if (::link(named_.c_str(), path.c_str()) != 0) return errno;
  return 0;
}

Mapping::Mapping(Mapping&& other) noexcept : data_(other.data_), size_(other.size_), slot_(other.slot_) {
  // The source goes back to the state of a default Mapping, so that just one object unmaps the
  // memory and gives up the slot.
  other.data_ = nullptr;
  other.size_ = 0;
  other.slot_ = -1;
}

namespace {
// The guard goes first, so that no fault on a later mapping at the same
// address is taken for this one.
void unmap(std::uint8_t* data, std::size_t size, int slot) {
  unregister_mapping(slot);
  if (data) ::munmap(data, size);
}
}  // namespace

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  // Without this check a self-move would unmap the live memory and leave the object empty.
  if (this != &other) {
    unmap(data_, size_, slot_);
    data_ = other.data_;
    size_ = other.size_;
    slot_ = other.slot_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.slot_ = -1;
  }
  return *this;
}

Mapping::~Mapping() { unmap(data_, size_, slot_); }

bool Mapping::faulted() const { return mapping_faulted(slot_); }

int Mapping::flush(int fd, std::uint64_t offset, std::uint64_t length) const {
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // A range wholly past the mapping succeeds with nothing written; one that runs over the end is
  // cut to the mapping below.
  if (length == 0 || offset >= size_) return 0;
  std::uint64_t end = offset + length;
  if (end > size_) end = size_;
  // msync needs a page-aligned start. With pages of 4096 bytes, offset 5000 and length 100 sync
  // the bytes from 4096 to 5100.
  std::uint64_t start = offset - offset % page;
  if (::msync(data_ + start, end - start, MS_SYNC) != 0) return errno;
  if (::fdatasync(fd) != 0) return errno;
  return 0;
}

SysResult<Mapping> map_shared(int fd, std::size_t length) {
  if (length == 0) return std::unexpected(EINVAL);
  // `fd` must be open for both reading and writing. The mapping stays valid after `fd` is closed,
  // though flush needs a descriptor of the file again.
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return std::unexpected(errno);
  Mapping m;
  m.data_ = static_cast<std::uint8_t*>(p);
  m.size_ = length;
  // The slot is what faulted() asks about and what unmap gives up, so it has to stay with this
  // address and length.
  m.slot_ = register_mapping(p, length);
  return m;
}

}  // namespace tarnwick::platform
