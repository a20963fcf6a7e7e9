/*
 * Runs the accept loops of the two listeners and the life of each connection. A listener races its
 * accept loop against the shutdown signal; the loop hands accepted sockets to a callback, which
 * adds a ConnectionControl to the listener's ConnectionSet and spawns a detached coroutine that
 * holds the ticket. That coroutine fills a ServeContext and gives its stream to
 * detail::serve_stream. Once the race is over, the listener closes its acceptor and deals with
 * open connections through the set alone. The service is one const object shared by a listener's
 * connections, so its calls may overlap on different executors.
 */
#include "serve/listeners.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <functional>
#include <string_view>

#include "platform/socket_owner.hpp"
#include "serve/connection.hpp"
#include "serve/connection_executor.hpp"
#include "serve/http_layers.hpp"
#include "serve/serve_log.hpp"

namespace tarnwick::serve {
using core::Error;
using core::ErrorKind;
using core::Status;

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using detail::ConnectionControl;
using detail::ConnectionSet;
using detail::ServeContext;
namespace beast = boost::beast;

namespace {

using SharedService = std::shared_ptr<const Service>;

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The timer runs on the awaiting coroutine's executor. A cancelled wait throws from here, so a
// shutdown does not have to sit out the pause.
asio::awaitable<void> pause(Duration how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

// The error codes keep a peer that has already gone from throwing here: its endpoint is then left
// at the default value.
ConnectionInfo connection_info(const tcp::socket& socket, bool local_listener, bool tls) {
  ConnectionInfo info;
  boost::system::error_code ec;
  info.peer = socket.remote_endpoint(ec);
  info.local = socket.local_endpoint(ec);
  info.local_listener = local_listener;
  info.tls = tls;
  return info;
}

// Errors of the listening socket itself, after which no accept can work.
bool listener_broken(const boost::system::error_code& ec) {
  // Running out of descriptors is not in this list: it can pass once connections close, so it gets
  // the pause and another try.
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument || ec == asio::error::not_socket ||
         ec == asio::error::operation_not_supported;
}

// The loopback listener serves its own user (and root, and the pools'
// owner when an installed server runs as its own account) only: anyone
// else on the machine could otherwise use the owner's pools without a key.
bool peer_is_local_user(const ConnectionInfo& info) {
  // Zeroed storage large enough for either family: an IPv4 endpoint fills only the front of it, an
  // IPv6 one more, and the rest stays zero.
  sockaddr_storage peer{};
  sockaddr_storage local{};
  std::memcpy(&peer, info.peer.data(), info.peer.size());
  std::memcpy(&local, info.local.data(), info.local.size());
  const auto owner = platform::tcp_peer_owner(peer, local);
  // An owner that cannot be looked up is treated as a stranger, so a failed lookup refuses the
  // connection instead of letting it through.
  if (!owner) {
    log_warn("refused a loopback connection whose owner could not be found: {}", std::strerror(owner.error()));
    return false;
  }
  if (*owner == 0 || *owner == platform::effective_uid() || platform::is_served_local_account(*owner)) return true;
  log_warn("refused a loopback connection of another user (uid {})", *owner);
  return false;
}

// Takes the place of the service on a refused connection, so each request there gets this 403 and
// none reaches the real handlers. The body is moved out and drained before the reply is built.
asio::awaitable<Response> refuse_other_user(Request& request) {
  auto drain = drain_request_body(std::move(request.body));
  co_await std::move(drain);
  Response response;
  response.status = 403;
  response.headers.set("content-type", "application/json");
  response.headers.set("tarnwick-version", "0");
  response.body = std::string(R"({"error":{"kind":"Permission","message":"untrusted local request origin"}})");
  co_return response;
}

// The unnamed ticket is not used in the body; as a parameter it lives in the coroutine's frame and
// is given up only when the connection's coroutine is destroyed.
asio::awaitable<void> local_connection(tcp::socket socket, LocalListenerSettings settings, SharedService service,
                                       std::shared_ptr<ConnectionControl> control, ConnectionSet::Ticket) {
  ServeContext context{std::move(service), settings.connection, connection_info(socket, true, false)};
  // The owner is looked up once, before any byte is read, and the verdict holds for all requests
  // of the connection. Replacing the service, not dropping the socket, lets the client read why it
  // was refused in whichever HTTP version it speaks.
  if (settings.local_user_only && !peer_is_local_user(context.info))
    context.service = std::make_shared<const Service>(&refuse_other_user);
  detail::PlainStream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    // Without TLS there is no ALPN choice to pass on, so the protocol is left open and the first
    // bytes decide it.
    co_await detail::serve_stream(stream, buffer, std::nullopt, context, *control);
  } catch (...) {
    // A failed connection ends alone.
  }
}

// Shared by the accept loop, which passes no peer and so uses the socket's own remote endpoint,
// and by serve_remote_connection, whose caller names the peer.
asio::awaitable<void> remote_connection(tcp::socket socket, std::optional<tcp::endpoint> peer,
                                        std::shared_ptr<asio::ssl::context> tls, RemoteListenerSettings settings,
                                        SharedService service, std::shared_ptr<ConnectionControl> control,
                                        ConnectionSet::Ticket) {
  const auto start = std::chrono::steady_clock::now();
  ServeContext context{std::move(service), settings.connection, connection_info(socket, false, true)};
  if (peer) context.info.peer = *peer;
  context.info.standing = control->standing();
  try {
    detail::TlsStream stream(std::move(socket), *tls);
    auto& tcp = beast::get_lowest_layer(stream);
    {
      // Closing the socket makes a pending handshake finish with an error. The inner block removes
      // this hook before serve_stream takes over the control, and the lambda's reference to `tcp`
      // cannot outlive the stream.
      detail::HookScope hooks(*control, {}, [&tcp] { tcp.close(); });
      // Tested after the hook is in place: an abort that came earlier found no hook to call, and
      // would go unnoticed if the test came first.
      if (control->aborted()) co_return;
      // An absolute deadline counted from `start`, so time spent before the handshake is included:
      // with the default 5 seconds, a handshake begun 1 second in has 4 left.
      tcp.expires_at(start + settings.tls_handshake_timeout);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      // The deadline stays set on the stream for later operations too; left in place, it would cut
      // off the HTTP exchange that follows.
      tcp.expires_never();
      if (ec) {
        tcp.close();
        co_return;
      }
    }
    std::optional<detail::Protocol> protocol;
    const unsigned char* alpn = nullptr;
    unsigned int alpn_length = 0;
    // The name is not zero-terminated, so its length is compared before its bytes. With no ALPN
    // choice the length is 0, and `protocol` stays empty just as it does for any choice other than
    // "h2"; the first bytes then decide.
    SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_length);
    if (alpn_length == 2 && std::memcmp(alpn, "h2", 2) == 0) protocol = detail::Protocol::Http2;
    beast::flat_buffer buffer;
    co_await detail::serve_stream(stream, buffer, protocol, context, *control);
  } catch (...) {
    // A failed connection ends alone.
  }
}

// The listener's own handle on the shared configuration: every handshake
// uses it, and it keeps its own reference to the context.
std::shared_ptr<asio::ssl::context> ssl_context(const secure_serve::TlsServerConfig& config) {
  // The asio context takes over the handle it is given and frees it when destroyed. The extra
  // reference balances that free; without it the configuration would be left with a dangling
  // context.
  SSL_CTX_up_ref(config.native());
  return std::make_shared<asio::ssl::context>(config.native());
}

using StartConnection = std::function<void(tcp::socket, const asio::any_io_executor& strand)>;

// Accepts connections, each onto the next of `contexts` when given (one
// thread each: no strand), else onto a strand of its own, and hands them
// to `start`. A failed accept is logged as `failure_text` and retried
// after a pause; when `broken` is given, a failure of the listening socket itself
// ends the loop and is kept there instead. Ends when cancelled.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::string_view failure_text, Duration pause_after_failure,
                                  const ConnectionContexts* contexts, std::optional<Error>* broken,
                                  const StartConnection& start) {
  for (;;) {
    // Picked before the accept because the new socket is created on it. The executor passed to
    // `start` is therefore the socket's own, and the connection's coroutine can be spawned there
    // without moving the socket.
    const asio::any_io_executor strand =
        contexts ? detail::connection_executor(contexts->next(acceptor.get_executor()), contexts->single_threaded())
                 : detail::connection_executor(acceptor.get_executor());
    // The error comes back as a value, not an exception, so one failed accept does not end the
    // loop.
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      // Replies and stream pieces go out as they are written, not held
      // back for the client's delayed acknowledgement.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      start(std::move(socket), strand);
      continue;
    }
    // Cancellation is looked at before the error is judged, so the accept aborted by a shutdown is
    // neither logged nor retried.
    const bool stopped = co_await cancelled();
    if (stopped) co_return;
    // Without `broken`, as on the HTTPS listener, every error takes the path of warning, pause and
    // retry.
    if (broken && listener_broken(ec)) {
      *broken = Error(ErrorKind::Io).with_message("server failed").with_io_source(ec.value());
      co_return;
    }
    log_warn("{}: {}", failure_text, ec.message());
    co_await pause(pause_after_failure);
  }
}

