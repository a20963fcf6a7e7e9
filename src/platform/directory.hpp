// Reading the entries of a directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::platform {

// One entry of a directory: its name, and whether it is a regular file (a
// symbolic link to one counts; a dangling link does not).
struct DirEntry {
  std::string name;
  bool regular = false;
};

// Why a listing failed: the directory could not be opened, or an entry could
// not be read; `code` is the errno value.
struct DirError {
  enum class Step : unsigned char { Open, Read };
  Step step = Step::Open;
  int code = 0;
};

// The entries of `dir` in the order the directory gives them, without "."
// and "..". No descriptor stays open, whatever the outcome.
std::expected<std::vector<DirEntry>, DirError> list_directory(const std::filesystem::path& dir);
// The same for the directory open at `fd` (an O_PATH descriptor will do),
// which stays open.
std::expected<std::vector<DirEntry>, DirError> list_directory_at(int fd);

}  // namespace tarnwick::platform
