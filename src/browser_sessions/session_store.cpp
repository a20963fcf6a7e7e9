/*
 * Keeps browser sessions in memory by token digest and writes the whole map to a JSON file when
 * one is added or removed. Creating a session drops the dead ones, applies the limit, stores the
 * digest and hands out the token only after the save succeeds. Resolving finds the digest and then
 * asks the key store for the key's grant. The map work of these operations runs under one mutex,
 * and an exception there makes the store refuse from then on. After a failed save, memory is read
 * back from the file, or emptied if that fails too.
 */
#include "browser_sessions/session_store.hpp"

#include <openssl/crypto.h>

#include <array>
#include <span>
#include <utility>

#include "api/state_reader.hpp"
#include "core/digest.hpp"
#include "platform/random.hpp"
#include "server_state/server_state.hpp"

namespace tarnwick::browser_sessions {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::Status;
using core::fail;
using core::hex_lower;
using core::sha256_hex;

namespace {

// 32 random bytes are 256 bits and become 64 hex digits in the cookie.
constexpr std::size_t kTokenBytes = 32;

Error unavailable() { return Error(ErrorKind::Internal).with_message("browser sessions are unavailable"); }

// Holds only the path, so each read and write goes to the file itself.
class StateSessionFile final : public SessionFile {
 public:
  explicit StateSessionFile(std::filesystem::path path) : path_(std::move(path)) {}
  Result<SessionMap> read() override { return read_browser_sessions_state(path_); }
  Status write(const SessionMap& sessions) override { return write_browser_sessions_state(path_, sessions); }

 private:
  std::filesystem::path path_;
};

}  // namespace

// The token goes in unescaped, which suits the hex digits create_browser_session makes. Name and
// Path must stay the same as in kSignOutCookie, or the browser would treat the sign-out as another
// cookie and keep this one.
std::string sign_in_cookie(std::string_view token) {
  return "tarnwick_session=" + std::string(token) + "; Path=/v0; Max-Age=" + std::to_string(kSessionLifetimeSeconds) +
         "; Secure; HttpOnly; SameSite=Strict";
}

std::string session_token_digest(std::string_view token) { return sha256_hex(token); }

// The ordered type keeps key_id before expires_at. The digests themselves follow the iteration
// order of the unordered map, so their order in the file carries no meaning.
nlohmann::ordered_json encode_browser_sessions(const SessionMap& sessions) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [digest, session] : sessions) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["key_id"] = session.key_id;
    record["expires_at"] = session.expires_at;
    out[digest] = std::move(record);
  }
  return out;
}

std::expected<SessionMap, std::string> decode_browser_sessions(const nlohmann::json& document) {
  if (!document.is_object()) return std::unexpected("browser sessions must be a JSON object");
  SessionMap sessions;
  sessions.reserve(document.size());
  for (const auto& [digest, record] : document.items()) {
    if (!record.is_object()) return std::unexpected("browser session \"" + digest + "\" must be an object");
    const auto key_id = record.find("key_id");
    if (key_id == record.end() || !key_id->is_string())
      return std::unexpected("browser session \"" + digest + "\" needs a text key_id");
    const auto expires_at = record.find("expires_at");
    // Only a non-negative whole number passes: -1 and 30.0 are both refused.
    if (expires_at == record.end() || !expires_at->is_number_unsigned())
      return std::unexpected("browser session \"" + digest + "\" needs an unsigned expires_at");
    sessions.insert_or_assign(digest, Session{key_id->get<std::string>(), expires_at->get<std::uint64_t>()});
  }
  return sessions;
}

Result<SessionMap> read_browser_sessions_state(const std::filesystem::path& path) {
  // A digest named twice is no fault of the file: the later one stands.
  auto document = api::read_state_document(path, api::TopLevelRepeats::LaterWins);
  if (!document) return fail(std::move(document.error()));
  auto sessions = decode_browser_sessions(*document);
  // The decoder knows only the reason, so the path is joined to it here.
  if (!sessions) return fail(api::invalid_state_error(path, sessions.error()));
  return std::move(*sessions);
}

Status write_browser_sessions_state(const std::filesystem::path& path, const SessionMap& sessions) {
  return server_state::write_state_file(path, encode_browser_sessions(sessions));
}

std::unique_ptr<SessionFile> state_session_file(std::filesystem::path state_dir) {
  return std::make_unique<StateSessionFile>(std::move(state_dir) / kSessionsFileName);
}

// Leaves keys_ and file_ null: resolving finds nothing, and creating a session ends in save() with
// the unavailable error.
BrowserSessionStore::BrowserSessionStore() : clock_(access_store::system_unix_seconds) {}

BrowserSessionStore::BrowserSessionStore(std::shared_ptr<access_store::AccessKeyStore> keys,
                                         std::unique_ptr<SessionFile> file, SessionMap sessions,
                                         access_store::UnixSecondsClock clock)
    : keys_(std::move(keys)), file_(std::move(file)), clock_(std::move(clock)), sessions_(std::move(sessions)) {}

// Runs `body` under the mutex and returns its result, or that of `fallback` once the store is
// broken. Both must yield the same type. The mutex is not recursive, so a body must not call a
// public operation of the store.
template <typename Body, typename Fallback>
auto BrowserSessionStore::run_locked(Body&& body, Fallback&& fallback) -> decltype(body()) {
  std::lock_guard lock(mutex_);
  if (broken_) return fallback();
  try {
    return body();
  } catch (...) {
    // A throw may have left the map half changed, so the flag is never cleared and this call gets
    // the fallback too.
    broken_ = true;
    return fallback();
  }
}

