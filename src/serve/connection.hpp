// Inside the engine: what a listener keeps of its connections, and the two
// protocol front ends over a plain or TLS byte stream. Not for use outside
// src/serve.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "serve/http_model.hpp"
#include "serve/listeners.hpp"
#include "serve/waker.hpp"

namespace tarnwick::serve::detail {

namespace beast = boost::beast;

using PlainStream = beast::tcp_stream;
using TlsStream = asio::ssl::stream<beast::tcp_stream>;
using TimePoint = std::chrono::steady_clock::time_point;

// A listener's handle on one connection: asks it to finish gracefully (no
// new requests; idle connections close) or to stop now. The requests may
// come from any thread; the hooks run on the connection's executor, and the
// connection replaces them as it goes from phase to phase.
class ConnectionControl : public std::enable_shared_from_this<ConnectionControl> {
 public:
  explicit ConnectionControl(asio::any_io_executor strand, std::shared_ptr<ConnectionStanding> standing = nullptr)
      : strand_(std::move(strand)), standing_(std::move(standing)) {}

  void request_graceful();
  void request_abort();

  // On the connection's executor only.
  bool graceful() const { return graceful_; }
  bool aborted() const { return aborted_; }
  // A hook set after its request came is run at once.
  void set_hooks(std::function<void()> on_graceful, std::function<void()> on_abort);
  void clear_hooks() { set_hooks({}, {}); }

  // What the connection has shown of itself; null where none is kept.
  const std::shared_ptr<ConnectionStanding>& standing() const { return standing_; }

 private:
  asio::any_io_executor strand_;
  std::shared_ptr<ConnectionStanding> standing_;
  bool graceful_ = false;
  bool aborted_ = false;
  std::function<void()> on_graceful_;
  std::function<void()> on_abort_;
};

// Clears the hooks of a phase when the phase ends: they refer to its state.
class HookScope {
 public:
  HookScope(ConnectionControl& control, std::function<void()> on_graceful, std::function<void()> on_abort)
      : control_(control) {
    control_.set_hooks(std::move(on_graceful), std::move(on_abort));
  }
  ~HookScope() { control_.clear_hooks(); }
  HookScope(const HookScope&) = delete;
  HookScope& operator=(const HookScope&) = delete;

 private:
  ConnectionControl& control_;
};

// The live connections of one listener.
class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
 public:
  // Membership of one connection: it leaves the set when this is dropped
  // (at the end of its task, however the task ends).
  class Ticket {
   public:
    Ticket() = default;
    Ticket(std::shared_ptr<ConnectionSet> set, std::uint64_t id) : set_(std::move(set)), id_(id) {}
    Ticket(Ticket&& other) noexcept : set_(std::move(other.set_)), id_(other.id_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (set_) set_->remove(id_);
    }

   private:
    std::shared_ptr<ConnectionSet> set_;
    std::uint64_t id_ = 0;
  };

  Ticket add(std::shared_ptr<ConnectionControl> control);
  std::size_t size() const;
  // Whether a newcomer from `peer` is served. Room is made by aborting a
  // keyless connection that may be replaced (ConnectionStanding): the
  // oldest of `peer` when `peer` already holds `per_address` keyless
  // connections, else the oldest of all when the set holds `most`. False
  // when there is none to replace where room is needed. Connections without
  // a standing are not keyless; those already aborted for a newcomer hold
  // no place.
  bool admit(const asio::ip::address& peer, TimePoint now, std::size_t most, std::size_t per_address);
  void graceful_all();
  void abort_all();
  // Completes once the set is empty. Cancellable.
  asio::awaitable<void> wait_empty();

 private:
  void remove(std::uint64_t id);

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<ConnectionControl>> live_;
  std::unordered_set<std::uint64_t> making_room_;  // aborted for a newcomer, not yet gone
  std::uint64_t next_id_ = 1;
  WatchedFlag removed_;  // rung on every removal
};

// What every request of one connection shares.
struct ServeContext {
  std::shared_ptr<const Service> service;
  ConnectionSettings settings;
  ConnectionInfo info;
};

// What a front end takes from a streamed body at once: the data of every
// piece that is ready (up to about `most` bytes, so that a quick producer's
// pieces go out in few writes), and how the body ended, if it did.
struct Pulled {
  bool ready = false;  // anything at all; else the waker rings later
  std::string data;
  std::optional<StreamPiece::Kind> end;  // End or Abort
};
Pulled pull_ready(BodyStream& body, const std::shared_ptr<Waker>& waker, std::size_t most);

// A reply field that could split the reply or break its framing (CR, LF
// or NUL anywhere, ':' in the name, an empty name) is never sent.
bool sendable(const HttpHeader& field);

// Writes all of `buffers`. On the plain stream (made non-blocking by
// serve_stream) what the socket takes at once is written without waiting,
// and so without a hand-off through the scheduler; only the rest waits.
template <class Stream, class Buffers>
asio::awaitable<boost::system::error_code> write_all(Stream& stream, const Buffers& buffers) {
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    boost::system::error_code ec;
    const std::size_t n = stream.socket().write_some(buffers, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(ec ? 0 : n);
    if (beast::buffer_bytes(rest) == 0) co_return boost::system::error_code{};
    auto [failed, written] = co_await asio::async_write(stream, rest, asio::as_tuple(asio::use_awaitable));
    co_return failed;
  } else {
    auto [failed, written] = co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
    co_return failed;
  }
}

// Waits until cancelled: the part of a race that must never win.
asio::awaitable<void> forever();

enum class Protocol : std::uint8_t { Http1, Http2 };

// Reads until the first bytes tell the protocol: the HTTP/2 client preface,
// or anything else for HTTP/1. Nothing when the connection ends first. The
// bytes read stay in `buffer` for the front end.
template <class Stream>
asio::awaitable<std::optional<Protocol>> detect_protocol(Stream& stream, beast::flat_buffer& buffer);

// The front ends: serve requests until the connection ends. `buffer` holds
// bytes already read. `first_deadline` bounds the first HTTP/1 header
// (counted from when the connection began to wait for it).
template <class Stream>
asio::awaitable<void> serve_http1(Stream& stream, beast::flat_buffer& buffer, const ServeContext& context,
                                  ConnectionControl& control, TimePoint first_deadline);
template <class Stream>
asio::awaitable<void> serve_http2(Stream& stream, beast::flat_buffer& buffer, const ServeContext& context,
                                  ConnectionControl& control);

// Detects the protocol (within the HTTP/1 header limit) and serves it.
template <class Stream>
asio::awaitable<void> serve_stream(Stream& stream, beast::flat_buffer& buffer, std::optional<Protocol> known,
                                   const ServeContext& context, ConnectionControl& control);

}  // namespace tarnwick::serve::detail
