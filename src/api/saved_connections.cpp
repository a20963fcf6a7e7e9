/*
 * Keeps one access key per server destination in a JSON file, each entry encrypted or otherwise
 * protected for the current user and stored as hex. An operation resolves the paths, takes the
 * lock through lock_saved_connections, and only then reads the file; changes are made to the copy
 * in memory and written back whole while the same lock is held. Saving runs encode, protect and
 * hex in that order, and loading undoes them in reverse. Reads and removals first ask whether the
 * directory exists, because taking the lock would create it.
 */
#include "api/saved_connections.hpp"
#include "core/json_dump.hpp"

#include <limits>
#include <utility>

#include "api/json_record.hpp"
#include "core/digest.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/user_protect.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::HexCase;
using core::IoCategory;
using core::IoCause;
using core::Result;
using core::Status;
using core::decode_hex;
using core::fail;
using core::hex_lower;
using core::io_category;

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kEntryFormat = 1;
// 1 + 2 + 32 + 32 bytes, the size of an entry whose destination is empty; a 20-byte destination
// makes 87.
constexpr std::size_t kEntryOverhead = 67;  // format, length, fingerprint, secret
constexpr std::uint32_t kFileVersion = 1;

// An operating-system failure: Permission when access was denied (the
// private-file layer refuses that way), else Io; the failure as its cause.
Error os_error(std::string_view message, int code, std::string text = {}) {
  const ErrorKind kind = io_category(code) == IoCategory::PermissionDenied ? ErrorKind::Permission : ErrorKind::Io;
  return Error(kind).with_message(message).with_io_source(std::make_shared<IoCause>(code, std::move(text)));
}
Error os_error(std::string_view message, const platform::PrivateError& e) { return os_error(message, e.code, e.text); }

Error corrupt_saved(std::string_view message) { return Error(ErrorKind::Corrupt).with_message(message); }
Error permission(std::string_view message) { return Error(ErrorKind::Permission).with_message(message); }

// Keeps "not there" (false) apart from "could not look" (an error), so that a failed inspection is
// not taken for an empty store.
Result<bool> saved_connection_dir_exists(const SavedConnectionPaths& paths) {
  auto kind = platform::path_entry(paths.dir);
  if (!kind) return fail(os_error("failed to inspect saved connection directory", kind.error()));
  return kind->has_value();
}

// The returned pins must be kept for as long as the directory is in use; HeldLock takes them over.
Result<platform::PinnedDirs> ensure_saved_connection_dir(const SavedConnectionPaths& paths) {
  auto pins = platform::create_private_dir_all(paths.dir, std::nullopt);
  if (!pins) return fail(os_error("failed to create private saved connection directory", pins.error()).with_path(paths.dir));
  auto kind = platform::path_entry(paths.dir);
  if (!kind) return fail(os_error("failed to inspect saved connection directory", kind.error()));
  // Checked after creation, since what stands at the path may have been there before: a link or
  // anything but a directory is refused.
  if (!*kind || !(*kind)->directory || (*kind)->link) {
    return fail(permission("saved connection path must be a real directory"));
  }
  return std::move(*pins);
}

// The lock file, locked for one operation, released and closed with it;
// the directory stays pinned as long.
class HeldLock {
 public:
  // Starts out unlocked; nothing is guarded until lock() has succeeded.
  HeldLock(platform::PinnedDirs dirs, platform::PrivateHandle handle)
      : dirs_(std::move(dirs)), handle_(std::move(handle)) {}
  // The flag is taken from the source, so that its destructor does not unlock what the new object
  // now holds.
  HeldLock(HeldLock&& other) noexcept
      : dirs_(std::move(other.dirs_)), handle_(std::move(other.handle_)), locked_(std::exchange(other.locked_, false)) {}
  HeldLock& operator=(HeldLock&&) = delete;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    // Runs before the members are destroyed, so the descriptor is still open here.
    if (locked_) platform::unlock(handle_.fd());
  }

  // Waits for a fixed time in either mode. The deadline is an absolute point on the monotonic
  // clock, so setting the wall clock neither shortens nor lengthens the wait.
  Status lock(bool exclusive) {
    platform::LockWait wait;
    wait.deadline_ns = platform::monotonic_now_ns() +
                       static_cast<std::uint64_t>(std::chrono::nanoseconds(kSavedConnectionLockWait).count());
    const int rc = exclusive ? platform::lock_exclusive(handle_.fd(), wait) : platform::lock_shared(handle_.fd(), wait);
    // Only the timeout becomes Busy, which tells a caller that trying again may help; other codes
    // are reported as system failures.
    if (rc == ETIMEDOUT) {
      return fail(Error(ErrorKind::Busy)
                      .with_message("timed out after " + std::to_string(kSavedConnectionLockWait.count()) +
                                    " seconds waiting for another process to release the saved connections lock"));
    }
    if (rc != 0) return fail(os_error("failed to lock saved connections", rc));
    // Set only on success, so a failed attempt is not followed by an unlock.
    locked_ = true;
    return {};
  }

 private:
  // Declared before the handle and so destroyed after it: the lock file is closed while the
  // directory is still pinned.
  platform::PinnedDirs dirs_;
  platform::PrivateHandle handle_;
  bool locked_ = false;
};

