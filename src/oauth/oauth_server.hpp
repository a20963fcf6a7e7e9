// The OAuth authorization server of the HTTPS listener: its shared state
// (issuer, record set, pending authorizations, request limiter), the
// update rule by which the record set changes, and the bearer check of
// POST /mcp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "access_store/key_store.hpp"
#include "core/error.hpp"
#include "oauth/oauth_state.hpp"
#include "serve/blocking_pool.hpp"
#include "serve/http_model.hpp"
#include "serve/oauth_bearer.hpp"
#include "serve/rejection.hpp"

namespace tarnwick::oauth {

// An OAuth error reply: {"error": code} with the JSON content type, no
// other header.
struct OAuthRefusal {
  unsigned status = 500;
  std::string_view code;  // one of the fixed codes
};
inline constexpr OAuthRefusal kServerError{500, "server_error"};
inline constexpr OAuthRefusal kTemporarilyUnavailable{429, "temporarily_unavailable"};

serve::Rejection oauth_error_rejection(unsigned status, std::string_view code);
serve::Response oauth_error_response(unsigned status, std::string_view code);
inline serve::Response oauth_error_response(OAuthRefusal refusal) {
  return oauth_error_response(refusal.status, refusal.code);
}

// What one change did to the working copy of the record set.
struct Change {
  bool write = true;
  // Answered after the write, or instead of it when nothing is written.
  std::optional<OAuthRefusal> refusal;

  static Change done() { return {}; }
  // Refused without a change: the copy, pruning included, is dropped.
  static Change refuse(OAuthRefusal refusal) { return {false, refusal}; }
  // Refused, but the change made on the way (a spent code) is kept.
  static Change keep_and_refuse(OAuthRefusal refusal) { return {true, refusal}; }
};
using ChangeFn = std::function<Change(OAuthState& work, std::uint64_t now)>;

using SecondsClock = std::function<std::uint64_t()>;

// An authorization request waiting for the owner's decision; memory only.
struct PendingAuthorization {
  std::string client_id;
  std::string client_name;
  std::string redirect_uri;
  std::string code_challenge;
  std::string resource;
  std::string cookie_secret;
  std::optional<std::string> state;
  std::uint64_t expires_at = 0;
  boost::asio::ip::address ip;
};

inline constexpr std::size_t kMaxPending = 1024;
inline constexpr std::size_t kMaxPendingPerIp = 32;
inline constexpr std::size_t kMaxPendingPerClient = 8;
inline constexpr std::uint16_t kRequestsPerMinute = 30;
inline constexpr std::size_t kMaxTrackedAddresses = 1024;

class OAuthServerState final : public serve::OAuthBearerState,
                               public std::enable_shared_from_this<OAuthServerState> {
 public:
  OAuthServerState(std::string issuer, std::shared_ptr<access_store::AccessKeyStore> keys,
                   std::unique_ptr<OAuthStateFile> file, OAuthState initial,
                   std::shared_ptr<serve::BlockingPool> blocking, SecondsClock clock = unix_now_secs);

  const std::string& issuer() const { return issuer_; }
  const std::string& resource() const { return resource_; }
  access_store::AccessKeyStore& keys() const { return *keys_; }
  serve::BlockingPool& blocking() const { return *blocking_; }
  std::uint64_t now() const { return clock_(); }

  std::optional<api::AccessGrant> find_bearer_grant(std::string_view token) const override;
  serve::Rejection bearer_challenge() const override;
  core::Status add_routes(serve::HttpRouter& router) const override;

  // The update rule: under the update lock, a pruned working copy of the
  // record set goes through `change`, is written to oauth.json and then
  // installed. Nothing on success, else the refusal to answer. It writes a
  // file: call it from the blocking pool only.
  std::optional<OAuthRefusal> update(const ChangeFn& change) const;

  // A copy of the live client of that id (none when there is no such
  // client); 500 while the record set is unavailable.
  std::expected<std::optional<Client>, OAuthRefusal> live_client(std::string_view id) const;

  // The per-address limiter of registration and authorization: true admits.
  bool limit_request(const boost::asio::ip::address& ip) const;
  // Sweeps expired entries, then stores `pending` under `id` unless a
  // table limit is reached.
  std::optional<OAuthRefusal> add_pending(std::string id, PendingAuthorization pending) const;
  // Removes and returns the entry of `id`; none when there is no such entry.
  std::expected<std::optional<PendingAuthorization>, OAuthRefusal> take_pending(std::string_view id) const;

  // The record set in memory, for tests.
  OAuthState snapshot() const;
  // False after a failed write whose re-read failed too, until a later read succeeds.
  bool available() const;

 private:
  void install(OAuthState state, bool degraded) const;

  const std::string issuer_;
  const std::string resource_;
  const std::shared_ptr<access_store::AccessKeyStore> keys_;
  const std::unique_ptr<OAuthStateFile> file_;
  const std::shared_ptr<serve::BlockingPool> blocking_;
  const SecondsClock clock_;

  // Held across a whole update, the file write included; taken before
  // state_mutex_. Readers never wait for the disk.
  mutable std::mutex update_mutex_;
  // The record set and its flags, changed only by the holder of both locks.
  mutable std::mutex state_mutex_;
  mutable OAuthState state_;
  // A write failed and so did the re-read: the file may still hold every
  // record, so nothing is honoured or written until a read succeeds.
  mutable bool degraded_ = false;
  // An update stopped half-way: nothing is trusted for the rest of the run.
  mutable bool poisoned_ = false;

  struct RateWindow {
    std::uint64_t window = 0;
    std::uint16_t count = 0;
  };
  mutable std::mutex limits_mutex_;
  mutable std::map<boost::asio::ip::address, RateWindow> rate_limits_;
  mutable bool limits_poisoned_ = false;

  mutable std::mutex pending_mutex_;
  mutable std::map<std::string, PendingAuthorization, std::less<>> pending_;
  mutable bool pending_poisoned_ = false;
};

// Opens the authorization server of a server with an HTTPS shared address:
// issuer, resource and the record set of oauth.json (empty when there is
// none; nothing is written). Null without a shared address.
core::Result<std::shared_ptr<OAuthServerState>> open_oauth_state(serve::OAuthOpening opening);
// The same, as the listener's OAuthOpener.
core::Result<std::shared_ptr<const serve::OAuthBearerState>> open_oauth_server(serve::OAuthOpening opening);

}  // namespace tarnwick::oauth
