/*
 * Runs a loopback and an HTTPS listener inside the test process, with routes that make replies
 * slow, endless, broken or refused on demand. The server object makes a certificate, binds both
 * listeners and runs them on four threads; a request passes the body timeout and size layers, has
 * its credential judged, and is then dispatched by path. Routes and their producer threads report
 * to one shared, mutex-guarded probe, which tests wait on. Teardown has a fixed order: shutdown,
 * listeners, io threads, context, and producer threads last.
 */
#include "serve_http/http_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstring>

#include "access_store/certificate.hpp"
#include "secure_serve/tls_config.hpp"
#include "serve/body_channel.hpp"
#include "serve/http_layers.hpp"
#include "support/tls_fixtures.hpp"

namespace tarnwick::testing {
using core::Status;

using serve::Request;
using serve::Response;
using serve::StreamSender;

void Probe::signal(const std::string& event) {
  {
    std::lock_guard lock(mutex_);
    ++events_[event];
  }
  // Notified after the lock is released, so a woken waiter does not block on the mutex at once.
  changed_.notify_all();
}

bool Probe::wait_for(const std::string& event, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Waiting consumes nothing: an event signalled before the call satisfies it immediately, and so
  // does every later wait for the same name.
  return changed_.wait_for(lock, limit, [&] { return events_[event] > 0; });
}

int Probe::count(const std::string& event) {
  std::lock_guard lock(mutex_);
  return events_[event];
}

void Probe::spawn(std::thread thread) {
  std::lock_guard lock(mutex_);
  threads_.push_back(std::move(thread));
}

void Probe::watch(std::weak_ptr<const void> object) {
  std::lock_guard lock(mutex_);
  // Held weakly, so that watching an object does not itself keep it alive.
  watched_.push_back(std::move(object));
}

std::size_t Probe::watched_alive() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(watched_.begin(), watched_.end(), [](const auto& object) { return !object.expired(); }));
}

void Probe::join_all() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined without it: a producer may still call signal(), which
    // needs the same mutex, and joining under the lock would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

namespace {

// Gives the raw value of the first matching pair, with no percent-decoding. For "a=1&n=400" and
// key "n", the first pair is "a=1", at moves to 4, and "n=400" yields "400".
std::optional<std::string> query_value(const Request& request, const std::string& key) {
  if (!request.query) return std::nullopt;
  const std::string_view q = *request.query;
  std::size_t at = 0;
  while (at <= q.size()) {
    const std::size_t end = std::min(q.find('&', at), q.size());
    const std::string_view pair(q.data() + at, end - at);
    if (pair.substr(0, key.size() + 1) == key + "=") return std::string(pair.substr(key.size() + 1));
    // After the last pair this is one past the size, which ends the loop; an empty query is looked
    // at once, as one empty pair.
    at = end + 1;
  }
  return std::nullopt;
}

// Queued the way tail producers queue: waiting at most 10 ms at a time
// while the channel is full, up to a deadline.
bool send_like_a_tail(StreamSender& sender, std::string piece) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const auto sent = sender.send_for(std::move(piece), 10ms);
    if (sent == serve::SendResult::Queued) return true;
    // The deadline is checked only after a failed try, so each piece is tried at least once, and a
    // stuck client cannot hold the producer thread for good.
    if (sent == serve::SendResult::Closed || std::chrono::steady_clock::now() > deadline) return false;
  }
}

Response streamed(std::unique_ptr<serve::BodyStream> body) {
  Response response;
  response.headers.set("content-type", "text/plain");
  response.body = std::move(body);
  return response;
}

Response stream_lines(Probe& probe, int lines) {
  auto channel = serve::make_body_channel(16);
  // The lines come from a thread of their own, so the response is returned while they are still
  // being queued; the first piece that cannot be queued ends the thread.
  probe.spawn(std::thread([sender = std::move(channel.sender), lines]() mutable {
    for (int i = 0; i < lines; ++i)
      if (!send_like_a_tail(sender, "line " + std::to_string(i) + "\n")) return;
  }));
  return streamed(std::move(channel.body));
}

