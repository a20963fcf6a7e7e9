// Who may use a pool route: the caller's authorisation and the pool-name
// check that every route naming a pool runs first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "access_store/key_store.hpp"
#include "core/error.hpp"
#include "serve/http_headers.hpp"

namespace tarnwick::serve {

struct HttpState;

// The loopback listener admits every request with no grant. Elsewhere a
// session cookie without any Authorization field is resolved against the
// listener's browser sessions ("browser session ended" when it names no
// live one); anything else is judged by check_bearer_access_key.
core::Result<std::optional<api::AccessGrant>> authorize_request(const RequestHeaders& headers,
                                                                   const HttpState& state);

// The bearer key of the first Authorization field: "Bearer " exactly, then
// the secret, unchanged. Permission "secure access is unavailable" without
// a store, "missing access key" without the field, "invalid access key"
// for anything that does not authenticate.
core::Result<std::optional<api::AccessGrant>> check_bearer_access_key(const RequestHeaders& headers,
                                                                         access_store::AccessKeyStore* keys,
                                                                         bool local);

// An owned copy of the name; a "/" in it is a Usage error. The pool
// client's own name rules apply later.
core::Result<std::string> check_pool_name(std::string_view name);

}  // namespace tarnwick::serve
