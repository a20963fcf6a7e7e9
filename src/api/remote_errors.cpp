/*
 * Turns a server's error replies into core errors. A reply body is read up to a limit and tried as
 * an error object first; without one, the HTTP status alone picks the kind. Errors built from an
 * error object get a hint worked out here when the server sent none and the message is one of the
 * known texts. These message texts are matched exactly, so a change to their wording on either
 * side stops the recognition.
 */
#include "api/remote_errors.hpp"

#include <charconv>
#include <filesystem>
#include <string>

#include "api/remote_client.hpp"
#include "core/plan.hpp"
#include "core/utf8.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::error_kind_from_name;
using core::lossy_utf8;

namespace {
// The server's messages for a storage request refused for want of a permit,
// and the hints that name that cause (a Busy error's default hint blames a
// pool lock, which no one holds here).
constexpr std::string_view kStorageSaturated = "server storage executor is saturated";
constexpr std::string_view kStorageShareTaken = "server storage is busy with this connection's other requests";
constexpr std::string_view kStorageSaturatedHint =
    "The server's storage is busy with other requests; no writer holds the pool's lock. Retry with backoff.";
constexpr std::string_view kStorageShareTakenHint =
    "The server's storage is busy with this connection's other requests; no writer holds the pool's lock. Retry "
    "once some of them complete.";
}  // namespace

// The kind alone is not enough, as Busy also stands for a held pool lock; only the two storage
// messages tell the cases apart.
bool is_server_storage_busy(const Error& error) {
  return error.kind() == ErrorKind::Busy &&
         (error.message() == kStorageSaturated || error.message() == kStorageShareTaken);
}

Error error_from_remote(RemoteError remote) {
  // A kind name that is not known here becomes Internal, so an unfamiliar reply still yields an
  // error.
  Error error(error_kind_from_name(remote.kind).value_or(ErrorKind::Internal));
  if (remote.message) error.set_message(*remote.message);
  if (remote.hint) error.set_hint(*remote.hint);
  if (remote.path) error.set_path(std::filesystem::path(*remote.path));
  if (remote.seq) error = std::move(error).with_seq(*remote.seq);
  if (remote.offset) error = std::move(error).with_offset(*remote.offset);
  // An HTTP error carries no hint; a refusal for size states the limit, and
  // the hint that goes with it is the one a local refusal gives.
  constexpr std::string_view kTooLarge = "payload exceeds ring capacity (";
  constexpr std::string_view kAtMost = " bytes stored, at most ";
  const std::string_view message = remote.message ? std::string_view(*remote.message) : std::string_view();
  if (!error.hint() && error.kind() == ErrorKind::Usage && message.starts_with(kTooLarge) && message.ends_with(")")) {
    if (const std::size_t at = message.find(kAtMost); at != std::string_view::npos) {
      // Cuts out the number between the marker and the closing parenthesis. For "payload exceeds
      // ring capacity (5000 bytes stored, at most 4096)" the marker starts at 35 and is 23 long,
      // the message is 63 long, and 63 - 1 - 35 - 23 leaves the 4 characters "4096".
      const std::string_view digits = message.substr(at + kAtMost.size(), message.size() - 1 - at - kAtMost.size());
      std::uint64_t max = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), max);
      // The whole text must be a number that fits 64 bits; with an empty, overflowing or partly
      // numeric text the error simply stays without this hint.
      if (ec == std::errc() && end == digits.data() + digits.size()) error.set_hint(core::message_size_hint(max));
    }
  }
  if (!error.hint() && is_server_storage_busy(error)) {
    // The check above admits just two messages, so whatever is not the first must be the second.
    error.set_hint(message == kStorageSaturated ? kStorageSaturatedHint : kStorageShareTakenHint);
  }
  return error;
}

namespace {
constexpr std::string_view kServerStopping = "server is shutting down";
}  // namespace

// Shares its text with is_server_stopping(), so an error made here is recognised there.
Error server_stopping_error() { return Error(ErrorKind::Io).with_message(std::string(kServerStopping)); }

bool is_server_stopping(const Error& error) {
  return error.kind() == ErrorKind::Io && error.message() == kServerStopping;
}

// Statuses outside the listed ones, such as 429 or an unexpected 302, come out as Io, while 502
// falls in the range for Internal.
ErrorKind error_kind_for_status(std::uint16_t status) {
  if (status == 400 || status == 413) return ErrorKind::Usage;
  if (status == 401 || status == 403) return ErrorKind::Permission;
  if (status == 404) return ErrorKind::NotFound;
  if (status == 409) return ErrorKind::AlreadyExists;
  if (status == 423) return ErrorKind::Busy;
  if (status >= 500 && status <= 599) return ErrorKind::Internal;
  return ErrorKind::Io;
}

Error error_from_status_and_body(std::uint16_t status, std::string_view body) {
  // The error object wins over the status: a kind named in the body is used even if the status
  // suggests another.
  if (auto envelope = error_envelope_from_json(body)) return error_from_remote(std::move(envelope->error));
  return Error(error_kind_for_status(status)).with_message("remote error status " + std::to_string(status));
}

Error error_from_response(std::uint16_t status, HttpReply& reply) {
  auto body = reply.read_all(kMaxJsonReplyBytes);
  // A body that cannot be read is passed on as empty text, so the caller gets an error for the
  // reply and not for the failed read.
  return error_from_status_and_body(status, body ? lossy_utf8(*body) : std::string());
}

}  // namespace tarnwick::api
