// The server's two listeners over the HTTP engine: the loopback listener for
// the local user (HTTP/1.1 and HTTP/2 without TLS, graceful shutdown) and the
// HTTPS listener for remote clients (at most 128 connections, each with its
// TLS handshake limit). Both recognise HTTP/2 per connection from its first
// bytes (the client preface); on TLS an ALPN choice of "h2" picks it too.
//
// Each listener is one coroutine; run it with co_spawn on an executor of an
// io_context. Connections run on strands of their own, over the settings'
// connection contexts when given, and call the service there
// (http_model.hpp). The run loop, in outline:
//
//   ShutdownSender shutdown;
//   auto local = co_spawn(io, serve_local_listener(std::move(local_acceptor),
//                                                  local_router, shutdown.subscribe()), use_future);
//   auto remote = co_spawn(io, accept_remote_connections(std::move(tls_acceptor), remote_router,
//                                                        tls_config, shutdown.subscribe()), use_future);
//   ... on Ctrl-C or when either ends: shutdown.request(), then collect both.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "secure_serve/tls_config.hpp"
#include "serve/connection_contexts.hpp"
#include "serve/http_model.hpp"
#include "serve/shutdown.hpp"

namespace tarnwick::serve {

using Duration = std::chrono::steady_clock::duration;

// How each connection is served.
struct ConnectionSettings {
  // HTTP/1: the whole header of a request (counted from the moment the
  // connection waits for it, so idle keep-alive connections end too).
  // Also the idle time of HTTP/2: a connection with no open stream for this
  // long is sent a GOAWAY and closed, pings answered or not.
  Duration http1_header_timeout = std::chrono::seconds(10);
  // HTTP/2 keep-alive: a PING this often, which must be answered in time;
  // none without an interval. A user's reader may be paused with the PING
  // unread behind a stream it has not taken: a user's connection with open
  // streams ends on a missed answer only when its peer's TCP has not
  // acknowledged anything meanwhile either, while bytes were on their way.
  std::optional<Duration> http2_ping_interval = std::chrono::seconds(15);
  Duration http2_ping_timeout = std::chrono::seconds(10);
  std::uint32_t http2_max_concurrent_streams = 100;
  // HTTP/2: a connection whose streams all wait for the client (for request
  // bytes, or for it to take reply bytes) ends when none of them has moved
  // on for this long; pings and window updates that let nothing through do
  // not count. Only for connections that are not users (ConnectionStanding),
  // so never on the loopback listener: a user's streams wait for its
  // reader, their memory bounded by their channels.
  Duration http2_stall_timeout = std::chrono::seconds(10);
  // A keyless connection's reply is written whole within this time from
  // its request's header, however the client opens its window or trickles
  // its body; else the connection is closed. The largest reply a keyless
  // client can ask for (a page of about 60 KB) needs 6 KB/s for that.
  Duration keyless_reply_time = std::chrono::seconds(10);
};

struct LocalListenerSettings {
  // The loopback listener keeps the library's ways: no keep-alive pings, a
  // generous header time.
  ConnectionSettings connection{.http1_header_timeout = std::chrono::seconds(30), .http2_ping_interval = std::nullopt};
  // After shutdown is requested, open connections get this long to finish.
  Duration drain_timeout = std::chrono::seconds(10);
  // A failed accept is retried after this pause.
  Duration accept_failure_pause = std::chrono::milliseconds(100);
  // Serve only the local user: a connection whose client socket belongs to
  // an account other than this process's effective user or root is
  // answered 403 "untrusted local request origin" (after a bounded drain of
  // any body) and closed.
  bool local_user_only = true;
  // Where connections run; on the acceptor's executor without.
  std::shared_ptr<const ConnectionContexts> contexts;
};

struct RemoteListenerSettings {
  ConnectionSettings connection;
  Duration tls_handshake_timeout = std::chrono::seconds(5);  // from the connection task's start
  // Room for a newcomer is made by closing a keyless connection (see
  // ConnectionSet::admit): the oldest of its own address when that address
  // holds `max_keyless_per_address` keyless connections already, else the
  // oldest of all when the listener holds `max_connections`. When none of
  // those may be replaced yet (users, or still within their grace), the
  // newcomer is closed at once. So one address never holds more than its
  // share of keyless connections, and a client with a key finds room within
  // the grace whatever one address does.
  std::size_t max_connections = 128;
  // An eighth of the listener: at least eight addresses are needed to fill
  // it with keyless connections, and a keyless browser (one connection per
  // page, a few seconds each) is far from it even behind a shared address.
  std::size_t max_keyless_per_address = 16;
  // A new connection is not closed for another before it has sent a request
  // or this long has passed: time for a client with a key to do the TLS
  // handshake and show its key even on a slow link, and short enough that
  // a listener filled with silent connections makes room within it.
  Duration keyless_grace = std::chrono::seconds(2);
  Duration drain_timeout = std::chrono::seconds(10);  // then the rest are aborted
  Duration accept_failure_pause = std::chrono::milliseconds(100);
  // Where connections run; on the acceptor's executor without.
  std::shared_ptr<const ConnectionContexts> contexts;
};

// Serves the loopback listener until shutdown is requested (or the sender
// of the channel is gone); then accepts nothing more, lets open connections
// finish the requests in progress (idle connections close at once) and
// waits for them for at most the drain timeout. Every request carries its
// connection information with `local_listener` set.
// Streams and waits do not hold the drain: the routers end them on the
// same shutdown.
// Result: nothing; `Io` "server shutdown timed out" when connections were
// still open at the drain limit (they are aborted then); `Io` "server
// failed" with the I/O error as source when the listening socket itself
// fails (a failed accept otherwise only pauses accepting).
asio::awaitable<core::Status> serve_local_listener(asio::ip::tcp::acceptor listener, Service service,
                                             ShutdownReceiver shutdown, LocalListenerSettings settings = {});

// Accepts HTTPS clients until shutdown is requested, one connection task
// each (serve_remote_connection), at most `max_connections` of them (see
// there for who makes room for a newcomer). A failed accept logs the warning "failed
// to accept TLS connection: <error>" and pauses. On shutdown it closes the
// listening socket, lets open connections finish the requests in progress
// (idle connections close at once), waits for the connection tasks for at
// most the drain timeout, aborts the rest (closes their connections and
// tells their requests the client is gone) and waits until they have ended.
asio::awaitable<void> accept_remote_connections(asio::ip::tcp::acceptor listener, Service service,
                                                std::shared_ptr<const secure_serve::TlsServerConfig> tls,
                                                ShutdownReceiver shutdown, RemoteListenerSettings settings = {});

// One HTTPS connection: the TLS handshake within the handshake limit
// (counted from the start of this call; on failure or timeout the
// connection is closed silently), then HTTP/1.1 or HTTP/2 until the
// connection ends. Nothing is reported.
asio::awaitable<void> serve_remote_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                              std::shared_ptr<const secure_serve::TlsServerConfig> tls,
                                              RemoteListenerSettings settings, Service service);

}  // namespace tarnwick::serve
