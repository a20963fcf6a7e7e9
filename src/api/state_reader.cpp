/*
 * Loads JSON state files in steps: bytes are read under the path's private policy, checked for a
 * byte order mark, then parsed by a handler that builds the document and refuses repeated members.
 * Read failures become `Io` errors and malformed content becomes `Corrupt`, so callers can tell
 * the two apart. The two check functions at the end test a directory or path without reading its
 * content.
 */
#include "api/state_reader.hpp"

#include <vector>

#include "api/state_policy.hpp"
#include "platform/file.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::Status;
using core::fail;

using platform::PinnedDirs;
using platform::PrivateError;

namespace {

// Builds the document while it is parsed, so that a member named twice in
// one object is seen (the library's own builder keeps the last one).
class StrictDocument final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit StrictDocument(TopLevelRepeats top) : top_(top) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  bool key(string_t& name) override {
    // `open_` holds only the root container while top-level members are read, so size 1 marks the
    // top level. Anything nested deeper is refused on a repeat even under `LaterWins`.
    const bool repeat_allowed = open_.size() == 1 && top_ == TopLevelRepeats::LaterWins;
    // The parser reports keys only inside an object, so `open_` is not empty here and its last
    // entry is that object.
    if (!repeat_allowed && open_.back()->contains(name)) {
      error_ = "duplicate member \"" + name + "\"";
      return false;
    }
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool end_array() override { return close(); }
  // Returning false stops the parse; the text is kept because the parse call itself reports only
  // success or failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  nlohmann::json root;
  std::string error_;

 private:
  // Places a value where the parse currently stands and returns its address there, which `open`
  // needs to descend into a new container. For {"a":[1]} the object becomes `root`, the array goes
  // to root["a"], and 1 is appended to that array.
  nlohmann::json* put(nlohmann::json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    nlohmann::json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // Assignment replaces an earlier value, which is how the later member wins where repeats are
    // allowed. `key_` may be overwritten by inner keys afterwards, because the slot has already
    // been taken.
    return &(parent[key_] = std::move(value));
  }
  bool open(nlohmann::json empty) {
    // A container stays where it is while it is open: its parent grows only
    // after it is closed.
    open_.push_back(put(std::move(empty)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  TopLevelRepeats top_;
  // The chain of open containers, outermost first. The pointers lead into `root`, so `root` must
  // not be moved or reassigned until parsing has ended.
  std::vector<nlohmann::json*> open_;
  std::string key_;
};

}  // namespace

Error state_error(ErrorKind kind, std::string_view message, const std::filesystem::path& path,
                  const PrivateError& cause) {
  return Error(kind).with_message(message).with_path(path).with_io_source(io_cause(cause));
}

Result<std::string> read_state_bytes(const std::filesystem::path& path) {
  auto bytes = read_private_state_file(path);
  if (!bytes) return fail(state_error(ErrorKind::Io, "failed to read server state", path, bytes.error()));
  return std::move(*bytes);
}

Result<nlohmann::json> read_state_document(const std::filesystem::path& path, TopLevelRepeats top) {
  auto bytes = read_state_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The library skips a byte order mark; a JSON document has none.
  if (bytes->starts_with("\xEF\xBB\xBF")) return fail(invalid_state_error(path, "byte order mark before the document"));
  StrictDocument document(top);
  bool parsed = false;
  try {
    // The last argument makes the parser refuse anything but whitespace after the document.
    parsed = nlohmann::json::sax_parse(*bytes, &document, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return fail(invalid_state_error(path, ex.what()));
  }
  // A handler can stop the parse without setting a text, as `binary` does, hence the fallback.
  if (!parsed) return fail(invalid_state_error(path, document.error_.empty() ? "invalid JSON" : document.error_));
  return std::move(document.root);
}

Error invalid_state_error(const std::filesystem::path& path, std::string_view why) {
  return Error(ErrorKind::Corrupt).with_message("invalid server state").with_path(path).with_json_source(why);
}

Result<PinnedDirs> check_server_state_dir(const std::filesystem::path& dir) {
  auto pins = verify_private_state_dir(dir);
  if (!pins) {
    return fail(state_error(ErrorKind::Permission, "server state must use a private directory", dir,
                            pins.error()));
  }
  return std::move(*pins);
}

Status check_server_state_path(const std::filesystem::path& path) {
  auto link = platform::is_symbolic_link(path);
  if (!link) {
    // The link test gives a bare system code, so it is wrapped in a `PrivateError` with no text to
    // share the same error builder.
    return fail(state_error(ErrorKind::Io, "failed to inspect server state permissions", path,
                            PrivateError{link.error(), {}}));
  }
  // Tested before the privacy check so that a link gets its own message, not the general one about
  // ownership.
  if (*link) return fail(Error(ErrorKind::Permission).with_message("server state must not be a symbolic link").with_path(path));
  if (auto ok = inspect_private_state_path(path); !ok) {
    return fail(state_error(ErrorKind::Permission, "server state must be private to its owner", path, ok.error())
                    .with_hint("Review the state ownership and permissions before retrying; Tarnwick does not "
                               "change unsafe existing state."));
  }
  return {};
}

}  // namespace tarnwick::api
