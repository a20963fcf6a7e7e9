// The door of the local listener: a request is served only when its Host
// names this machine and its Origin, if any, is that same local origin.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "serve/http_headers.hpp"
#include "serve/rejection.hpp"

namespace tarnwick::serve {

// What a refused request may still cost: its body is read and thrown away
// until it ends, until more than `max_bytes` have arrived or until
// `max_time` has passed, whichever comes first; every outcome of that
// reading, a read error included, is ignored and the refusal sent anyway.
struct BodyDrainLimits {
  std::size_t max_bytes;
  std::chrono::milliseconds max_time;
};
inline constexpr BodyDrainLimits kRefusedBodyDrain{65536, std::chrono::milliseconds(1000)};

struct GuardRefusal {
  core::Error error;      // kind Permission, with the message the client sees
  Rejection reply;  // 403 with the JSON error body and the version header
  // The engine drains the body within these limits before it sends `reply`.
  BodyDrainLimits drain = kRefusedBodyDrain;
};

// Nothing when the request may pass; otherwise the refusal. Reads only the
// first Host and the first Origin field. `h2_authority` is an HTTP/2
// request's :authority, read as the Host when no Host field was sent (an
// empty one counts as none);
// HTTP/1.1 passes nothing (an absolute request target does not stand in
// for a missing Host).
std::optional<GuardRefusal> check_local_request(const RequestHeaders& headers,
                                                std::optional<std::string_view> h2_authority = std::nullopt);

}  // namespace tarnwick::serve