// Opens the lock file without locking it. The lock lives in a file of its own because each save
// puts a new file in place of connections.json, and a lock on the replaced one would not hold back
// a process that opens the new one.
Result<HeldLock> open_saved_connection_lock(const SavedConnectionPaths& paths, platform::PinnedDirs dirs) {
  // A failed inspection (no lock file yet, say) is left to the open.
  if (auto kind = platform::path_entry(paths.lock_file); kind && *kind && ((*kind)->directory || (*kind)->link)) {
    return fail(permission("saved connection lock must be a regular file"));
  }
  auto handle = platform::open_private_path(paths.lock_file, platform::PrivateOpen::OpenAlways, std::nullopt);
  if (!handle) return fail(os_error("failed to open saved connection lock", handle.error()));
  return HeldLock(std::move(dirs), std::move(*handle));
}

// The directory prepared and its lock taken: the frame of every operation
// once the directory is known to exist (or is to be made).
Result<HeldLock> lock_saved_connections(const SavedConnectionPaths& paths, bool exclusive) {
  auto dirs = ensure_saved_connection_dir(paths);
  if (!dirs) return fail(std::move(dirs.error()));
  // The pins move on into the lock object, so directory and lock are given up together when the
  // caller's HeldLock goes out of scope.
  auto held = open_saved_connection_lock(paths, std::move(*dirs));
  if (!held) return fail(std::move(held.error()));
  if (auto locked = held->lock(exclusive); !locked) return fail(std::move(locked.error()));
  return held;
}

// The file as it stands, version checked; nothing when there is none.
Result<std::optional<CredentialFile>> read_credential_file(const SavedConnectionPaths& paths) {
  // To be called with the lock held. A missing file is an empty result, while a link, a directory,
  // unreadable content or another version is an error, so that a save does not treat a damaged
  // store as an empty one and overwrite it.
  auto kind = platform::path_entry(paths.data_file);
  if (!kind) return fail(os_error("failed to inspect saved connections", kind.error()));
  if (!*kind) return std::optional<CredentialFile>();
  if ((*kind)->directory || (*kind)->link) return fail(permission("saved connection file must be a regular file"));
  auto text = platform::read_private_file(paths.data_file, std::nullopt);
  if (!text) return fail(os_error("failed to read saved connections", text.error()));
  auto file = parse_credential_file(*text);
  if (!file) return fail(std::move(file.error()));
  // The parser takes any 32-bit version, so the supported one is enforced here.
  if (file->version != kFileVersion) return fail(corrupt_saved("saved connection file has an unsupported version"));
  return std::optional<CredentialFile>(std::move(*file));
}

// Gives names such as connections.4242.00112233aabbccdd.tmp: the process id keeps processes apart,
// and eight random bytes keep attempts within one process apart.
std::string temporary_name() {
  std::array<std::uint8_t, 8> random{};
  if (platform::fill_random(random) != 0) {
    // Unique enough within one process's own attempts: the file is created
    // exclusively, so a clash fails rather than overwrites.
    const auto now = platform::monotonic_now_ns();
    // Byte i takes bits 8i to 8i+7 of the clock, lowest first, so 0x0102 becomes 02 01 followed by
    // zeros.
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(now >> (8 * i));
  }
  return "connections." + std::to_string(platform::current_process_id()) + "." + hex_lower(random) + ".tmp";
}