asio::awaitable<void> accept_local(tcp::acceptor& acceptor, SharedService service, LocalListenerSettings settings,
                                   std::shared_ptr<ConnectionSet> connections, std::optional<Error>& failure) {
  // Captures by reference, which holds because this coroutine stays suspended, with its frame
  // alive, for as long as accept_loop can call the lambda.
  const StartConnection start = [&](tcp::socket socket, const asio::any_io_executor& strand) {
    auto control = std::make_shared<ConnectionControl>(strand);
    // Added before the coroutine is spawned, so a shutdown that follows at once already finds this
    // connection in the set.
    auto ticket = connections->add(control);
    asio::co_spawn(strand, local_connection(std::move(socket), settings, service, std::move(control), std::move(ticket)),
                   asio::detached);
  };
  auto accepting = accept_loop(acceptor, "failed to accept connection", settings.accept_failure_pause,
                               settings.contexts.get(), &failure, start);
  co_await std::move(accepting);
}

asio::awaitable<Status> local_listener(tcp::acceptor acceptor, SharedService service, ShutdownReceiver shutdown,
                                       LocalListenerSettings settings) {
  auto connections = std::make_shared<ConnectionSet>();
  std::optional<Error> failure;
  // The first side to finish cancels the other. Index 0 means the accept loop returned, which
  // without a cancel happens only when the listening socket broke; index 1 means shutdown was
  // requested.
  auto serving = accept_local(acceptor, service, settings, connections, failure) || wait_for_shutdown(shutdown);
  auto outcome = co_await std::move(serving);
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (outcome.index() == 0) {
    // The server ended by itself.
    connections->abort_all();
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return Status{};
  }
  // The acceptor is closed by now, so no newcomer can join the set while it drains.
  connections->graceful_all();
  auto drain = within(connections->wait_empty(), settings.drain_timeout);
  const bool drained = co_await std::move(drain);
  if (!drained) {
    connections->abort_all();
    // Returned right after the abort, without waiting for the aborted connections to end.
    co_return fail(Error(ErrorKind::Io)
                       .with_message("server shutdown timed out")
                       .with_hint("Requests still in progress when the server stopped were cut off after the "
                                  "drain limit."));
  }
  co_return Status{};
}

