/*
 * Runs the server's life on one coroutine: it checks the settings, builds both routers, binds the
 * sockets, records and announces the addresses, then starts the listener tasks and waits until
 * they have ended. The order matters, because a bind to port 0 has its real port only once bound,
 * and the records and the banner need that port. While serving, tasks and the stop signal never
 * touch the loop's state; they post a LoopEvent to one shared channel, which the loop in
 * serve_main reads. The first event, whether a stop or the end of a task, requests shutdown for
 * all tasks, and the loop then counts their ends down to zero. The earliest recorded error becomes
 * the result. A service host stops the run through process-wide state behind a mutex, which may be
 * set before the server listens for it.
 */
#include "serve_entry/serve_main.hpp"

// g++ 12 takes the coroutine frames of some awaitables here for a mismatched
// new/delete pair (the frame's own operator new and delete are used).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "activity/activity.hpp"
#include "api/socket_address.hpp"
#include "core/pool.hpp"
#include "core/utf8.hpp"
#include "serve/http_router.hpp"
#include "serve/listeners.hpp"
#include "serve/route_table.hpp"
#include "serve/shutdown.hpp"
#include "serve/startup.hpp"
#include "serve_registry/registry.hpp"

namespace tarnwick::serve_entry {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::Status;
using core::escape_control_chars;
using core::path_text_lossy;

using api::LocalClient;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// ---- service stop request ------------------------------------------------

struct ServiceStop {
  // Guards both fields below; callbacks run only after it is released.
  std::mutex mutex;
  // Stays true once set, so a later serve_main in the same process is told to stop as soon as it
  // arms its stop signal.
  bool requested = false;
  // Callbacks registered before the request; the request empties the list, so each one runs at
  // most once.
  std::vector<std::function<void()>> waiters;
};

ServiceStop& service_stop() {
  static ServiceStop state;
  return state;
}

// Calls `notify` once the service stop is requested (at once when it was).
void on_service_stop(std::function<void()> notify) {
  ServiceStop& s = service_stop();
  {
    // The test and the push share one lock. With two separate locks a request could fall between
    // them, and the callback would join a list that has already been emptied and never run.
    std::lock_guard lock(s.mutex);
    if (!s.requested) {
      s.waiters.push_back(std::move(notify));
      return;
    }
  }
  // Reached only when the stop was already requested. The lock is released by now, so the callback
  // may itself call into the service stop functions without a deadlock.
  notify();
}

// ---- start-up ----------------------------------------------------------------

Error io_error(std::string_view message, const boost::system::error_code& ec) {
  return Error(ErrorKind::Io).with_message(message).with_io_source(ec.value());
}

// A bind failure; when another program holds the address, the hint names
// the option that chooses another.
Error bind_error(std::string_view message, const boost::system::error_code& ec, const std::string& address,
                 std::string_view option) {
  Error error = io_error(message, ec);
  // Other failures, such as a missing permission for the port, keep only the message and the
  // system error, since another address need not help there.
  if (ec == boost::system::errc::address_in_use) {
    error.set_hint("Another program holds " + address + "; choose another address with " + std::string(option) + ".");
  }
  return error;
}

// Each step runs only while `ec` is clear, so the error reported belongs to the first step that
// failed. On failure the acceptor goes out of scope and closes its socket.
Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, const tcp::endpoint& bind,
                                    std::string_view failure, std::string_view option) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(bind.protocol(), ec);
  // Must come before bind to have an effect. It lets a restarted server take its port again while
  // connections of the previous run still linger in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(bind, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(bind_error(failure, ec, api::socket_address_text(bind.address(), bind.port()), option));
  return acceptor;
}

// Asks the socket rather than the settings: with port 0 in the settings, only the socket knows the
// port the system chose.
Result<tcp::endpoint> bound_address(const tcp::acceptor& acceptor, std::string_view failure) {
  boost::system::error_code ec;
  tcp::endpoint address = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(io_error(failure, ec));
  return address;
}

