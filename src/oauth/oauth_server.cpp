/*
 * Keeps the authorization server's state in memory and in step with oauth.json, and answers the
 * bearer check from memory alone. A change to the record set goes through update(), which writes
 * the file before it installs the new set, so no token is honoured before it is stored. Pending
 * authorizations and the request limiter live in memory only, each under its own lock. An
 * exception caught in one of these three areas shuts that area for the rest of the run, while the
 * other two go on working.
 */
#include "oauth/oauth_server.hpp"
#include "core/json_dump.hpp"

#include <spdlog/logger.h>

#include <utility>

#include "core/digest.hpp"
#include "serve/http_router.hpp"
#include "serve/startup.hpp"
#include "server_state/server_state.hpp"

namespace tarnwick::oauth {
using core::Error;
using core::Result;
using core::constant_time_equal;
using core::sha256_hex;

namespace {

void log_oauth_state_write_failure(const Error& error) {
  if (auto log = serve::server_logger(serve::kOAuthTarget)) log->error("OAuth state write failed: {}", error.display());
}

}  // namespace

serve::Rejection oauth_error_rejection(unsigned status, std::string_view code) {
  nlohmann::json body;
  body["error"] = std::string(code);
  return serve::Rejection{status, std::string(serve::kJsonType), core::dump_json(body), {}};
}

serve::Response oauth_error_response(unsigned status, std::string_view code) {
  return serve::rejection_response(oauth_error_rejection(status, code));
}

// resource_ is built from the member issuer_, because the parameter is already moved from by then;
// this relies on issuer_ being declared first.
OAuthServerState::OAuthServerState(std::string issuer, std::shared_ptr<access_store::AccessKeyStore> keys,
                                   std::unique_ptr<OAuthStateFile> file, OAuthState initial,
                                   std::shared_ptr<serve::BlockingPool> blocking, SecondsClock clock)
    : issuer_(std::move(issuer)),
      resource_(issuer_ + "/mcp"),
      keys_(std::move(keys)),
      file_(std::move(file)),
      blocking_(std::move(blocking)),
      clock_(std::move(clock)),
      state_(std::move(initial)) {}

// Looks the token up by its SHA-256, then goes from token to grant to access key. A token whose
// expires_at is 1000 passes at 999 and fails at 1000. The key is looked up anew on each call, so
// the answer follows the key store without waiting for a prune.
std::optional<api::AccessGrant> OAuthServerState::find_bearer_grant(std::string_view token) const {
  const std::string hash = sha256_hex(token);
  std::lock_guard lock(state_mutex_);
  if (poisoned_ || degraded_) return std::nullopt;
  const std::uint64_t now = clock_();
  for (const AccessToken& t : state_.access_tokens) {
    if (!constant_time_equal(t.hash, hash) || !(now < t.expires_at)) continue;
    for (const Grant& g : state_.grants) {
      if (g.id != t.grant_id) continue;
      // A grant made for another resource, such as one stored under a different issuer, is not
      // honoured here.
      if (g.resource != resource_) return std::nullopt;
      return keys_->find_access_key_by_id(g.key_id);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

serve::Rejection OAuthServerState::bearer_challenge() const {
  serve::Rejection reply = oauth_error_rejection(401, "invalid_token");
  reply.headers.set("www-authenticate",
                    "Bearer resource_metadata=\"" + issuer_ + "/.well-known/oauth-protected-resource/mcp\"");
  return reply;
}

void OAuthServerState::install(OAuthState state, bool degraded) const {
  std::lock_guard lock(state_mutex_);
  state_ = std::move(state);
  degraded_ = degraded;
}

std::optional<OAuthRefusal> OAuthServerState::update(const ChangeFn& change) const {
  std::lock_guard serial(update_mutex_);
  try {
    // The flags and the record set change only under this lock, so they
    // are read here without the state lock.
    if (poisoned_) return kServerError;
    // A degraded server gets one read attempt per update; when that fails, the change is refused
    // and the flag stays.
    if (degraded_) {
      auto read = file_->read();
      if (!read) return kServerError;
      install(std::move(*read), false);
    }
    OAuthState work = state_;
    const std::uint64_t now = clock_();
    prune_oauth_state(work, now, *keys_);
    const Change outcome = change(work, now);
    if (!outcome.write) return outcome.refusal;
    if (auto written = file_->write(work); !written) {
      log_oauth_state_write_failure(written.error());
      // The file still holds the last successful update; without it the
      // memory holds nothing and honours nothing until a read succeeds.
      if (auto read = file_->read()) {
        install(std::move(*read), false);
      } else {
        install(OAuthState{}, true);
      }
      return kServerError;
    }
    install(std::move(work), false);
    return outcome.refusal;
  } catch (...) {
    // install() has released state_mutex_ by the time an exception arrives here, so taking the
    // lock again cannot deadlock.
    std::lock_guard lock(state_mutex_);
    poisoned_ = true;
    return kServerError;
  }
}

std::expected<std::optional<Client>, OAuthRefusal> OAuthServerState::live_client(std::string_view id) const {
  std::lock_guard lock(state_mutex_);
  if (poisoned_ || degraded_) return std::unexpected(kServerError);
  const Client* found = find_live_client(state_.clients, id, clock_());
  if (!found) return std::nullopt;
  // The pointer leads into state_, which the next install replaces, so the client is copied out
  // while the lock is held.
  return *found;
}

bool OAuthServerState::limit_request(const boost::asio::ip::address& ip) const {
  // Counts in fixed clock minutes: seconds 60 to 119 share window 1, and second 120 opens window 2
  // with a fresh count.
  const std::uint64_t window = clock_() / 60;
  std::lock_guard lock(limits_mutex_);
  if (limits_poisoned_) return false;
  try {
    std::erase_if(rate_limits_, [&](const auto& entry) { return entry.second.window != window; });
    auto it = rate_limits_.find(ip);
    if (it == rate_limits_.end()) {
      // A full table refuses addresses it does not know yet, while the known ones keep their
      // count; the next minute empties it.
      if (rate_limits_.size() >= kMaxTrackedAddresses) return false;
      it = rate_limits_.emplace(ip, RateWindow{window, 0}).first;
    }
    // The thirtieth call finds 29 and passes, the next finds 30 and fails. Refused calls are not
    // counted, so the count never exceeds 30.
    if (it->second.count >= kRequestsPerMinute) return false;
    ++it->second.count;
    return true;
  } catch (...) {
    limits_poisoned_ = true;
    return false;
  }
}

std::optional<OAuthRefusal> OAuthServerState::add_pending(std::string id, PendingAuthorization pending) const {
  const std::uint64_t now = clock_();
  std::lock_guard lock(pending_mutex_);
  if (pending_poisoned_) return kServerError;
  try {
    // Sweeping first keeps expired entries from counting against the limits below.
    std::erase_if(pending_, [&](const auto& entry) { return !(now < entry.second.expires_at); });
    std::size_t same_ip = 0;
    std::size_t same_client = 0;
    for (const auto& [key, entry] : pending_) {
      if (entry.ip == pending.ip) ++same_ip;
      if (entry.client_id == pending.client_id) ++same_client;
    }
    if (pending_.size() >= kMaxPending || same_ip >= kMaxPendingPerIp || same_client >= kMaxPendingPerClient)
      return kTemporarilyUnavailable;
    pending_.insert_or_assign(std::move(id), std::move(pending));
    return std::nullopt;
  } catch (...) {
    pending_poisoned_ = true;
    return kServerError;
  }
}

// An entry can be taken once: of two calls with the same id, the second finds nothing. Expiry is
// not checked here; expires_at goes out with the entry.
std::expected<std::optional<PendingAuthorization>, OAuthRefusal> OAuthServerState::take_pending(
    std::string_view id) const {
  std::lock_guard lock(pending_mutex_);
  if (pending_poisoned_) return std::unexpected(kServerError);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  PendingAuthorization entry = std::move(it->second);
  pending_.erase(it);
  return entry;
}

OAuthState OAuthServerState::snapshot() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

bool OAuthServerState::available() const {
  std::lock_guard lock(state_mutex_);
  return !poisoned_ && !degraded_;
}

Result<std::shared_ptr<OAuthServerState>> open_oauth_state(serve::OAuthOpening opening) {
  // Null is a success here, not an error: there is no authorization server to run.
  if (!opening.shared_address || !opening.keys) return std::shared_ptr<OAuthServerState>();
  // Trailing slashes are cut off, since the constructor appends "/mcp" and bearer_challenge() a
  // path of its own.
  std::string issuer = *opening.shared_address;
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  const std::filesystem::path path = opening.state_dir / kOAuthStateFileName;

  OAuthState initial;
  // A file that cannot be inspected is an error, never taken for absence:
  // the first update would otherwise replace every stored grant.
  auto present = server_state::check_stored_state_path(path);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) {
    auto read = read_oauth_state(path);
    if (!read) return std::unexpected(std::move(read.error()));
    initial = std::move(*read);
  }
  return std::make_shared<OAuthServerState>(std::move(issuer), std::move(opening.keys), oauth_state_file(path),
                                            std::move(initial), std::move(opening.blocking));
}

Result<std::shared_ptr<const serve::OAuthBearerState>> open_oauth_server(serve::OAuthOpening opening) {
  auto opened = open_oauth_state(std::move(opening));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::shared_ptr<const serve::OAuthBearerState>(std::move(*opened));
}

}  // namespace tarnwick::oauth