// Needs the exclusive lock, held since the file was read. The text is encoded before any file is
// made, then written to a new file that takes the place of the old one in a single step, so a
// failure on the way leaves the saved connections as they were.
Status write_credential_file(const SavedConnectionPaths& paths, const CredentialFile& file) {
  auto text = encode_credential_file(file);
  if (!text) return fail(std::move(text.error()));
  // In the same directory as the data file, so the replacement does not have to cross file
  // systems.
  const fs::path temp = paths.dir / temporary_name();
  auto handle = platform::open_private_path(temp, platform::PrivateOpen::CreateNew, std::nullopt);
  if (!handle) return fail(os_error("failed to create saved connection file", handle.error()));
  // Every failure after the creation goes through here, so that no temporary file with protected
  // keys is left behind. The outcome of the removal is ignored in favour of the first error.
  auto discard = [&](Error e) {
    platform::remove_file(temp);
    return fail(std::move(e));
  };
  if (int rc = platform::write_all(handle->fd(), *text); rc != 0) {
    return discard(os_error("failed to write saved connections", rc));
  }
  // Flushed before the replacement; otherwise a crash could leave the final name on a file whose
  // content never reached the disk.
  if (int rc = platform::sync_file(handle->fd()); rc != 0) return discard(os_error("failed to flush saved connections", rc));
  handle->close();
  if (auto moved = platform::replace_private_file(temp, paths.data_file, std::nullopt); !moved) {
    return discard(os_error("failed to save connection", moved.error()));
  }
  return {};
}

enum class Direction { Protect, Unprotect };

// One path for both directions, so the size limit, the error and the refusal of an empty result
// apply alike. The message speaks of protecting even when unprotecting failed; the attached cause
// has the details.
Result<std::vector<std::uint8_t>> protect_saved_connection(std::span<const std::uint8_t> input, Direction direction) {
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(Error(ErrorKind::Usage).with_message("saved connection is too large"));
  }
  auto output = direction == Direction::Protect ? platform::protect_for_current_user(input)
                                                : platform::unprotect_for_current_user(input);
  if (!output) {
    return fail(Error(ErrorKind::Permission)
                    .with_message("could not protect saved connection for this user")
                    .with_io_source(std::make_shared<IoCause>(output.error().code, output.error().text)));
  }
  if (output->empty()) return fail(corrupt_saved("user protection returned an empty protected connection"));
  return std::move(*output);
}

// Upper-case digits are refused, as the store writes lower case only. An empty text passes, so the
// length has to be judged elsewhere.
bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Borrows the bytes: the view must not outlive them.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Only works out paths and creates nothing. The first source that applies wins: the program's own
// variable, then XDG_CONFIG_HOME, then the home directory.
Result<SavedConnectionPaths> saved_connection_paths() {
  fs::path dir;
  if (auto home = platform::env_var("TARNWICK_ACCESS_HOME")) {
    // Set but empty is an error and not a reason to fall back, so a mistaken override does not
    // silently lead to the user's ordinary store.
    if (home->empty()) {
      return fail(Error(ErrorKind::Usage).with_message("TARNWICK_ACCESS_HOME must name a directory"));
    }
    dir = *home;
  } else if (auto config = platform::env_var("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/') {
    dir = fs::path(*config) / "tarnwick";
  } else if (auto user = platform::home_dir(); user && user->is_absolute()) {
    dir = *user / ".config" / "tarnwick";
  } else {
    return fail(Error(ErrorKind::Io).with_message("cannot find the current user's configuration directory"));
  }
  return SavedConnectionPaths{dir, dir / "connections.json", dir / "connections.lock"};
}

// The destination is written into the protected bytes, which ties the key to its server;
// parse_saved_connection checks it. The result holds the secret in the clear, so the caller should
// wipe it, as save_saved_connection does.
std::vector<std::uint8_t> encode_saved_connection(std::string_view destination, const AccessKey& key) {
  const std::size_t n = std::min<std::size_t>(destination.size(), 0xFFFF);
  std::vector<std::uint8_t> out;
  out.reserve(n + kEntryOverhead);
  out.push_back(kEntryFormat);
  // High byte first: a destination of 300 bytes (0x012C) is written as 01 2C.
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), destination.begin(), destination.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), key.fingerprint.bytes.begin(), key.fingerprint.bytes.end());
  out.insert(out.end(), key.secret.begin(), key.secret.end());
  return out;
}

