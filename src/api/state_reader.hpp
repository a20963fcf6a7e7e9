// Reading the small JSON state files of the server and the service (access
// keys, identity, local address, OAuth state, browser sessions,
// registrations of running servers): each is read whole under the private
// state policy of its path and parsed strictly, and every failure is one
// Error with a fixed message. The server and the clients of a local server
// read through here alike.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/private_files.hpp"

namespace tarnwick::api {

// Whether the top-level object of a document may name a member twice (the
// later one then stands); inner objects never may.
enum class TopLevelRepeats : bool { Refused, LaterWins };

// `kind` `message` about `path`, caused by a failure of the private file
// layer.
core::Error state_error(core::ErrorKind kind, std::string_view message, const std::filesystem::path& path,
                        const platform::PrivateError& cause);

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

// An existing private state directory, not created; its pins.
core::Result<platform::PinnedDirs> check_server_state_dir(const std::filesystem::path& dir);
// An existing state file or directory that is about to be read: not a
// symbolic link, and private.
core::Status check_server_state_path(const std::filesystem::path& path);

}  // namespace tarnwick::api
