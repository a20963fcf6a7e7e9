/*
 * Lists a directory, given by path or by open descriptor, as names with a regular-file flag. Both
 * entry points only differ in how they obtain the stream; they hand its ownership to one shared
 * reading loop, which closes it on every return. A read error discards the entries gathered so
 * far.
 */
#include "platform/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace tarnwick::platform {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The entry type when the directory says it; a link, or a file system that
// does not say, costs one stat that follows links.
bool is_regular(DIR* dir, const dirent& entry) {
  if (entry.d_type == DT_REG) return true;
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(::dirfd(dir), entry.d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

std::expected<std::vector<DirEntry>, DirError> read_entries(std::unique_ptr<DIR, DirCloser> handle) {
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart. It is
    // cleared each round because the stat of a dangling link may have left ENOENT behind.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(DirError{DirError::Step::Read, errno});
      return out;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    out.push_back(DirEntry{entry->d_name, is_regular(handle.get(), *entry)});
  }
}

}  // namespace

std::expected<std::vector<DirEntry>, DirError> list_directory(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) return std::unexpected(DirError{DirError::Step::Open, errno});
  return read_entries(std::move(handle));
}

std::expected<std::vector<DirEntry>, DirError> list_directory_at(int fd) {
  // Opening "." gives a separate descriptor, so the stream neither closes the caller's `fd` nor
  // moves its read position.
  int opened = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return std::unexpected(DirError{DirError::Step::Open, errno});
  std::unique_ptr<DIR, DirCloser> handle(::fdopendir(opened));
  if (!handle) {
    // Saved before close, which may overwrite errno; after a failed fdopendir the descriptor is
    // still ours to close.
    const int code = errno;
    ::close(opened);
    return std::unexpected(DirError{DirError::Step::Open, code});
  }
  return read_entries(std::move(handle));
}

}  // namespace tarnwick::platform
