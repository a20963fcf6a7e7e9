/*
 * Adds advice to errors about missing pools and unreadable messages, worded for the reference as
 * typed. Each function takes an error by value and returns it, changed only when its kind fits and
 * no hint is present, so an earlier, more specific hint survives and calls can be chained. The
 * undecodable case may also add a sequence number.
 */
#include "cli/pool_hints.hpp"

#include "cli/pool_ref.hpp"
#include "cli/shell_command.hpp"
#include "core/rfc3339.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;

Error hint_pool_not_found(Error error, std::string_view text) {
  if (error.kind() != ErrorKind::NotFound || error.hint()) return error;
  if (is_path_ref(text)) {
    error.set_hint("Pool path not found. Check the path or pass --dir for a different pool directory.");
  } else {
    error.set_hint("Create it first: tarnwick pool create " + std::string(text) +
                   " (or pass --dir for a different pool directory).");
  }
  return error;
}

Error hint_missing_pool(Error error, std::string_view command, std::string_view text,
                        std::optional<std::string> retry_command) {
  if (error.kind() != ErrorKind::NotFound || error.hint()) return error;
  // The URL test comes first, so a remote reference never gets advice about --dir or --create,
  // which concern local pools.
  if (text.find("://") != std::string_view::npos) {
    error.set_hint("Remote pool not found. Create it with server-side tooling first.");
  } else if (is_path_ref(text)) {
    error.set_hint("Pool path not found. Check the path or pass --dir for a different pool directory.");
  } else if (!retry_command) {
    error.set_hint("Pool is missing. Re-run with --create (local refs only), e.g. tarnwick " + std::string(command) +
                   " " + std::string(text) + " --create.");
  } else {
    error.set_hint("Pool is missing. Retry with exact command: " + *retry_command);
  }
  return error;
}

Error hint_fetch_not_found(Error error, std::string_view text) {
  // Without a sequence number the error does not name a message, so advice on finding available
  // messages would not fit.
  if (error.kind() != ErrorKind::NotFound || error.hint() || !error.seq()) return error;
  error.set_hint("Check available messages: tarnwick pool info " + std::string(text) + " (or tarnwick follow " +
                 std::string(text) + " --tail 10).");
  return error;
}

Error hint_undecodable_message(Error error, std::string_view text, std::uint64_t seq,
                               std::optional<std::uint64_t> time) {
  if (error.kind() != ErrorKind::Corrupt) return error;
  // A number the error already carries wins over the argument. It is set before the hint test, so
  // even an error with its own hint leaves with one, and the text below can read it.
  if (!error.seq()) error = std::move(error).with_seq(seq);
  if (error.hint()) return error;
  const std::string pool(text);
  std::string hint = "Message " + std::to_string(*error.seq()) + " cannot be decoded.";
  // Messages are chosen by time before they are decoded, so a start just
  // after this one's time reads past it.
  std::optional<std::string> after;
  // The maximum is excluded because adding one would wrap to 0 and point --since at the start of
  // time. Without a usable time the hint offers only fetching by seq.
  if (time && *time != UINT64_MAX) after = core::format_rfc3339(*time + 1);
  if (after) {
    hint += " Read the messages after it with `" + join_command_line({"tarnwick", "follow", pool, "--since", *after}) +
            "`, or fetch them by seq;";
  } else {
    hint += " The other messages can still be fetched by seq;";
  }
  hint += " `" + join_command_line({"tarnwick", "doctor", pool}) + "` names every message that cannot be decoded.";
  error.set_hint(hint);
  return error;
}

Error hint_undecodable_remote_message(Error error, std::string_view url) {
  // An error without a number passes unchanged, since the hint has to name the message. SEQ in the
  // command is literal text for the user to replace.
  if (error.kind() != ErrorKind::Corrupt || !error.seq() || error.hint()) return error;
  error.set_hint("Message " + std::to_string(*error.seq()) + " cannot be decoded. The other messages can still be "
                 "fetched by seq, as with `" +
                 join_command_line({"tarnwick", "fetch", std::string(url), "SEQ"}) +
                 "`; `tarnwick doctor` on the server's pool directory names every message that cannot be decoded.");
  return error;
}

}  // namespace tarnwick::cli
