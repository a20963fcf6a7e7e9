// The server's one request/response model. Both protocol front ends (HTTP/1.1
// and HTTP/2, plain or over TLS) turn what arrives into a `Request`, hand it
// to a `Service` and send the `Response` it gives back; the router, the
// layers, the guards and the handlers are written against this model alone.
//
// Threads: a service is called on its connection's executor (one thread of
// the runtime, or a strand of the connection's own) and is a coroutine
// there. The request body must be read from that coroutine (or coroutines
// it awaits on the same executor); nothing else of a request or response
// needs that executor.
//
//   Request   method, raw target with its undecoded path and query, version,
//             header fields, connection information, the body (pulled on
//             demand) and the "client gone" signal.
//   Response  status, header fields, and a body: whole bytes, or a stream the
//             front end pulls piece by piece as the client takes them.
//   Service   a coroutine Request -> Response (see call_service).
//
// HEAD: the front end sends the headers a GET reply would have (the length
// of a whole body, the chunked framing of a stream) and no body; a streamed
// body is then dropped unread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "serve/http_headers.hpp"
#include "serve/permits.hpp"
#include "serve/waker.hpp"

namespace tarnwick::serve {

enum class HttpVersion : std::uint8_t { Http10, Http11, Http2 };

// What a connection of the HTTPS listener has shown of itself. One that
// presented an accepted credential (a key, a browser session, an OAuth
// token) is a user for the rest of its life: its replies may wait for its
// reader as long as they last, and it is never closed to make room. Any
// other is keyless: each of its replies must be written within the
// listener's time for it, and it may be closed for a newcomer once it has
// sent a request that showed no credential or its grace after the accept
// has passed. Thread-safe.
class ConnectionStanding {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  ConnectionStanding(asio::ip::address peer, TimePoint grace_end) : peer_(peer), grace_end_(grace_end) {}

  // A request carried a credential that passed (guards and handlers).
  void authenticated() { user_.store(true, std::memory_order_release); }
  // A request was judged without one.
  void judged_keyless() { judged_.store(true, std::memory_order_release); }

  bool user() const { return user_.load(std::memory_order_acquire); }
  // Whether it may be closed to make room for a newcomer.
  bool replaceable(TimePoint now) const {
    return !user() && (judged_.load(std::memory_order_acquire) || now >= grace_end_);
  }
  const asio::ip::address& peer() const { return peer_; }

 private:
  const asio::ip::address peer_;
  const TimePoint grace_end_;
  std::atomic<bool> user_{false};
  std::atomic<bool> judged_{false};
};

// Where a request came from: on both listeners every request carries it.
struct ConnectionInfo {
  asio::ip::tcp::endpoint peer;   // the client's end of the TCP connection
  asio::ip::tcp::endpoint local;  // the server's end
  bool local_listener = false;    // accepted by the loopback listener
  bool tls = false;               // served over TLS
  // Null on the loopback listener, whose every connection is a user.
  std::shared_ptr<ConnectionStanding> standing;
  // The storage permits the connection's requests hold together: made with
  // the connection's info, shared by every request's copy of it.
  PermitHolder storage;

  bool user() const { return !standing || standing->user(); }
};

// Marks a connection a user: one of its requests presented a credential
// that passed.
void accepted_credential(const ConnectionInfo& connection);

// Raised by the front end once the client can no longer receive the reply:
// the connection closed or failed, or (HTTP/2) the stream was reset. A long
// producer polls `gone()` or waits for it. Thread-safe.
class ClientGone {
 public:
  bool gone() const { return flag_.value(); }
  // Completes when the client has gone (at once if it has).
  asio::awaitable<void> wait() { return flag_.wait_true(); }
  // Rings `waker` when the client goes (and once at once).
  void watch(const std::shared_ptr<Waker>& waker) { flag_.watch(waker); }
  // Front ends only.
  void set() { flag_.set(true); }