Response stream_forever(const std::shared_ptr<Probe>& probe, const Request& request) {
  auto channel = serve::make_body_channel(16);
  probe->spawn(std::thread([sender = std::move(channel.sender), client = request.client, probe]() mutable {
    sender.try_send("tick\n");
    // Bounds the thread's life, since join_all() waits for it even if the client never leaves.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool gone_seen = false;
    while (std::chrono::steady_clock::now() < deadline) {
      // Read before client->gone(), so that when both have happened by this round, "forever-gone"
      // is signalled before "forever-closed".
      const bool closed = sender.receiver_gone();
      if (!gone_seen && client->gone()) {
        gone_seen = true;
        probe->signal("forever-gone");
      }
      if (closed) {
        probe->signal("forever-closed");
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }));
  return streamed(std::move(channel.body));
}

Response stream_broken(Probe& probe) {
  auto channel = serve::make_body_channel(16);
  probe.spawn(std::thread([sender = std::move(channel.sender)]() mutable {
    // Aborts only once both lines are queued, so the failure comes after a body that has already
    // begun.
    if (send_like_a_tail(sender, "line 0\n") && send_like_a_tail(sender, "line 1\n")) sender.abort();
  }));
  return streamed(std::move(channel.body));
}

// A body that fails before its first byte, as a tail of a missing pool does
// in a framing without error lines.
class FailedAtOnceBody final : public serve::BodyStream {
 public:
  // The waker is ignored because the answer is ready on the first poll; nothing is ever pending.
  std::optional<serve::StreamPiece> poll(const std::shared_ptr<serve::Waker>&) override {
    return serve::StreamPiece::abort();
  }
};

std::string info_text(const Request& request) {
  std::string text;
  text += "version=";
  text += request.version == serve::HttpVersion::Http2 ? "2" : request.version == serve::HttpVersion::Http11 ? "1.1" : "1.0";
  text += "\nlocal=" + std::string(request.connection.local_listener ? "1" : "0");
  text += "\ntls=" + std::string(request.connection.tls ? "1" : "0");
  text += "\npeer=" + request.connection.peer.address().to_string();
  text += "\nauthority=" + std::string(request.authority.value_or("-"));
  text += "\nhost=" + std::string(request.headers.find("host").value_or("-"));
  text += "\n";
  return text;
}

// Each route is a coroutine of its own; the dispatch is not one.
asio::awaitable<Response> echo(Request& request) {
  // The request is held by reference across the suspension, so it must outlive the coroutine. POST
  // /echo?a=1 with body "hi" is answered "POST /echo?a=1", a newline, then "hi".
  auto body = co_await request.body.read_all();
  if (!body) co_return serve::body_read_rejection(body.error());
  std::string head = std::string(request.method) + " " + std::string(request.path);
  if (request.query) head += "?" + std::string(*request.query);
  co_return Response::text(200, head + "\n" + *body);
}

// The request's text as the service sees it once its whole body is read.
asio::awaitable<Response> fields(Request& request) {
  auto body = co_await request.body.read_all();
  if (!body) co_return serve::body_read_rejection(body.error());
  std::string text = std::string(request.method) + " " + std::string(request.target) + "\n";
  for (const serve::RequestHeader& field : request.headers.fields())
    text += std::string(field.name) + "=" + std::string(field.value) + "\n";
  text += "body=" + std::to_string(body->size()) + "\n";
  co_return Response::text(200, text);
}

asio::awaitable<Response> size(Request& request) {
  auto body = co_await request.body.read_all();
  if (!body) co_return serve::body_read_rejection(body.error());
  co_return Response::text(200, "size=" + std::to_string(body->size()));
}

// Takes the response by value: the body runs only when awaited, when a caller's local would
// already be gone.
asio::awaitable<Response> at_once(Response response) { co_return response; }

asio::awaitable<Response> slow(std::shared_ptr<Probe> probe) {
  probe->signal("slow-started");
  // A timer on the coroutine's own executor suspends this request without blocking an io thread.
  asio::steady_timer timer(co_await asio::this_coro::executor, 500ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Response::text(200, "slow done");
}

asio::awaitable<Response> hang(std::shared_ptr<Probe> probe, Request& request) {
  probe->signal("hang-started");
  // No time limit here: the route stays suspended until the client object's wait completes, which
  // lets tests hold a connection busy.
  co_await request.client->wait();
  probe->signal("hang-gone");
  co_return Response::text(200, "late");
}

asio::awaitable<Response> refuse(Request& request) {
  auto drain = serve::drain_request_body(std::move(request.body));
  // The reply is made only after the drain has finished.
  co_await std::move(drain);
  co_return Response::text(403, "refused");
}

asio::awaitable<Response> application(const std::shared_ptr<Probe>& probe, Request& request) {
  // As the HTTPS listener's guard judges a connection.
  if (request.headers.find("authorization") == std::optional<std::string_view>(kTestCredential)) {
    serve::accepted_credential(request.connection);
  } else if (request.connection.standing) {
    request.connection.standing->judged_keyless();
  }
  const std::string_view path = request.path;
  if (path == "/echo") return echo(request);
  if (path == "/size") return size(request);
  if (path == "/fields") return fields(request);
  if (path == "/slow") return slow(probe);
  if (path == "/hang") return hang(probe, request);
  if (path == "/refuse") return refuse(request);
  if (path == "/fixed") return at_once(Response::text(200, "0123456789"));
  if (path == "/info") return at_once(Response::text(200, info_text(request)));
  // Without n, three lines are sent. n must be a number, as std::stoi throws otherwise.
  if (path == "/stream") return at_once(stream_lines(*probe, std::stoi(query_value(request, "n").value_or("3"))));
  if (path == "/forever") return at_once(stream_forever(probe, request));
  if (path == "/broken") return at_once(stream_broken(*probe));
  if (path == "/aborted") return at_once(streamed(std::make_unique<FailedAtOnceBody>()));
  if (path == "/watched") {
    // Watched before the signal, so a test woken by "watched" already finds the object counted.
    probe->watch(request.client);
    probe->signal("watched");
    return at_once(Response::text(200, "watched"));
  }
  if (path == "/split") {
    Response response = Response::text(200, "x");
    // The value contains a line break that would start a second header field if written out
    // unchanged; x-fine is an ordinary field beside it.
    response.headers.add("x-split", "a\r\nset-cookie: evil=1");
    response.headers.add("x-fine", "yes");
    return at_once(std::move(response));
  }
  return at_once(Response::text(404, "not found"));
}

}  // namespace

serve::Service test_application(std::shared_ptr<Probe> probe, const ServerOptions& options) {
  // The lambda holds the probe by shared pointer, so each copy of the service keeps it alive.
  serve::Service routes = [probe](Request& request) { return application(probe, request); };
  return serve::with_request_body_timeout(serve::with_request_body_limit(std::move(routes), options.body_limit),
                                          options.body_timeout, options.body_total_timeout);
}

bool ipv6_loopback_available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // Binding is the real check, as a socket can be created where ::1 is not configured. The port
  // stays zero, so no fixed port can clash.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TestServer::TestServer(ServerOptions options) : options_(std::move(options)) {
  // Brackets are for URLs; make_address below needs the bare form.
  host_ = options_.ipv6 ? "[::1]" : "127.0.0.1";
  const auto address = asio::ip::make_address(options_.ipv6 ? "::1" : "127.0.0.1");

  auto pair = access_store::create_server_certificate(std::nullopt);
  if (!pair) throw std::runtime_error("no certificate: " + pair.error().display());
  cert_file_ = dir_ / "cert.pem";
  write_text(cert_file_, pair->cert_pem);
  write_text(dir_ / "key.pem", pair->key_pem);
  auto tls = secure_serve::load_tls_server_config(cert_file_, dir_ / "key.pem");
  if (!tls) throw std::runtime_error("no TLS configuration: " + tls.error().display());
  auto shared_tls = std::make_shared<const secure_serve::TlsServerConfig>(std::move(*tls));

  io_ = std::make_unique<asio::io_context>(4);
  asio::ip::tcp::acceptor local(*io_, asio::ip::tcp::endpoint(address, 0));
  asio::ip::tcp::acceptor remote(*io_, asio::ip::tcp::endpoint(address, 0));
  // Port 0 let the system choose, so the real ports and descriptors are read here, before the
  // acceptors are moved into the listeners.
  local_port_ = local.local_endpoint().port();
  remote_port_ = remote.local_endpoint().port();
  local_fd_ = local.native_handle();
  remote_fd_ = remote.native_handle();
  const serve::Service service = test_application(probe_, options_);
  local_done_ = asio::co_spawn(
      *io_, serve::serve_local_listener(std::move(local), service, shutdown_.subscribe(), options_.local),
      asio::use_future);
  remote_done_ = asio::co_spawn(*io_,
                                serve::accept_remote_connections(std::move(remote), service, shared_tls,
                                                                 shutdown_.subscribe(), options_.remote),
                                asio::use_future);
  // The raw pointer is valid because the destructor joins these threads before it resets the
  // context.
  for (int i = 0; i < 4; ++i) io_threads_.emplace_back([io = io_.get()] { io->run(); });
}

TestServer::~TestServer() {
  shutdown_.request();
  local_result();
  remote_ended();
  io_->stop();
  for (auto& t : io_threads_) t.join();
  io_.reset();  // what is still suspended is dropped here
  // Joined last: dropping the context releases suspended work and the bodies it holds, which lets
  // producers notice a closed channel rather than run to their deadlines.
  probe_->join_all();
}

std::optional<Status> TestServer::local_result(std::chrono::milliseconds limit) {
  // A future can be read only once, so the result is kept for later calls; a timeout gives nullopt
  // and may be retried.
  if (!local_result_ && local_done_.valid() && local_done_.wait_for(limit) == std::future_status::ready)
    local_result_ = local_done_.get();
  return local_result_;
}

bool TestServer::remote_ended(std::chrono::milliseconds limit) {
  if (!remote_ended_ && remote_done_.valid() && remote_done_.wait_for(limit) == std::future_status::ready) {
    // Rethrows any exception the listener ended with.
    remote_done_.get();
    remote_ended_ = true;
  }
  return remote_ended_;
}

std::string TestServer::local_url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(local_port_) + path;
}

std::string TestServer::remote_url(const std::string& path) const {
  return "https://" + host_ + ":" + std::to_string(remote_port_) + path;
}

Outcome curl(const std::vector<std::string>& args, uid_t uid) {
  // curl honours -q only as the first argument; it skips the user's configuration file. The
  // caller's arguments follow, so a later --max-time overrides the 20 s.
  std::vector<std::string> all{"-q", "-sS", "--max-time", "20"};
  all.insert(all.end(), args.begin(), args.end());
  Io io;
  io.uid = uid;
  return run_program("curl", all, io);
}

}  // namespace tarnwick::testing
