// The HTTP status of each error kind and the JSON error reply every
// handler and guard answers with.
#pragma once

#include <string>

#include "core/error.hpp"
#include "serve/rejection.hpp"

namespace tarnwick::serve {

inline constexpr std::string_view kVersionHeader = "tarnwick-version";
inline constexpr std::string_view kVersionValue = "0";

// 500, 400, 404, 409, 423, 401, 500, 500, 410 in the order of the kinds.
unsigned status_for_kind(core::ErrorKind kind);

// {"error":{"kind","message","path","seq","offset"}} compactly, members in
// the record's order, absent ones left out; "error" stands in for a
// missing message. The hint and the causes stay on the server.
std::string error_body_json(const core::Error& error);
// The same envelope built as a JSON value, so its members come sorted
// (kind, message, offset, path, seq): the error line of the tail streams.
std::string encode_error_json(const core::Error& error);

// The reply: that status, the body above as application/json and the
// version header.
Rejection error_response(const core::Error& error, unsigned status);
// The same with the status of the error's kind.
Rejection error_response_for_kind(const core::Error& error);

}  // namespace tarnwick::serve
