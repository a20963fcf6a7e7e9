/*
 * Answers the requests that administer access keys, and the probe with which a client tests its
 * own key. Invite, keys and revoke take a fingerprint from the request, pass it through
 * require_local_admin and use the key store that this returns. Status needs only the local
 * listener, and the probe goes through check_bearer_access_key instead. Failures travel as
 * core::Error up to the handler, which turns them into a reply with error_reply.
 */
#include "serve/access_routes.hpp"

// g++ 12 takes the coroutine frames of some awaitables here for a mismatched
// new/delete pair (the frame's own operator new and delete are used).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <utility>

#include "api/state_policy.hpp"
#include "serve/authorize.hpp"
#include "serve/header_checks.hpp"
#include "serve/json_body.hpp"
#include "serve/request_records.hpp"

namespace tarnwick::serve {
using core::Error;
using core::ErrorKind;
using core::Result;

namespace {

constexpr std::string_view kFingerprintHeader = "x-tarnwick-server-fingerprint";
// Shared by the gate and the status handler, so both refuse a remote caller with the same words.
constexpr std::string_view kLocalOnly = "access administration is local only";

Error access_permission(std::string_view message) { return Error(ErrorKind::Permission).with_message(std::string(message)); }

}  // namespace

Result<access_store::AccessKeyStore*> require_local_admin(bool local, const secure_serve::SecureServerState* secure,
                                                          std::string_view fingerprint) {
  // Tested first, so a caller on another listener gets the same answer whether or not secure
  // sharing is active.
  if (!local) return std::unexpected(access_permission(kLocalOnly));
  if (secure == nullptr || !secure->access_keys)
    return std::unexpected(Error(ErrorKind::Usage).with_message("secure sharing is not active"));
  // The fingerprint is public: a plain comparison, exact in letter case.
  if (fingerprint != secure->server_fingerprint)
    return std::unexpected(access_permission("local server does not own the selected pool directory"));
  // Borrowed: the store stays owned by `secure`, so the pointer must not be kept beyond that
  // state's life.
  return secure->access_keys.get();
}

// Does not tell a missing header from an unfit one; the comparison in require_local_admin decides
// what becomes of the result.
std::string fingerprint_header(const RequestHeaders& headers) {
  const std::optional<std::string_view> value = headers.find(kFingerprintHeader);
  if (!value || !is_header_text(*value)) return {};
  return std::string(*value);
}

// The reply has three shapes. Without secure state, `ready` is false and there is no fingerprint
// or shared address key; with secure state but no shared address, `ready` is false and
// `shared_address` is null; with both, `ready` is true and `next_action` is null.
Result<nlohmann::json> access_status_reply(const HttpState& state,
                                           const std::vector<share_addresses::Candidate>& addresses) {
  auto canonical = api::canonical_pool_dir(state.pool_dir);
  if (!canonical) return std::unexpected(std::move(canonical.error()));

  nlohmann::json identity = nlohmann::json::array();
  // The path goes out as byte numbers, so "/a" becomes [47, 97]. The cast matters where char is
  // signed: the byte 0xC3 would otherwise be listed as -61 instead of 195.
  for (const char byte : *canonical) identity.push_back(static_cast<unsigned char>(byte));
  nlohmann::json listed = nlohmann::json::array();
  for (const share_addresses::Candidate& candidate : addresses) listed.push_back(share_addresses::candidate_json(candidate));

  // nlohmann::json writes the keys sorted, as the reply wants them.
  nlohmann::json reply = {
      {"addresses", std::move(listed)},
      {"pool_dir", state.pool_dir.string()},
      {"pool_dir_identity", std::move(identity)},
  };
  // What a restart command needs to start this server again as it runs.
  if (state.running) {
    // Both keys are left out altogether, not set to null, when `running` is empty.
    reply["serve_options"] = state.running->words;
    reply["remote_bind"] = state.running->remote_bind;
  }
  const secure_serve::SecureServerState* secure = state.secure.get();
  if (secure == nullptr) {
    reply["ready"] = false;
    reply["next_action"] = "Start secure serving with --shared-address to invite others.";
    return reply;
  }
  const bool shared = secure->shared_address.has_value();
  reply["ready"] = shared;
  reply["server_fingerprint"] = secure->server_fingerprint;
  // Both arms are wrapped in json because the conditional operator needs one common type for the
  // string and the null.
  reply["shared_address"] = shared ? nlohmann::json(*secure->shared_address) : nlohmann::json(nullptr);
  reply["next_action"] = shared ? nlohmann::json(nullptr)
                                : nlohmann::json("Restart with --shared-address to tell recipients where to connect.");
  return reply;
}

// Asks for no fingerprint, since this reply is where a local caller can learn the one that the
// administrative routes demand.
asio::awaitable<Response> handle_access_status(Request&, RouteContext context) {
  const HttpState& state = *context.state;
  // Comes before the candidates are gathered, so a refused request costs no address lookup.
  if (!state.local) co_return error_reply(access_permission(kLocalOnly));
  auto reply = access_status_reply(state, share_addresses::share_address_candidates());
  if (!reply) co_return error_reply(reply.error());
  co_return json_response(*reply);
}

asio::awaitable<Response> handle_access_check(Request& request, RouteContext context) {
  const HttpState& state = *context.state;
  // Null when there is no secure state or no store in it. The check below accepts that on the
  // local listener and refuses it elsewhere.
  access_store::AccessKeyStore* keys = state.secure ? state.secure->access_keys.get() : nullptr;
  // The grant goes at once: this probe holds nothing open.
  auto grant = check_bearer_access_key(request.headers, keys, state.local);
  if (!grant) co_return error_reply(grant.error());
  // Reached only once the check has passed; on the local listener that means without any key
  // having been presented.
  accepted_credential(request.connection);
  co_return json_response({{"accepted", true}});
}

asio::awaitable<Response> handle_access_invite(Request& request, RouteContext context) {
  // The fingerprint is part of the body, so the body has to be read before the gate can run. A
  // malformed body is therefore answered with its own error, even on a listener the gate would
  // refuse.
  auto invite = co_await read_json_body<InviteRequest>(request);
  // This error is returned as it is, while the core::Error values below need error_reply.
  if (!invite) co_return std::move(invite.error());
  const HttpState& state = *context.state;
  auto keys = require_local_admin(state.local, state.secure.get(), invite->server_fingerprint);
  if (!keys) co_return error_reply(keys.error());
  auto key = (*keys)->create_access_key(invite->name);
  if (!key) co_return error_reply(key.error());
  co_return json_response({{"access_key", std::move(*key)}});
}

asio::awaitable<Response> handle_access_keys(Request& request, RouteContext context) {
  const HttpState& state = *context.state;
  // A GET carries its fingerprint in a header instead of a body. The temporary string lives until
  // the call ends, which is enough because the gate only compares it and keeps no view.
  auto keys = require_local_admin(state.local, state.secure.get(), fingerprint_header(request.headers));
  if (!keys) co_return error_reply(keys.error());
  auto listed = (*keys)->list_access_keys();
  if (!listed) co_return error_reply(listed.error());
  co_return json_response({{"keys", *listed}});
}

// Follows the same order as the invite: body, gate, then store.
asio::awaitable<Response> handle_access_revoke(Request& request, RouteContext context) {
  auto revoke = co_await read_json_body<RevokeRequest>(request);
  if (!revoke) co_return std::move(revoke.error());
  const HttpState& state = *context.state;
  auto keys = require_local_admin(state.local, state.secure.get(), revoke->server_fingerprint);
  if (!keys) co_return error_reply(keys.error());
  if (auto revoked = (*keys)->revoke_access_key(revoke->id); !revoked) co_return error_reply(revoked.error());
  // The id is moved into the reply only here, after revoke_access_key has used it.
  co_return json_response({{"id", std::move(revoke->id)}, {"revoked", true}});
}

}  // namespace tarnwick::serve
