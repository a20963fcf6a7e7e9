// Generic request layers of both listeners, written against the model only:
// the request-body idle timeout, the body size limit of the body readers
// with the framework's plain-text rejection, and the bounded drain of a
// refused request's body.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>

#include "serve/http_model.hpp"

namespace tarnwick::serve {

inline constexpr std::chrono::seconds kRequestBodyIdleTimeout{30};
// The whole body, however it trickles in: a client that sends a byte now and
// then must not hold a connection slot for ever. Twice the time a client of
// this system gives a whole request.
inline constexpr std::chrono::seconds kRequestBodyTotalTimeout{60};

// Layer: every read of the request body fails (BodyFailure::TimedOut) when
// `idle` passes without a new piece of body (the clock restarts with each
// piece), and once `total` has passed since the request reached the layer.
Service with_request_body_timeout(Service inner, std::chrono::steady_clock::duration idle = kRequestBodyIdleTimeout,
                                  std::chrono::steady_clock::duration total = kRequestBodyTotalTimeout);

// Layer: `limit` becomes the size limit that the body readers enforce
// (BodyFailure::LengthLimit). Nothing is read here.
Service with_request_body_limit(Service inner, std::size_t limit);

// The plain-text reply to a body that could not be read: 413 "Failed to
// buffer the request body: length limit exceeded" for the limit, else 400
// "Failed to buffer the request body: " and the reason.
Response body_read_rejection(const BodyError& error);

struct DrainLimits {
  std::size_t max_bytes = 64 * 1024;
  std::chrono::steady_clock::duration max_time = std::chrono::seconds(1);
};

// Reads and discards the body until it ends, until more than `max_bytes`
// have arrived or until `max_time` has passed, whichever comes first, and
// ignores every outcome. The body counts as refused afterwards: whatever of
// it was not read never reaches the next request (its HTTP/1 connection is
// closed after the reply; on HTTP/2 the rest of the stream is dropped).
asio::awaitable<void> drain_request_body(RequestBody body, DrainLimits limits = {});

}  // namespace tarnwick::serve