void BrowserSessionStore::retain_live_sessions(std::uint64_t now) {
  // A lookup also marks the key as used, so every key with a live session
  // counts as used now.
  std::erase_if(sessions_, [&](const auto& entry) {
    const Session& s = entry.second;
    // The expiry is tested first, so an expired session does not mark its key as used. Without a
    // key store no session is live.
    return !(now < s.expires_at && keys_ && keys_->find_access_key_by_id(s.key_id));
  });
}

void BrowserSessionStore::reload() noexcept {
  // Memory follows the file again; what the failed operation changed is lost.
  try {
    if (file_) {
      if (auto stored = file_->read()) {
        sessions_ = std::move(*stored);
        return;
      }
    }
  } catch (...) {
  }
  // Reached when there is no file, the read fails or something throws. An empty map then resolves
  // no token until new sessions are made.
  sessions_.clear();
}

// Call under the lock, after changing sessions_. On failure the change is undone by reload(), so a
// session just added is gone and one just removed is back if the file still has it.
Status BrowserSessionStore::save() {
  if (!file_) {
    reload();
    return fail(unavailable());
  }
  if (auto written = file_->write(sessions_); !written) {
    reload();
    return written;
  }
  return {};
}

Result<std::string> BrowserSessionStore::create_browser_session(std::string_view key_id) {
  std::array<std::uint8_t, kTokenBytes> random{};
  if (int rc = platform::fill_random(random); rc != 0)
    return fail(Error(ErrorKind::Internal).with_message("failed to generate a browser session token").with_io_source(rc));
  std::string token = hex_lower(random);
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again.
  OPENSSL_cleanse(random.data(), random.size());
  const std::optional<std::uint64_t> now = clock_();
  if (!now) return fail(ErrorKind::Internal, "system clock is before Unix epoch");

  return run_locked(
      [&]() -> Result<std::string> {
        retain_live_sessions(*now);
        // The limit is tested after the dead sessions are dropped, so they do not count. At 1023
        // one more fits; at 1024 the sign-in is refused. A refusal skips save(), so the file keeps
        // the dropped entries until a later write.
        if (sessions_.size() >= kMaxSessions) {
          return fail(Error(ErrorKind::Busy)
                          .with_message("too many active browser sessions")
                          .with_hint("Sign out of an unused browser session or ask the owner to revoke an unused "
                                     "access key."));
        }
        // Only the digest is kept. A session made at 1700000000 expires at 1702592000, 30 days
        // later.
        sessions_.insert_or_assign(session_token_digest(token),
                                   Session{std::string(key_id), *now + kSessionLifetimeSeconds});
        if (auto saved = save(); !saved) return fail(std::move(saved.error()));
        // The token belongs to the enclosing function and is captured by reference, so without the
        // explicit move it would be copied.
        return std::move(token);
      },
      []() -> Result<std::string> { return fail(unavailable()); });
}

// The key is looked up on each call, so a session stops working as soon as the key store no longer
// finds its key, even before it expires.
std::optional<api::AccessGrant> BrowserSessionStore::resolve_browser_session(std::string_view token) {
  const std::optional<std::uint64_t> now = clock_();
  if (!now) return std::nullopt;
  return run_locked(
      [&]() -> std::optional<api::AccessGrant> {
        const auto found = sessions_.find(session_token_digest(token));
        // A session is already dead in the second it expires. It is not erased here but by the
        // next create_browser_session.
        if (found == sessions_.end() || found->second.expires_at <= *now || !keys_) return std::nullopt;
        return keys_->find_access_key_by_id(found->second.key_id);
      },
      [] { return std::optional<api::AccessGrant>(); });
}

Status BrowserSessionStore::delete_browser_session(std::string_view token) {
  return run_locked(
      [&]() -> Status {
        const auto found = sessions_.find(session_token_digest(token));
        // An unknown token returns success without writing the file.
        if (found == sessions_.end()) return {};
        sessions_.erase(found);
        return save();
      },
      []() -> Status { return fail(unavailable()); });
}

// Takes the lock directly instead of through run_locked, so it still shows the map when the store
// is broken.
SessionMap BrowserSessionStore::sessions_for_testing() {
  std::lock_guard lock(mutex_);
  return sessions_;
}

Result<std::shared_ptr<BrowserSessionStore>> load_browser_sessions(std::shared_ptr<access_store::AccessKeyStore> keys,
                                                                   const std::filesystem::path& state_dir,
                                                                   access_store::UnixSecondsClock clock) {
  if (!keys) return std::make_shared<BrowserSessionStore>();
  const std::filesystem::path path = state_dir / kSessionsFileName;
  auto stored = server_state::check_stored_state_path(path);
  if (!stored) return fail(std::move(stored.error()));
  SessionMap sessions;
  // False means there is no file yet, and the store starts empty. Expired sessions in a file are
  // loaded as they are; resolving refuses them and the next sign-in drops them.
  if (*stored) {
    auto read = read_browser_sessions_state(path);
    if (!read) return fail(std::move(read.error()));
    sessions = std::move(*read);
  }
  return std::make_shared<BrowserSessionStore>(std::move(keys), state_session_file(state_dir), std::move(sessions),
                                               std::move(clock));
}

}  // namespace tarnwick::browser_sessions
