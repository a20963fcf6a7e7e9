/*
 * Carries a request body from its source to whoever reads it, splits request targets, and turns a
 * throwing service into a 500 reply. Layers set the limit and timeouts in the shared BodyState,
 * read_some enforces them piece by piece, and read_all is a loop over read_some. A broken limit, a
 * timeout or a failed source read sets `refused` in that state, which fails later reads and is
 * what the front end looks at afterwards.
 */
#include "serve/http_model.hpp"

#include <algorithm>

#include "serve/serve_log.hpp"

namespace tarnwick::serve {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;

namespace {

BodyError body_error(BodyFailure failure, std::string_view message) {
  const ErrorKind kind = failure == BodyFailure::LengthLimit ? ErrorKind::Usage : ErrorKind::Io;
  return BodyError{failure, Error(kind).with_message(message)};
}

bool take_ready(BodySource& source, Result<std::string>& piece) {
  auto ready = source.try_read();
  if (!ready) return false;
  piece = std::move(*ready);
  return true;
}

}  // namespace

RequestBody::RequestBody(std::shared_ptr<BodySource> source) : state_(std::make_shared<BodyState>()) {
  state_->source = std::move(source);
}

// A moved-from body has no state and gets a new one. Resetting in place also clears the limit,
// timeouts, count and `refused`; if someone else holds the old state, it is left to them
// unchanged.
void RequestBody::renew(std::shared_ptr<BodySource> source) {
  // Only this thread can hold the state when its count is one.
  if (state_ && state_.use_count() == 1) {
    *state_ = BodyState{};
  } else {
    state_ = std::make_shared<BodyState>();
  }
  state_->source = std::move(source);
}

std::optional<std::uint64_t> RequestBody::declared_length() const {
  return state_->source ? state_->source->declared_length() : std::optional<std::uint64_t>(0);
}

bool RequestBody::finished() const { return !state_->source || state_->source->finished(); }

// Checks neither limit, timeouts nor `refused`, but still adds to `received`, which
// drain_request_body uses for its bound. Holds only a reference to the state, so the body object
// must outlive the read.
asio::awaitable<Result<std::string>> RequestBody::read_raw() {
  BodyState& st = *state_;
  if (!st.source || st.source->finished()) co_return std::string();
  auto piece = co_await st.source->read();
  if (piece) st.received += piece->size();
  co_return piece;
}

asio::awaitable<BodyResult<std::optional<std::string>>> RequestBody::read_some() {
  // The state is held here: a read may outlive the body object it began on.
  const std::shared_ptr<BodyState> state = state_;
  BodyState& st = *state;
  // Tested before `refused`, so a body already read to its end reports that end even after
  // refuse().
  if (!st.source || st.source->finished()) co_return std::optional<std::string>();
  if (st.refused) co_return std::unexpected(body_error(BodyFailure::Transport, "the request body was given up"));
  const auto declared = st.source->declared_length();
  // A declared length over the limit fails here, before anything is taken from the source.
  if (st.limit && declared && *declared > *st.limit) {
    st.refused = true;
    co_return std::unexpected(body_error(BodyFailure::LengthLimit, "length limit exceeded"));
  }

  // What is there already needs no wait, and so no timing but the whole
  // body's.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (now >= st.read_deadline) {
    st.refused = true;
    co_return std::unexpected(body_error(BodyFailure::TimedOut, "request body timed out"));
  }
  Result<std::string> piece = fail(ErrorKind::Io, "the request body was not read");
  const bool ready = take_ready(*st.source, piece);
  Clock::duration wait = st.idle_timeout;
  // The shorter of idle timeout and time left wins: with 30 s idle and 15 s to the deadline, wait
  // is 15 s. A zero idle timeout means none, so the deadline alone then counts; with neither set,
  // wait stays zero and the read below is untimed.
  if (st.read_deadline != Clock::time_point::max()) {
    const Clock::duration left = st.read_deadline - now;
    if (wait == Clock::duration::zero() || left < wait) wait = left;
  }
  if (!ready && wait > Clock::duration::zero()) {
    auto read = within(st.source->read(), wait);
    auto in_time = co_await std::move(read);
    if (!in_time) {
      st.refused = true;
      co_return std::unexpected(body_error(BodyFailure::TimedOut, "request body timed out"));
    }
    piece = std::move(*in_time);
  } else if (!ready) {
    piece = co_await st.source->read();
  }
  if (!piece) {
    st.refused = true;
    co_return std::unexpected(BodyError{BodyFailure::Transport, std::move(piece.error())});
  }
  if (piece->empty()) co_return std::optional<std::string>();
  st.received += piece->size();
  // Exactly the limit passes: with a limit of 10, pieces of 6 and 4 are delivered, while 6 and 5
  // fail and the second piece is dropped.
  if (st.limit && st.received > *st.limit) {
    st.refused = true;
    co_return std::unexpected(body_error(BodyFailure::LengthLimit, "length limit exceeded"));
  }
  co_return std::optional<std::string>(std::move(*piece));
}

asio::awaitable<BodyResult<std::string>> RequestBody::read_all() {
  std::string all;
  if (const auto declared = declared_length()) {
    // Never trust a declared length for more than a modest first allocation.
    constexpr std::uint64_t kMostReserved = 1 << 20;
    std::uint64_t reserve = std::min(*declared, kMostReserved);
    if (state_->limit) reserve = std::min<std::uint64_t>(reserve, *state_->limit);
    all.reserve(static_cast<std::size_t>(reserve));
  }
  for (;;) {
    auto piece = co_await read_some();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return all;
    all += **piece;
  }
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// The call itself is inside the try, so an exception thrown before there is a coroutine to await,
// as by an empty std::function, becomes the 500 too.
asio::awaitable<Response> call_service(const Service& service, Request& request) {
  try {
    Response response = co_await service(request);
    co_return response;
  } catch (...) {
  }
  co_return service_failure_reply();
}

Response service_failure_reply() {
  log_error("request handler failed with an exception");
  return Response::text(500, "Internal Server Error");
}

// The parts are views into the target's bytes, which must stay in place as long as they are used.
// "/a?" gives an empty query, "/a" none.
void split_target(Request& request) {
  const std::string_view t = request.target;
  auto split_path = [&](std::string_view rest) {
    const auto q = rest.find('?');
    request.path = rest.substr(0, q);
    if (q != std::string_view::npos) request.query = rest.substr(q + 1);
  };
  if (t.empty() || t.front() == '/' || t == "*") {
    split_path(t);
    return;
  }
  const auto scheme_end = t.find("://");
  if (scheme_end == std::string_view::npos) {
    request.authority = t;  // the authority form of CONNECT
    return;
  }
  const std::string_view after = t.substr(scheme_end + 3);
  const auto authority_end = after.find_first_of("/?#");
  request.authority = after.substr(0, authority_end);
  std::string_view rest = authority_end == std::string_view::npos ? std::string_view() : after.substr(authority_end);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  split_path(rest);
  if (request.path.empty()) request.path = "/";
}

void accepted_credential(const ConnectionInfo& connection) {
  if (connection.standing) connection.standing->authenticated();
}

bool status_has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

}  // namespace tarnwick::serve