// Goes to stderr, which leaves stdout free of the banner; the flush makes the line visible at
// once.
void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Unlike bind_listener this sets no reuse_address, because on Linux that option can let two UDP
// sockets share one port, and a second server would then bind without an address-in-use error.
Result<asio::ip::udp::socket> bind_udp_input(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& bind) {
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(bind.protocol(), ec);
  if (!ec) socket.bind(bind, ec);
  if (ec) {
    return std::unexpected(bind_error("failed to bind UDP input listener", ec,
                                      api::socket_address_text(bind.address(), bind.port()), "--udp=ADDRESS"));
  }
  constexpr int kBufferBytes = 131072;
  // A refused buffer size ends the start with an error instead of serving with the system's
  // default sizes.
  socket.set_option(asio::socket_base::send_buffer_size(kBufferBytes), ec);
  if (!ec) socket.set_option(asio::socket_base::receive_buffer_size(kBufferBytes), ec);
  if (ec) return std::unexpected(io_error("failed to configure UDP socket buffers", ec));
  return socket;
}

// The UDP lines of the banner for the bound address.
void add_udp_banner(std::vector<std::string>& lines, const asio::ip::udp::endpoint& address, bool udp_follow) {
  lines.push_back("UDP input: " + api::socket_address_text(address.address(), address.port()) +
                  " (JSON/Lite3, served pool directory)");
  lines.push_back("UDP delivery may lose, duplicate, or reorder messages.");
  lines.push_back("Maximum UDP message size: 65507 bytes including routing. Larger messages are discarded.");
  lines.push_back("Sending does not confirm storage. UDP has no authentication or encryption.");
  if (udp_follow) lines.push_back("UDP follow is enabled: anyone who can reach this socket can read served pools.");
  // An unspecified address is not loopback either, so a bind to all interfaces gets this line and
  // the next one.
  if (!api::is_loopback_ip(address.address())) lines.push_back("Allow only trusted senders through a protected network.");
  if (address.address().is_unspecified())
    lines.push_back("UDP input accepts messages on all interfaces; use --udp=ADDRESS to select an interface.");
}

}  // namespace

// Only builds text and prints nothing. The addresses must be the bound ones, since a configured
// port 0 would show up as port 0 in the lines.
std::vector<std::string> banner_lines(const std::string& pool_dir_text, const tcp::endpoint& local_address,
                                      const tcp::endpoint& https_address, const std::optional<std::string>& shared_address,
                                      const std::optional<asio::ip::udp::endpoint>& udp_address, bool udp_follow) {
  std::vector<std::string> lines;
  const bool all_interfaces = https_address.address().is_unspecified();
  lines.push_back("Serving " + pool_dir_text);
  lines.push_back("Local: http://" + api::socket_address_text(local_address) + "/ui");
  lines.push_back("Remote listener: " + api::socket_address_text(https_address));
  if (all_interfaces)
    lines.push_back("Remote listener accepts connections on all interfaces; use --remote-bind to select an interface.");
  // Picks one of three forms. A shared address wins whatever the bind is. Without one, a bind to
  // all interfaces has no single address to put in a URL, so the user is asked for SERVER. A bind
  // to one interface on port 9743 gives a URL made of that address and port.
  if (shared_address) {
    lines.push_back("Remote HTTPS: " + *shared_address);
  } else if (all_interfaces) {
    lines.push_back("Remote address: pass SERVER as the HTTPS URL clients will use");
  } else {
    lines.push_back("Remote HTTPS: https://" + api::socket_address_text(https_address));
  }
  if (udp_address) add_udp_banner(lines, *udp_address, udp_follow);
  lines.push_back("Create access: tarnwick --dir " + pool_dir_text + " access invite NAME");
  return lines;
}