 private:
  WatchedFlag flag_;
};

// ---- Request body -------------------------------------------------------

// Why a body read failed. `LengthLimit` and `TimedOut` are the layers'
// (http_layers.hpp); `Transport` is the connection's.
enum class BodyFailure : std::uint8_t { LengthLimit, TimedOut, Transport };

struct BodyError {
  BodyFailure failure = BodyFailure::Transport;
  core::Error error;
};

template <typename T>
using BodyResult = std::expected<T, BodyError>;

// What a front end supplies: the body bytes as they arrive. One read at a
// time; a read must honour cancellation.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next bytes, never empty while the body goes on; empty at its end.
  virtual asio::awaitable<core::Result<std::string>> read() = 0;
  // What `read` would give without waiting, when it is already there (the
  // bytes came with the header); nothing when `read` has to wait.
  virtual std::optional<core::Result<std::string>> try_read() { return std::nullopt; }
  // The length the request declared (Content-Length), when it did.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // Whether the body has been read to its end.
  virtual bool finished() const = 0;
};

// The state a body shares between its reader and the front end.
struct BodyState {
  std::shared_ptr<BodySource> source;  // null: no body at all
  std::optional<std::size_t> limit;
  std::chrono::steady_clock::duration idle_timeout{};  // zero: none
  // Reads fail once this passes, however the body trickles in.
  std::chrono::steady_clock::time_point read_deadline = std::chrono::steady_clock::time_point::max();
  std::uint64_t received = 0;
  // Set once the rest of the body will never be read (over the limit, timed
  // out, drained after a refusal): the front end does not reuse the
  // connection for another request (HTTP/1); on HTTP/2 whatever still
  // arrives on the stream is dropped.
  bool refused = false;
};

// The body of one request, pulled by whoever needs it. Move-only: one owner
// reads it, and only until the service has returned its reply (reads after
// that fail). The size limit, the idle timeout and the read deadline are set
// by layers and apply to every read; a read that breaks one of them fails and
// refuses the body.
class RequestBody {
 public:
  RequestBody() : state_(std::make_shared<BodyState>()) {}  // an empty body
  explicit RequestBody(std::shared_ptr<BodySource> source);
  // Front ends: this body made afresh for `source` (null: no body), on the
  // state it had when nothing else holds that any more.
  void renew(std::shared_ptr<BodySource> source);
  RequestBody(RequestBody&&) noexcept = default;
  RequestBody& operator=(RequestBody&&) noexcept = default;
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // The next piece, or nothing at the end of the body.
  asio::awaitable<BodyResult<std::optional<std::string>>> read_some();
  // The whole body. Fails with `LengthLimit` as soon as the declared length
  // or the bytes received pass the limit (nothing more is read then).
  asio::awaitable<BodyResult<std::string>> read_all();

  void set_limit(std::optional<std::size_t> limit) { state_->limit = limit; }
  std::optional<std::size_t> limit() const { return state_->limit; }
  // Every read fails with `TimedOut` when this long passes without a new
  // piece of body; zero turns the timeout off.
  void set_idle_timeout(std::chrono::steady_clock::duration timeout) { state_->idle_timeout = timeout; }
  // Every read fails with `TimedOut` from this moment on.
  void set_read_deadline(std::chrono::steady_clock::time_point deadline) { state_->read_deadline = deadline; }

  std::optional<std::uint64_t> declared_length() const;
  bool finished() const;
  std::uint64_t received() const { return state_->received; }
  // Gives up on the rest of the body (see BodyState::refused).
  void refuse() { state_->refused = true; }

  // Front ends: the shared state, to see afterwards how far it was read.
  const std::shared_ptr<BodyState>& state() const { return state_; }
  // Layers: one read from the source under no limit and no timeout.
  asio::awaitable<core::Result<std::string>> read_raw();

 private:
  std::shared_ptr<BodyState> state_;
};

// ---- Request ------------------------------------------------------------