asio::awaitable<void> accept_remote(tcp::acceptor& acceptor, SharedService service,
                                    std::shared_ptr<asio::ssl::context> tls, RemoteListenerSettings settings,
                                    std::shared_ptr<ConnectionSet> connections) {
  const StartConnection start = [&](tcp::socket socket, const asio::any_io_executor& strand) {
    const auto now = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    // On failure this gives a default address and sets `ec`, which the test below turns into a
    // refusal.
    asio::ip::address peer = socket.remote_endpoint(ec).address();
    // On a dual-stack socket an IPv4 client shows up as a mapped IPv6 address. It is turned back
    // into plain IPv4, so a client counts as one address in either form.
    if (peer.is_v6() && peer.to_v6().is_v4_mapped()) peer = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
    // A newcomer that finds no room is refused without a word: no TLS, no
    // reply, nothing logged.
    if (ec || !connections->admit(peer, now, settings.max_connections, settings.max_keyless_per_address)) {
      socket.close(ec);
      return;
    }
    // The same `now` served the admission. With the default grace, a connection accepted at second
    // 10 is protected until second 12, unless it sends a request earlier.
    auto standing = std::make_shared<ConnectionStanding>(peer, now + settings.keyless_grace);
    auto control = std::make_shared<ConnectionControl>(strand, std::move(standing));
    // Nothing suspends between `admit` and this call, so no other accept of this listener can take
    // the room just granted.
    auto ticket = connections->add(control);
    asio::co_spawn(strand,
                   remote_connection(std::move(socket), std::nullopt, tls, settings, service, std::move(control),
                                     std::move(ticket)),
                   asio::detached);
  };
  auto accepting = accept_loop(acceptor, "failed to accept TLS connection", settings.accept_failure_pause,
                               settings.contexts.get(), nullptr, start);
  co_await std::move(accepting);
}

