/*
 * Replaces state files as a whole and creates or checks the private files and directories they
 * need. A record is encoded in memory by write_state_file, handed as bytes to commit_state_file
 * and ends in commit, which the testing hook shares, so tests run the same steps as real writes.
 * Failures of private_state are turned into Error values that carry the path concerned. No state
 * is kept between calls.
 */
#include "server_state/server_state.hpp"
#include "core/json_dump.hpp"

#include <cerrno>

#include "api/state_reader.hpp"
#include "core/digest.hpp"
#include "platform/file.hpp"
#include "platform/random.hpp"

namespace tarnwick::server_state {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::Status;
using core::fail;
using core::hex_lower;

using api::check_server_state_path;
using api::state_error;
using private_state::PrivateError;

namespace {

// The target is not touched before the final move, so a failure in an earlier step leaves its old
// contents in place. `before_move` may be null.
Status commit(const std::filesystem::path& path, std::string_view bytes,
              void (*before_move)(const std::filesystem::path& temporary)) {
  std::array<std::uint8_t, 8> random{};
  if (int rc = platform::fill_random(random); rc != 0) {
    return fail(state_error(ErrorKind::Io, "failed to create server state", path, PrivateError{rc, {}}));
  }
  // A fresh random name for each commit keeps two writers of one target out of each other's
  // temporary file; the later move decides the contents.
  const auto temporary = temporary_state_path(path, random);
  auto handle = create_server_state_file(temporary);
  if (!handle) return std::unexpected(std::move(handle.error()));
  int rc = platform::write_all(handle->fd(), bytes);
  // The data must be on disk before the rename; otherwise a crash could leave the target's name on
  // a file with missing contents.
  if (rc == 0) rc = platform::sync_file(handle->fd());
  // Closed before the result is looked at, so the handle is released on success and failure alike
  // and is no longer open when the file is removed or moved.
  handle->close();
  if (rc != 0) {
    platform::remove_file(temporary);
    return fail(state_error(ErrorKind::Io, "failed to persist server state", temporary, PrivateError{rc, {}}));
  }
  // If the process ends in this call, the cleanup below never runs: the temporary file stays
  // behind and the target keeps its old contents.
  if (before_move != nullptr) before_move(temporary);
  if (auto moved = private_state::replace_private_state_file(temporary, path); !moved) {
    platform::remove_file(temporary);
    return fail(state_error(ErrorKind::Io, "failed to commit server state", path, moved.error()));
  }
  return {};
}

}  // namespace

Status write_state_file(const std::filesystem::path& path, const nlohmann::ordered_json& record) {
  std::string bytes;
  // Encoding is finished before any file is created, so a record that cannot be encoded leaves the
  // disk as it was.
  try {
    bytes = core::dump_json(record);
  } catch (const nlohmann::json::exception& ex) {
    return fail(Error(ErrorKind::Internal).with_message("failed to encode server state").with_json_source(ex.what()));
  }
  return commit_state_file(path, bytes);
}

Status commit_state_file(const std::filesystem::path& path, std::string_view bytes) {
  return commit(path, bytes, nullptr);
}

std::filesystem::path temporary_state_path(const std::filesystem::path& target,
                                           const std::array<std::uint8_t, 8>& random) {
  auto temporary = target;
  // replace_extension adds the dot itself, and the directory part is kept, so the rename stays
  // within one directory.
  temporary.replace_extension("tmp-" + hex_lower(random));
  return temporary;
}

Result<PrivateHandle> create_server_state_file(const std::filesystem::path& path) {
  auto handle = private_state::create_private_state_file(path);
  if (!handle) return fail(state_error(ErrorKind::Io, "failed to create server state", path, handle.error()));
  return std::move(*handle);
}

Result<PinnedDirs> create_server_state_dir(const std::filesystem::path& dir) {
  auto pins = private_state::create_private_state_dir(dir);
  if (!pins) {
    return fail(state_error(ErrorKind::Permission, "failed to create private server state", dir, pins.error())
                    .with_hint("Use a filesystem that supports private access. Review existing state ownership and "
                               "permissions before retrying."));
  }
  return std::move(*pins);
}

Result<bool> check_stored_state_path(const std::filesystem::path& path) {
  // Only ENOENT returns false. Another lookup error, such as EACCES, or a name that is a symbolic
  // link goes on to the check below.
  if (auto link = platform::is_symbolic_link(path); !link && link.error() == ENOENT) return false;
  if (auto checked = check_server_state_path(path); !checked) return fail(std::move(checked.error()));
  return true;
}

namespace testing_hooks {
Status commit_state_file(const std::filesystem::path& path, std::string_view bytes,
                         void (*before_move)(const std::filesystem::path& temporary)) {
  return commit(path, bytes, before_move);
}
}  // namespace testing_hooks

}  // namespace tarnwick::server_state