// The text of a request (method, target and its parts, header fields) is
// views: the HTTP/1.1 front end parses it in place in the connection's read
// buffer and keeps those bytes where they are until the service has
// returned and nothing of the request is used any more. A front end or test
// that cannot lend stable bytes copies them into the request's store (`own`,
// `RequestHeaders::add`). Whatever outlives the service's call copies what
// it needs.
struct Request {
  std::string_view method;  // as received, case kept ("GET", "HEAD", ...)
  // The request target as received (HTTP/2: ":path"), and its path and
  // query split at the first "?" without any decoding. An absolute-form
  // target ("http://host/p?q") gives its path ("/" when it has none) and its
  // authority; "*" stays "*".
  std::string_view target;
  std::string_view path;
  std::optional<std::string_view> query;  // nothing without "?"
  // The URI's authority: ":authority" on HTTP/2, the authority of an
  // absolute-form target on HTTP/1. HTTP/2 requests carry no Host header
  // unless the client sent one (none of the usual clients does): a check of
  // the host takes this one when there is no Host header, as anything that
  // hands an HTTP/2 request on as HTTP/1.1 does.
  std::optional<std::string_view> authority;
  HttpVersion version = HttpVersion::Http11;
  RequestHeaders headers;  // names in lower case, in order received
  ConnectionInfo connection;
  RequestBody body;
  std::shared_ptr<ClientGone> client = std::make_shared<ClientGone>();
  // Copies of text that has no stable place of its own.
  TextStore owned;

  // A copy of `text` that lives as long as the request.
  std::string_view own(std::string_view text) { return owned.keep(text); }
  bool is_head() const { return method == "HEAD"; }
};

// ---- Response -----------------------------------------------------------

// One step of a streamed body.
struct StreamPiece {
  enum class Kind : std::uint8_t {
    Data,   // the next bytes of the body
    End,    // the body ended cleanly
    Abort,  // the body failed: the response is abandoned without its proper
            // end (HTTP/1: the chunked body is not terminated and the
            // connection closes; HTTP/2: the stream is reset)
  };
  Kind kind = Kind::End;
  std::string data;

  static StreamPiece bytes(std::string data) { return {Kind::Data, std::move(data)}; }
  static StreamPiece end() { return {Kind::End, {}}; }
  static StreamPiece abort() { return {Kind::Abort, {}}; }
};

// A body the front end pulls. `poll` never waits: it gives the next piece,
// or nothing when none is ready yet, in which case the stream rings `waker`
// once one may be (from any thread). The front end polls only when it can
// send more (back-pressure), and drops the stream as soon as the body ended
// or the client went away, whether or not the producer is busy: a producer
// learns of that at its next send (see body_channel.hpp).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual std::optional<StreamPiece> poll(const std::shared_ptr<Waker>& waker) = 0;
};

struct Response {
  unsigned status = 200;
  // Framing fields (content-length, transfer-encoding) are the front end's
  // and are replaced; connection-specific fields are dropped on HTTP/2.
  HttpHeaders headers;
  std::variant<std::string, std::unique_ptr<BodyStream>> body;

  // A reply with a plain-text body ("text/plain; charset=utf-8").
  static Response text(unsigned status, std::string body);
  bool streamed() const { return std::holds_alternative<std::unique_ptr<BodyStream>>(body); }
};

// ---- Service ------------------------------------------------------------

// The application behind a listener. Called once per request, on the
// connection's executor; the front end awaits the reply before it sends it.
// The request is the front end's and lives until the reply is returned: it
// is passed on by reference, never moved, and whatever of it must outlive
// the call (a streamed reply's producer) is copied.
using Service = std::function<asio::awaitable<Response>(Request&)>;

// What the front ends run: the service's reply, or 500 with a plain-text
// body when the service throws (nothing of the exception is logged but that
// it happened).
asio::awaitable<Response> call_service(const Service& service, Request& request);
// That 500 reply, after the log line: for a front end that awaits the
// service itself.
Response service_failure_reply();

// Splits a request target into the path, query and authority of `request`.
void split_target(Request& request);

// Whether a reply of this status carries no body (1xx, 204, 304).
bool status_has_no_body(unsigned status);

}  // namespace tarnwick::serve