namespace {

// Prints the banner; Io "failed to inspect UDP listener" when the UDP
// socket's bound address cannot be read.
Status print_banner(const std::string& pool_dir_text, const tcp::endpoint& local_address,
                    const tcp::endpoint& https_address, const std::optional<std::string>& shared_address,
                    const asio::ip::udp::socket* udp_socket, bool udp_follow) {
  std::optional<asio::ip::udp::endpoint> udp_address;
  if (udp_socket) {
    boost::system::error_code ec;
    udp_address = udp_socket->local_endpoint(ec);
    if (ec) return std::unexpected(io_error("failed to inspect UDP listener", ec));
  }
  for (const std::string& line :
       banner_lines(pool_dir_text, local_address, https_address, shared_address, udp_address, udp_follow))
    print_line(line);
  return {};
}

// The options that start this server again as it runs now: the listeners'
// bound addresses (so a port 0 becomes the port in use) before the rest,
// which the serve entry recorded.
void record_running_options(serve::RunningOptions& running, const tcp::endpoint& local_address,
                            const tcp::endpoint& https_address, const asio::ip::udp::socket* udp_socket,
                            bool udp_follow) {
  // The new words go in front of those already there. If the entry recorded "--tls-cert" and a
  // path, the result is "--bind", the address, "--tls-cert" and the path, with any UDP words in
  // between. Because it prepends, a second call on the same object would repeat the listener
  // words.
  std::vector<std::string> words{"--bind", api::socket_address_text(local_address.address(), local_address.port())};
  if (udp_socket) {
    boost::system::error_code ec;
    const asio::ip::udp::endpoint udp_address = udp_socket->local_endpoint(ec);
    if (!ec) words.push_back("--udp=" + api::socket_address_text(udp_address.address(), udp_address.port()));
    if (udp_follow) words.emplace_back("--udp-follow");
  }
  words.insert(words.end(), running.words.begin(), running.words.end());
  running.words = std::move(words);
  // Kept apart from the words, so a reader of `words` alone does not learn the remote address.
  running.remote_bind = api::socket_address_text(https_address.address(), https_address.port());
}

// ---- waiting -------------------------------------------------------------

struct LoopEvent {
  // Decides whether the loop lowers its count of running tasks: a stop event ends no task by
  // itself.
  bool stop = false;             // the stop signal; otherwise a task ended
  std::optional<Error> failure;  // of a task
};

LoopEvent stop_event() {
  LoopEvent event;
  event.stop = true;
  return event;
}

using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, LoopEvent)>;

// An exception_ptr can only be looked into by throwing it again. Anything not derived from
// std::exception keeps the text "unknown failure".
Error task_failed(const std::exception_ptr& failure) {
  std::string text = "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  return Error(ErrorKind::Internal).with_message("server listener task failed").with_join_source(text);
}

// Never waits, and the result of try_send is not looked at, so the channel needs room for every
// event of a run. That is at most four: the ends of three tasks and one stop, against a capacity
// of 16.
void post_event(const std::shared_ptr<EventChannel>& channel, LoopEvent event) {
  channel->try_send(boost::system::error_code{}, std::move(event));
}

// The completion of a listener task with a result: its end, with its error.
auto status_task_reporter(std::shared_ptr<EventChannel> channel) {
  // A clean end is posted too, with no failure set; the loop must hear of it to count the task and
  // to shut down the others.
  return [channel = std::move(channel)](std::exception_ptr failure, Status outcome) {
    LoopEvent event;
    if (failure) {
      event.failure = task_failed(failure);
    } else if (!outcome) {
      event.failure = std::move(outcome.error());
    }
    post_event(channel, std::move(event));
  };
}

// The stop signal: the service stop request under a service host, else
// SIGINT or SIGTERM. A handler that cannot be installed counts as the
// signal at once.
class StopSignal {
 public:
  StopSignal(const asio::any_io_executor& ex, std::shared_ptr<EventChannel> channel)
      : signals_(ex), channel_(std::move(channel)) {}

  void arm() {
    if (serve_registry::service_host_registry_dir()) {
      // The callback holds the channel and not this object, because it stays registered after
      // disarm() and may be called from the thread that requests the stop.
      on_service_stop([channel = channel_] { post_event(channel, stop_event()); });
      return;
    }
    boost::system::error_code ec;
    signals_.add(SIGINT, ec);
    if (!ec) signals_.add(SIGTERM, ec);
    if (ec) {
      post_event(channel_, stop_event());
      return;
    }
    signals_.async_wait([channel = channel_](const boost::system::error_code& error, int) {
      // disarm() cancels this wait, which completes it with operation_aborted; without the test
      // that would count as a stop signal.
      if (error != asio::error::operation_aborted) post_event(channel, stop_event());
    });
  }

  // Never awaited again: the signals get their usual effect back.
  void disarm() {
    // Clearing the set gives up the signals, so if no other signal_set holds them, a second SIGINT
    // during a slow shutdown ends the process. Under a service host the set is empty and this
    // changes nothing.
    boost::system::error_code ec;
    signals_.cancel(ec);
    signals_.clear(ec);
  }

 private:
  asio::signal_set signals_;
  std::shared_ptr<EventChannel> channel_;
};

}  // namespace

