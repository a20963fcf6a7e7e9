#include "serve/http_layers.hpp"

namespace tarnwick::serve {

namespace {

using SharedService = std::shared_ptr<const Service>;

asio::awaitable<void> discard_body(RequestBody& body, std::size_t max_bytes) {
  while (body.received() <= max_bytes) {
    auto piece = co_await body.read_raw();
    if (!piece || piece->empty()) co_return;
  }
}

}  // namespace

// The layers only set the body's rules and hand the request on: no
// coroutine of their own per request. The inner service's coroutine holds
// all it uses, so nothing of it lives only in these closures.
Service with_request_body_timeout(Service inner, std::chrono::steady_clock::duration idle,
                                  std::chrono::steady_clock::duration total) {
  return [inner = std::make_shared<const Service>(std::move(inner)), idle, total](Request& request) {
    request.body.set_idle_timeout(idle);
    request.body.set_read_deadline(std::chrono::steady_clock::now() + total);
    return (*inner)(request);
  };
}

Service with_request_body_limit(Service inner, std::size_t limit) {
  return [inner = std::make_shared<const Service>(std::move(inner)), limit](Request& request) {
    request.body.set_limit(limit);
    return (*inner)(request);
  };
}

Response body_read_rejection(const BodyError& error) {
  if (error.failure == BodyFailure::LengthLimit)
    return Response::text(413, "Failed to buffer the request body: length limit exceeded");
  return Response::text(400, "Failed to buffer the request body: " + error.error.message_or_short_text());
}

asio::awaitable<void> drain_request_body(RequestBody body, DrainLimits limits) {
  // Counted from here: what a layer read before does not count.
  RequestBody& b = body;
  const std::uint64_t start = b.received();
  if (!b.finished() && !b.state()->refused) {
    auto drain = discard_body(b, static_cast<std::size_t>(start) + limits.max_bytes);
    co_await within(std::move(drain), limits.max_time);
  }
  b.refuse();
}

}  // namespace tarnwick::serve