Result<AccessKey> parse_saved_connection(std::string_view destination, std::span<const std::uint8_t> plain) {
  // The size test comes first, which makes reading bytes 0 to 2 valid.
  if (plain.size() < kEntryOverhead || plain[0] != kEntryFormat) return fail(corrupt_saved("saved connection is invalid"));
  const std::size_t n = static_cast<std::size_t>(plain[1]) << 8 | plain[2];
  // The total must match exactly before the destination is cut out, so the cut stays in range.
  // Comparing it with the requested destination refuses an entry that was moved under another
  // server's name in the file.
  if (plain.size() != n + kEntryOverhead || n != destination.size() || as_text(plain.subspan(3, n)) != destination) {
    return fail(corrupt_saved("saved connection destination does not match"));
  }
  AccessKey key;
  // With a 20-byte destination the fingerprint is bytes 23 to 54 and the secret bytes 55 to 86,
  // which ends the 87 bytes.
  std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(3 + n), 32, key.fingerprint.bytes.begin());
  std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(35 + n), 32, key.secret.begin());
  return key;
}

Result<AccessKey> decode_saved_connection(std::string_view destination, std::string_view stored) {
  // Settles length and alphabet before decoding: an odd digit would be lost in the halved size,
  // and the decode below has no check of its own result.
  if (stored.size() % 2 != 0 || !is_lower_hex(stored)) return fail(corrupt_saved("saved connection is invalid"));
  std::vector<std::uint8_t> blob(stored.size() / 2);
  decode_hex(stored, blob, HexCase::LowerOnly);
  auto plain = protect_saved_connection(blob, Direction::Unprotect);
  if (!plain) return fail(std::move(plain.error()));
  auto key = parse_saved_connection(destination, *plain);
  // The plaintext is wiped before the result is returned, whether or not parsing succeeded; the
  // key itself lives on in the returned value.
  std::fill(plain->begin(), plain->end(), std::uint8_t{0});
  return key;
}

// An empty store comes out as {"version":1,"connections":{}}. Exceptions of the JSON library stop
// here and become an Internal error, so callers deal with results only.
Result<std::string> encode_credential_file(const CredentialFile& file) {
  // Written member by member: "version" first, then the map, whose keys
  // nlohmann keeps in byte order.
  try {
    nlohmann::json connections = nlohmann::json::object();
    for (const auto& [destination, stored] : file.connections) connections[destination] = stored;
    return "{\"version\":" + std::to_string(file.version) + ",\"connections\":" + core::dump_json(connections) + "}";
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(ErrorKind::Internal).with_message("failed to encode saved connections").with_json_source(e.what()));
  }
}

// Strict about what it knows and lenient about the rest: both members must appear exactly once
// with the right type, while members of other names are ignored and so are lost at the next save.
Result<CredentialFile> parse_credential_file(std::string_view text) {
  auto invalid = [](std::string_view reason) {
    return fail(corrupt_saved("saved connection file is invalid").with_json_source(reason));
  };
  auto tree = parse_tree(text);
  if (!tree) return invalid(tree.error().message);
  using Type = Node::Type;
  if (tree->type != Type::Object) return invalid("expected an object");
  CredentialFile file;
  // Presence is tracked apart from the values, because a missing version would otherwise pass as
  // the default 1 and missing connections as an empty map.
  bool seen_version = false;
  bool seen_connections = false;
  for (std::size_t i = 0; i < tree->keys.size(); ++i) {
    const std::string& name = tree->keys[i];
    const Node& value = tree->items[i];
    if (name == "version") {
      if (seen_version) return invalid("duplicate field `version`");
      seen_version = true;
      // The range is checked before narrowing: 4294967297 would otherwise turn into 1 and pass as
      // the supported version.
      if (value.type != Type::Unsigned || value.unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
        return invalid("field `version` must be an unsigned 32-bit integer");
      }
      file.version = static_cast<std::uint32_t>(value.unsigned_value);
    } else if (name == "connections") {
      if (seen_connections) return invalid("duplicate field `connections`");
      seen_connections = true;
      if (value.type != Type::Object) return invalid("field `connections` must be an object");
      for (std::size_t j = 0; j < value.keys.size(); ++j) {
        if (value.items[j].type != Type::String) return invalid("saved connections must be strings");
        // emplace keeps the first entry and reports the clash, so a destination listed twice is an
        // error and neither entry is silently preferred.
        if (!file.connections.emplace(value.keys[j], value.items[j].text).second) {
          return invalid("duplicate connection `" + value.keys[j] + "`");
        }
      }
    }
  }
  if (!seen_version) return invalid("missing field `version`");
  if (!seen_connections) return invalid("missing field `connections`");
  return file;
}