// Sets the flag and takes the callbacks under one lock, then calls them outside it, since
// on_service_stop needs the same mutex. A repeated request finds the list empty.
void request_service_stop() {
  ServiceStop& s = service_stop();
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(s.mutex);
    s.requested = true;
    waiters.swap(s.waiters);
  }
  for (auto& notify : waiters) notify();
}

// Parameters are taken by value so that the coroutine frame owns them across every suspension.
// Until the first co_spawn a failure may simply return, which closes the sockets bound so far;
// after it, the function must wait for the tasks to end.
asio::awaitable<Status> serve_main(serve::ListenerConfig local, serve::ListenerConfig remote,
                                   std::optional<asio::ip::udp::endpoint> udp,
                                   std::shared_ptr<secure_serve::SecureServerState> secure, bool udp_follow,
                                   std::shared_ptr<serve::BlockingPool> blocking, UdpInputTask udp_input,
                                   std::shared_ptr<const serve::ConnectionContexts> contexts) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;

  // Checking.
  if (auto s = serve::check_serve_limits(local); !s) co_return s;
  if (auto s = serve::check_serve_limits(remote); !s) co_return s;
  if (!api::is_loopback_ip(local.bind.address()))
    co_return fail(ErrorKind::Usage, "local administration must bind to loopback");
  // Equal addresses with port 0 are allowed, because the system gives each bind its own port;
  // equal addresses with port 9700 would make the second bind fail.
  if (local.bind == remote.bind && local.bind.port() != 0)
    co_return fail(ErrorKind::Usage, "local and remote listeners need different addresses");
  if (!remote.tls_cert || !remote.tls_key)
    co_return fail(ErrorKind::Usage, "remote sharing requires a TLS certificate and key");
  // Found here, before any socket is bound, rather than at the call further down, when two
  // listeners are already running.
  if (udp && !udp_input) co_return fail(ErrorKind::Internal, "UDP input was not configured");

  // Building.
  auto activity = std::make_shared<activity::ActivityRegistry>();
  // One set of kept pools, so that an append on either listener wakes the
  // tails of both.
  if (local.pool_dir == remote.pool_dir) {
    local.open_pools = remote.open_pools = std::make_shared<serve::OpenPools>(local.pool_dir);
  }
  // Made before the routers, which end their streams and waits on it.
  serve::ShutdownSender shutdown;
  // The receivers must be in the settings before build_router gets them.
  local.shutdown = shutdown.subscribe();
  remote.shutdown = shutdown.subscribe();
  auto local_built = serve::build_router(local, secure, activity, true, blocking);
  if (!local_built) co_return std::unexpected(std::move(local_built.error()));
  auto remote_built = serve::build_router(remote, secure, activity, false, blocking);
  if (!remote_built) co_return std::unexpected(std::move(remote_built.error()));

  // Binding.
  auto local_listener = bind_listener(ex, local.bind, "failed to bind local administration listener", "--bind");
  if (!local_listener) co_return std::unexpected(std::move(local_listener.error()));
  auto remote_listener = bind_listener(ex, remote.bind, "failed to bind remote HTTPS listener", "--remote-bind");
  if (!remote_listener) co_return std::unexpected(std::move(remote_listener.error()));
  std::optional<asio::ip::udp::socket> udp_socket;
  if (udp) {
    auto bound = bind_udp_input(ex, *udp);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    udp_socket.emplace(std::move(*bound));
  }

  // Recording.
  constexpr std::string_view kLocalInspect = "failed to inspect local listener";
  auto local_address = bound_address(*local_listener, kLocalInspect);
  if (!local_address) co_return std::unexpected(std::move(local_address.error()));
  // From here on a failed start keeps the server state directory, as the clean-up in the serve
  // entry spares it once the listener is recorded.
  if (auto s = secure_serve::save_local_listener(secure->state_dir, *local_address); !s) co_return s;
  auto https_address = bound_address(*remote_listener, "failed to inspect HTTPS listener");
  if (!https_address) co_return std::unexpected(std::move(https_address.error()));
  const std::optional<std::string> remote_url =
      serve_registry::registration_remote_url(secure->shared_address, *https_address);
  local_address = bound_address(*local_listener, kLocalInspect);
  if (!local_address) co_return std::unexpected(std::move(local_address.error()));
  // The entry is a local of the coroutine, so it lives until serve_main returns, after the last
  // task has ended.
  auto registry_entry = serve_registry::register_running_server(local.pool_dir, *local_address, remote_url);
  if (!registry_entry) co_return std::unexpected(std::move(registry_entry.error()));

  // Serialized once, so each status request is answered with the registration as it was at the
  // start.
  const std::string status_body = serve_registry::serialize_registration(registry_entry->registration());
  // The coroutine reads `status_body` through the lambda object, so the handler must outlive the
  // calls it starts.
  auto status_handler = [status_body](serve::Request&, serve::RouteContext) -> asio::awaitable<serve::Response> {
    serve::Response response;
    response.headers.set("content-type", std::string(serve::kJsonType));
    response.body = status_body;
    co_return response;
  };
  // Added to the local router only, and before that router starts to serve.
  if (auto s = local_built->router->add_guarded_route(serve::kServeStatusRoute.method, serve::kServeStatusRoute.pattern,
                                                      status_handler);
      !s)
    co_return s;
  if (!remote_built->tls) co_return fail(ErrorKind::Internal, "remote TLS was not configured");
  std::shared_ptr<const secure_serve::TlsServerConfig> tls = remote_built->tls;

  // Announcing.
  local_address = bound_address(*local_listener, kLocalInspect);
  if (!local_address) co_return std::unexpected(std::move(local_address.error()));
  // A directory name may hold control characters; escaped, a newline in it cannot break a banner
  // line or send codes to the terminal.
  if (auto s = print_banner(escape_control_chars(path_text_lossy(local.pool_dir)), *local_address, *https_address,
                            secure->shared_address, udp_socket ? &*udp_socket : nullptr, udp_follow);
      !s)
    co_return s;

  // Done before the listeners start, so no connection can see the words half changed.
  if (local.running) record_running_options(*local.running, *local_address, *https_address,
                                            udp_socket ? &*udp_socket : nullptr, udp_follow);

  // Serving.
  serve::LocalListenerSettings local_settings;
  local_settings.contexts = contexts;
  serve::RemoteListenerSettings remote_settings;
  remote_settings.contexts = contexts;
  auto channel = std::make_shared<EventChannel>(ex, 16);
  // Tasks started whose end the loop has not yet received.
  std::size_t running = 0;
  asio::co_spawn(ex,
                 serve::serve_local_listener(std::move(*local_listener), local_built->router->service(),
                                             shutdown.subscribe(), local_settings),
                 status_task_reporter(channel));
  ++running;
  asio::co_spawn(ex,
                 serve::accept_remote_connections(std::move(*remote_listener), remote_built->router->service(), tls,
                                                  shutdown.subscribe(), remote_settings),
                 [channel](std::exception_ptr failure) {
                   LoopEvent event;
                   if (failure) event.failure = task_failed(failure);
                   post_event(channel, std::move(event));
                 });
  ++running;
  if (udp_socket) {
    asio::co_spawn(ex,
                   udp_input(std::move(*udp_socket), LocalClient(local.pool_dir), shutdown.subscribe(),
                             local.max_tail_concurrency, udp_follow),
                   status_task_reporter(channel));
    ++running;
  }

  // Armed before the ready file appears: whoever waits for that file may
  // send the stop signal at once.
  StopSignal stop(ex, channel);
  stop.arm();
  std::optional<Error> first_error;
  bool shutting_down = false;
  // The tasks are already running, so a failure here cannot just return: it requests shutdown and
  // lets the loop below collect their ends.
  if (auto s = serve::publish_ready_file(*https_address); !s) {
    first_error = std::move(s.error());
    stop.disarm();
    shutdown.request();
    shutting_down = true;
  }
  // If the UDP task fails while three run, its error is kept, the count drops to 2, shutdown is
  // requested, and two more ends finish the loop. A stop signal leaves the count at 3, and three
  // ends follow.
  while (running > 0) {
    auto [ec, event] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // the channel is never closed while tasks run
    if (!event.stop) {
      --running;
      // Only the first failure is kept, so errors that arise during the shutdown do not hide the
      // one that began it.
      if (event.failure && !first_error) first_error = std::move(event.failure);
    }
    if (!shutting_down) {
      // Done at the first event of either kind, so from then on the signals no longer reach the
      // channel.
      stop.disarm();
      shutting_down = true;
    }
    shutdown.request();
  }
  stop.disarm();

  // A stop by signal with no failed task is a success, and the serve entry then leaves the created
  // directories in place.
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return Status{};
}

}  // namespace tarnwick::serve_entry
