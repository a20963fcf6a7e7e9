// The small JSON state files of the server and the service: access keys,
// identity, local address, OAuth state, browser sessions, registrations of
// running servers and results of elevated service operations.
//
// Each is read whole and parsed strictly, and written as compact JSON to a
// private temporary file beside it that one rename moves over the old
// contents, so readers see the old file or the new one, never a mix. Every
// step goes through the private-state operations of private_state, and
// every failure is one Error with a fixed message.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "private_state/private_state.hpp"

namespace tarnwick::server_state {

using private_state::PinnedDirs;
using private_state::PrivateHandle;

// Whether the top-level object of a document may name a member twice (the
// later one then stands); inner objects never may.
enum class TopLevelRepeats : bool { Refused, LaterWins };

// The whole file as one JSON document: only whitespace may follow it, and no
// object may name a member twice (but see `top`). `Io` "failed to read
// server state" when it cannot be read (a missing file too), `Corrupt`
// "invalid server state" when it does not parse.
core::Result<nlohmann::json> read_state_document(const std::filesystem::path& path,
                                           TopLevelRepeats top = TopLevelRepeats::Refused);

// The whole file's bytes; `Io` "failed to read server state" when it cannot
// be read (a missing file too).
core::Result<std::string> read_state_bytes(const std::filesystem::path& path);

// `Corrupt` "invalid server state" for a file whose document `why` refuses.
core::Error invalid_state_error(const std::filesystem::path& path, std::string_view why);

// A state file decoded into its record by `decode`, which takes the
// document and gives the record or the reason it does not fit.
template <class T, class Decode>
core::Result<T> read_state_file(const std::filesystem::path& path, Decode decode) {
  auto document = read_state_document(path);
  if (!document) return std::unexpected(std::move(document.error()));
  std::expected<T, std::string> record = decode(static_cast<const nlohmann::json&>(*document));
  if (!record) return std::unexpected(invalid_state_error(path, record.error()));
  return std::move(*record);
}

// A state file whose bytes `read` maps to its record itself, giving the
// record or the reason the bytes do not map.
template <class T, class Read>
core::Result<T> read_state_record(const std::filesystem::path& path, Read read) {
  auto bytes = read_state_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::expected<T, std::string> record = read(std::string_view(*bytes));
  if (!record) return std::unexpected(invalid_state_error(path, record.error()));
  return std::move(*record);
}

// The record as compact JSON, members in the record's own order, committed
// over `path`. `Internal` "failed to encode server state" for a record that
// cannot be encoded (a text that is not UTF-8).
core::Status write_state_file(const std::filesystem::path& path, const nlohmann::ordered_json& record);

// Replaces the contents of `path` with `bytes` through a temporary file in
// its directory.
core::Status commit_state_file(const std::filesystem::path& path, std::string_view bytes);

// The temporary file of a commit to `target`: its extension replaced by
// "tmp-" and the 16 hexadecimal digits of `random` ("keys.json" gives
// "keys.tmp-…", "lock" gives "lock.tmp-…").
std::filesystem::path temporary_state_path(const std::filesystem::path& target,
                                           const std::array<std::uint8_t, 8>& random);

// A new private state file, open for writing.
core::Result<PrivateHandle> create_server_state_file(const std::filesystem::path& path);
// A private state directory, created with any missing parents, or verified
// when it exists; its pins.
core::Result<PinnedDirs> create_server_state_dir(const std::filesystem::path& dir);
// An existing private state directory, not created; its pins.
core::Result<PinnedDirs> check_server_state_dir(const std::filesystem::path& dir);
// An existing state file or directory that is about to be read: not a
// symbolic link, and private.
core::Status check_server_state_path(const std::filesystem::path& path);
// For a state file that may be absent: false when there is no such name,
// true once check_server_state_path has passed on it. Any other failure to
// look at the name is an error, never taken for absence, so a file that
// merely cannot be inspected is not started afresh over.
core::Result<bool> check_stored_state_path(const std::filesystem::path& path);

namespace testing_hooks {
// commit_state_file with `before_move` run once the temporary file is
// written and flushed, just before the move (tests stop the process there).
core::Status commit_state_file(const std::filesystem::path& path, std::string_view bytes,
                         void (*before_move)(const std::filesystem::path& temporary));
}  // namespace testing_hooks

}  // namespace tarnwick::server_state