// Three cases give an empty result: no directory, no file, and no entry for this destination. An
// entry that exists but cannot be unprotected or does not match is an error, so the caller can
// tell a damaged key from an absent one.
Result<std::optional<AccessKey>> load_saved_connection(std::string_view destination) {
  auto paths = saved_connection_paths();
  if (!paths) return fail(std::move(paths.error()));
  auto exists = saved_connection_dir_exists(*paths);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return std::optional<AccessKey>();
  // Shared, so readers do not hold each other up; it lasts until the function returns, past the
  // decoding.
  auto held = lock_saved_connections(*paths, false);
  if (!held) return fail(std::move(held.error()));
  auto file = read_credential_file(*paths);
  if (!file) return fail(std::move(file.error()));
  if (!*file) return std::optional<AccessKey>();
  auto found = (*file)->connections.find(std::string(destination));
  if (found == (*file)->connections.end()) return std::optional<AccessKey>();
  auto key = decode_saved_connection(destination, found->second);
  if (!key) return fail(std::move(key.error()));
  return std::optional<AccessKey>(*key);
}

Result<std::optional<AccessKey>> lookup_saved_connection(std::string_view destination) {
  return load_saved_connection(destination);
}

Result<std::optional<SavedConnection>> saved_connection_for(std::string_view destination) {
  // Connections are saved for HTTPS servers only; a loopback http:// server
  // needs none, and its commands do not touch the store.
  if (!destination.starts_with("https://")) return std::optional<SavedConnection>();
  auto key = load_saved_connection(destination);
  // A store that fails is reported and not treated as having no connection for this server.
  if (!key) return fail(std::move(key.error()));
  if (!*key) return std::optional<SavedConnection>();
  return std::optional<SavedConnection>(SavedConnection{(*key)->fingerprint, (*key)->secret});
}

// Reads the destinations from the map keys alone; no entry is unprotected, so one that cannot be
// decoded is still listed. The order is that of std::map.
Result<std::vector<std::string>> list_saved_connections() {
  auto paths = saved_connection_paths();
  if (!paths) return fail(std::move(paths.error()));
  auto exists = saved_connection_dir_exists(*paths);
  if (!exists) return fail(std::move(exists.error()));
  std::vector<std::string> out;
  if (!*exists) return out;
  auto held = lock_saved_connections(*paths, false);
  if (!held) return fail(std::move(held.error()));
  auto file = read_credential_file(*paths);
  if (!file) return fail(std::move(file.error()));
  if (*file) {
    for (const auto& entry : (*file)->connections) out.push_back(entry.first);
  }
  return out;
}

Status save_saved_connection(std::string_view destination, const AccessKey& key) {
  auto paths = saved_connection_paths();
  if (!paths) return fail(std::move(paths.error()));
  // No test for the directory here, since saving is meant to create it. The lock is exclusive from
  // before the read until after the replacement: with two savers reading the same file, the later
  // write would drop the entry of the earlier one.
  auto held = lock_saved_connections(*paths, true);
  if (!held) return fail(std::move(held.error()));
  auto file = read_credential_file(*paths);
  if (!file) return fail(std::move(file.error()));
  // The first save starts from an empty map with the default version.
  CredentialFile updated = *file ? std::move(**file) : CredentialFile{};
  auto plain = encode_saved_connection(destination, key);
  auto blob = protect_saved_connection(plain, Direction::Protect);
  // Wiped before the outcome of the protection is looked at, so the secret is cleared on the
  // failing path too.
  std::fill(plain.begin(), plain.end(), std::uint8_t{0});
  if (!blob) return fail(std::move(blob.error()));
  // Assignment replaces an earlier entry for the same destination and leaves the others as they
  // were read.
  updated.connections[std::string(destination)] = hex_lower(*blob);
  return write_credential_file(*paths, updated);
}

Status remove_saved_connection(std::string_view destination) {
  auto paths = saved_connection_paths();
  if (!paths) return fail(std::move(paths.error()));
  auto exists = saved_connection_dir_exists(*paths);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return {};
  auto held = lock_saved_connections(*paths, true);
  if (!held) return fail(std::move(held.error()));
  auto file = read_credential_file(*paths);
  if (!file) return fail(std::move(file.error()));
  // Without a file or a matching entry nothing is written, so the data file stays untouched.
  if (!*file || (*file)->connections.erase(std::string(destination)) == 0) return {};
  // Removing the last entry leaves a file with an empty map; the file itself is not deleted.
  return write_credential_file(*paths, **file);
}

}  // namespace tarnwick::api
