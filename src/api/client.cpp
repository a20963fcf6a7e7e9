#include "api/client.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace tarnwick {
namespace {

// The text after the last ".", where a name whose only "." leads has none.
bool has_pool_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "tarnwick";
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<std::vector<std::filesystem::path>> list_pool_file_paths(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) {
    const int code = errno;
    // Only a missing directory is empty; a file in its place is an error.
    if (code == ENOENT) return out;
    const ErrorKind kind = io_category(code) == IoCategory::PermissionDenied ? ErrorKind::Permission : ErrorKind::Io;
    return fail(Error(kind).with_message("failed to read pool directory").with_path(dir).with_io_source(code));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return fail(Error(ErrorKind::Io)
                        .with_message("failed to read pool directory entry")
                        .with_path(dir)
                        .with_io_source(errno));
      }
      break;
    }
    if (!has_pool_extension(entry->d_name)) continue;
    std::filesystem::path path = dir / entry->d_name;
    // Only regular files (a link to one counts); a directory or socket with
    // the pool extension is not a pool and would only fail to open.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(std::move(path));
  }
  return out;
}

}  // namespace tarnwick
