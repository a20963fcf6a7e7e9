// The owner's access administration under /v0/access (status, invite, keys,
// revoke: loopback listener only) and the probe a remote client makes with
// its access key (check).
//
// The invite reply carries a newly minted key: nothing here logs a request
// or reply body, nor any header.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_store/key_store.hpp"
#include "core/error.hpp"
#include "secure_serve/server_identity.hpp"
#include "serve/http_headers.hpp"
#include "serve/http_model.hpp"
#include "serve/http_router.hpp"
#include "share_addresses/share_addresses.hpp"

namespace tarnwick::serve {

// The gate of invite, keys and revoke: the loopback listener, secure
// sharing, and `fingerprint` exactly the server's (letter case counts).
// Permission "access administration is local only", Usage "secure sharing
// is not active", Permission "local server does not own the selected pool
// directory", in that order.
core::Result<access_store::AccessKeyStore*> require_local_admin(bool local, const secure_serve::SecureServerState* secure,
                                                          std::string_view fingerprint);

// The first x-tarnwick-server-fingerprint value when it is header text;
// otherwise (missing, other bytes) the empty string.
std::string fingerprint_header(const RequestHeaders& headers);

// The status reply of `state` with `addresses` as its candidates; an `Io`
// error when the pool directory cannot be canonicalised. The listener is
// not checked here.
core::Result<nlohmann::json> access_status_reply(const HttpState& state,
                                           const std::vector<share_addresses::Candidate>& addresses);

// GET /v0/access/status
asio::awaitable<Response> handle_access_status(Request& request, RouteContext context);
// GET /v0/access/check
asio::awaitable<Response> handle_access_check(Request& request, RouteContext context);
// POST /v0/access/invite
asio::awaitable<Response> handle_access_invite(Request& request, RouteContext context);
// GET /v0/access/keys
asio::awaitable<Response> handle_access_keys(Request& request, RouteContext context);
// POST /v0/access/revoke
asio::awaitable<Response> handle_access_revoke(Request& request, RouteContext context);

}  // namespace tarnwick::serve
