// Browser sessions of the HTTPS listener: a browser proves an access key
// once and then carries a random token in a cookie. The server keeps only
// the token's digest, the key id and the expiry, in browser-sessions.json
// of the server state directory, so sessions survive a restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "access_store/key_store.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"

namespace tarnwick::browser_sessions {

// Fixed for every session: 30 days, never extended.
inline constexpr std::uint64_t kSessionLifetimeSeconds = 2592000;
// How many sessions may exist after a sign-in.
inline constexpr std::size_t kMaxSessions = 1024;
inline constexpr std::string_view kSessionsFileName = "browser-sessions.json";

// The cookie texts a sign-in and a sign-out set.
std::string sign_in_cookie(std::string_view token);
inline constexpr std::string_view kSignOutCookie =
    "tarnwick_session=; Path=/v0; Max-Age=0; Secure; HttpOnly; SameSite=Strict";

struct Session {
  std::string key_id;
  std::uint64_t expires_at = 0;  // Unix seconds; live while now is below it

  bool operator==(const Session&) const = default;
};

// Sessions by token digest; digests compare in constant time.
using SessionMap = std::unordered_map<std::string, Session, core::TextHash, core::ConstantTimeTextEqual>;

// The key of a token in the map and the file: the lower-case hex SHA-256 of
// the token's text exactly as sent (so an upper-case token never matches).
std::string session_token_digest(std::string_view token);

// The file's document: one compact object of digest -> {"key_id",
// "expires_at"}, in that order.
nlohmann::ordered_json encode_browser_sessions(const SessionMap& sessions);
// A digest named twice: the later stands. Inside a record other members are
// ignored; a missing, repeated or mistyped key_id or expires_at refuses the
// whole document.
std::expected<SessionMap, std::string> decode_browser_sessions(const nlohmann::json& document);

core::Result<SessionMap> read_browser_sessions_state(const std::filesystem::path& path);
core::Status write_browser_sessions_state(const std::filesystem::path& path, const SessionMap& sessions);

// How a store reaches its file; the server binds it to the private state
// file, tests to memory.
class SessionFile {
 public:
  virtual ~SessionFile() = default;
  virtual core::Result<SessionMap> read() = 0;
  virtual core::Status write(const SessionMap& sessions) = 0;
};

// `state_dir`/browser-sessions.json as a private state file.
std::unique_ptr<SessionFile> state_session_file(std::filesystem::path state_dir);

// The sessions of one listener. Only the HTTPS listener's store has the
// access key store and a file; any other store stays empty and resolves
// nothing. One lock covers each operation, taken before the key store's.
class BrowserSessionStore {
 public:
  // An empty store with neither key store nor file.
  BrowserSessionStore();
  BrowserSessionStore(std::shared_ptr<access_store::AccessKeyStore> keys, std::unique_ptr<SessionFile> file,
                      SessionMap sessions, access_store::UnixSecondsClock clock = access_store::system_unix_seconds);

  BrowserSessionStore(const BrowserSessionStore&) = delete;
  BrowserSessionStore& operator=(const BrowserSessionStore&) = delete;

  bool has_access_store() const { return keys_ != nullptr; }

  // A new session of `key_id`, after dropping every session that is no
  // longer live; the token (64 lower-case hex digits), shown only here.
  core::Result<std::string> create_browser_session(std::string_view key_id);
  // The grant of the token's key while its session is live; never an error.
  std::optional<api::AccessGrant> resolve_browser_session(std::string_view token);
  // Removes the token's session; one that does not exist is no error.
  core::Status delete_browser_session(std::string_view token);

  // For tests: the sessions as held now.
  SessionMap sessions_for_testing();

 private:
  template <typename Body, typename Fallback>
  auto run_locked(Body&& body, Fallback&& fallback) -> decltype(body());
  // Under the lock.
  void retain_live_sessions(std::uint64_t now);
  core::Status save();
  void reload() noexcept;

  const std::shared_ptr<access_store::AccessKeyStore> keys_;
  const std::unique_ptr<SessionFile> file_;
  const access_store::UnixSecondsClock clock_;

  std::mutex mutex_;
  SessionMap sessions_;
  // An operation stopped half-way under the lock: nothing is trusted for
  // the rest of the run.
  bool broken_ = false;
};

// The store of a listener. With `keys` (the HTTPS listener): the sessions
// of `state_dir`/browser-sessions.json, none when there is no such file;
// a file that fails the state checks or does not read stops the server.
// Without: an empty store that is never saved.
core::Result<std::shared_ptr<BrowserSessionStore>> load_browser_sessions(
    std::shared_ptr<access_store::AccessKeyStore> keys, const std::filesystem::path& state_dir,
    access_store::UnixSecondsClock clock = access_store::system_unix_seconds);

}  // namespace tarnwick::browser_sessions
