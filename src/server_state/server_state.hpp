// The small JSON state files of the server and the service: access keys,
// identity, local address, OAuth state, browser sessions, registrations of
// running servers and results of elevated service operations.
//
// Each is written as compact JSON to a private temporary file beside it
// that one rename moves over the old contents, so readers see the old file
// or the new one, never a mix. Every step goes through the private-state
// operations of private_state, and every failure is one Error with a fixed
// message. They are read through api/state_reader.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "private_state/private_state.hpp"

namespace tarnwick::server_state {

using private_state::PinnedDirs;
using private_state::PrivateHandle;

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
// For a state file that may be absent: false when there is no such name,
// true once api::check_server_state_path has passed on it. Any other
// failure to look at the name is an error, never taken for absence, so a
// file that merely cannot be inspected is not started afresh over.
core::Result<bool> check_stored_state_path(const std::filesystem::path& path);

namespace testing_hooks {
// commit_state_file with `before_move` run once the temporary file is
// written and flushed, just before the move (tests stop the process there).
core::Status commit_state_file(const std::filesystem::path& path, std::string_view bytes,
                         void (*before_move)(const std::filesystem::path& temporary));
}  // namespace testing_hooks

}  // namespace tarnwick::server_state