asio::awaitable<void> remote_listener(tcp::acceptor acceptor, SharedService service,
                                      std::shared_ptr<asio::ssl::context> tls, ShutdownReceiver shutdown,
                                      RemoteListenerSettings settings) {
  auto connections = std::make_shared<ConnectionSet>();
  auto serving = accept_remote(acceptor, service, tls, settings, connections) || wait_for_shutdown(shutdown);
  // The outcome is not examined: this accept loop has no way to report a broken socket, so both
  // ends lead to the same drain.
  co_await std::move(serving);
  // As on the loopback listener: nobody new is let in, idle connections
  // close, the streams end on the routers' own shutdown, and only requests
  // in progress are waited for.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  connections->graceful_all();
  auto drain = within(connections->wait_empty(), settings.drain_timeout);
  const bool drained = co_await std::move(drain);
  if (!drained) {
    connections->abort_all();
    // Unlike the loopback listener, this one also waits for the aborted connections, and without a
    // time limit, so it ends only once the set is empty.
    co_await connections->wait_empty();
  }
}

}  // namespace

asio::awaitable<Status> serve_local_listener(tcp::acceptor listener, Service service, ShutdownReceiver shutdown,
                                             LocalListenerSettings settings) {
  // Its parts race one another: they share a strand.
  const asio::any_io_executor strand = asio::make_strand(listener.get_executor());
  auto shared = std::make_shared<const Service>(std::move(service));
  Status result;
  try {
    // The listener runs on the strand while the caller waits on its own executor. Settings are
    // copied and the acceptor moved, so nothing here depends on the caller's objects.
    auto run = asio::co_spawn(strand, local_listener(std::move(listener), shared, std::move(shutdown), settings),
                              asio::use_awaitable);
    result = co_await std::move(run);
  } catch (...) {
    // An escaped exception becomes an ordinary status, so the caller has one kind of failure to
    // handle.
    result = fail(ErrorKind::Internal, "server listener task failed");
  }
  co_return result;
}

asio::awaitable<void> accept_remote_connections(tcp::acceptor listener, Service service,
                                                std::shared_ptr<const secure_serve::TlsServerConfig> tls,
                                                ShutdownReceiver shutdown, RemoteListenerSettings settings) {
  const asio::any_io_executor strand = asio::make_strand(listener.get_executor());
  auto shared = std::make_shared<const Service>(std::move(service));
  try {
    // The TLS context is made once and shared by all connections of this listener. It is made
    // inside the try block, so a failure there also just ends the task.
    auto run = asio::co_spawn(
        strand, remote_listener(std::move(listener), shared, ssl_context(*tls), std::move(shutdown), settings),
        asio::use_awaitable);
    co_await std::move(run);
  } catch (...) {
    // This task has no error of its own.
  }
}

asio::awaitable<void> serve_remote_connection(tcp::socket socket, tcp::endpoint peer,
                                              std::shared_ptr<const secure_serve::TlsServerConfig> tls,
                                              RemoteListenerSettings settings, Service service) {
  // A connection lives on a strand of its own (its timers too).
  const asio::any_io_executor strand = detail::connection_executor(socket.get_executor());
  boost::system::error_code ec;
  // Read before the release below, after which the old socket has no handle left to ask.
  const auto protocol = socket.local_endpoint(ec).protocol();
  // A socket's executor is fixed when it is constructed, so the native handle is moved into a new
  // socket built on the strand.
  tcp::socket own(strand);
  own.assign(protocol, socket.release(ec), ec);
  if (ec) co_return;
  own.set_option(tcp::no_delay(true), ec);
  // Its client is keyless until it shows a credential, as on the listener.
  auto control = std::make_shared<ConnectionControl>(
      strand, std::make_shared<ConnectionStanding>(peer.address(), std::chrono::steady_clock::now() + settings.keyless_grace));
  // The empty ticket means that this connection is in no ConnectionSet: a listener's connection
  // limits and shutdown drain do not apply to it.
  auto task = remote_connection(std::move(own), peer, ssl_context(*tls), settings,
                                std::make_shared<const Service>(std::move(service)), std::move(control), {});
  auto run = asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  // Awaited, not detached as in the listeners, so the call returns only when the connection has
  // ended.
  co_await std::move(run);
}

}  // namespace tarnwick::serve
