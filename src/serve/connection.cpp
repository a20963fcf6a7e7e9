/*
 * Tracks a listener's connections, makes room for newcomers, and takes a connection from its first
 * bytes to the HTTP/1 or HTTP/2 front end. Stop requests are posted to the connection's executor,
 * where they set a flag and run the hook of the current phase; flags and hooks have no lock and
 * rely on staying there. The set's own maps are guarded by its mutex. The protocol is settled
 * first, and the same buffer then goes to the front end with the bytes already read.
 */
#include "serve/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string_view>
#include <vector>

namespace tarnwick::serve::detail {

void ConnectionControl::request_graceful() {
  // Posted even when the caller is already on the strand, so the hook does not run inside this
  // call; the captured pointer keeps the control alive until it does.
  asio::post(strand_, [self = shared_from_this()] {
    self->graceful_ = true;
    if (self->on_graceful_) self->on_graceful_();
  });
}

void ConnectionControl::request_abort() {
  asio::post(strand_, [self = shared_from_this()] {
    self->aborted_ = true;
    if (self->on_abort_) self->on_abort_();
  });
}

void ConnectionControl::set_hooks(std::function<void()> on_graceful, std::function<void()> on_abort) {
  on_graceful_ = std::move(on_graceful);
  on_abort_ = std::move(on_abort);
  // With both requests pending, only the abort hook runs. It runs inside this call, so what a hook
  // refers to must exist before it is set. The flags stay set, which is how a later phase learns
  // of an earlier request.
  if (aborted_ && on_abort_) {
    on_abort_();
  } else if (graceful_ && on_graceful_) {
    on_graceful_();
  }
}

ConnectionSet::Ticket ConnectionSet::add(std::shared_ptr<ConnectionControl> control) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  live_.emplace(id, std::move(control));
  // The ticket shares ownership of the set; a caller that discards it takes the connection out
  // again at once.
  return Ticket(shared_from_this(), id);
}

void ConnectionSet::remove(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    live_.erase(id);
    making_room_.erase(id);
  }
  // Rung after the erase and outside the lock, so a woken waiter that asks for the size finds the
  // entry gone.
  removed_.set(true);
}

std::size_t ConnectionSet::size() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

// The address limit is checked first and picks at most one victim. With per_address 2 and keyless
// connections 5 and 9 from this peer, both replaceable, 5 is aborted even if the set has places
// left. If neither is replaceable the newcomer is refused, whatever other addresses hold.
bool ConnectionSet::admit(const asio::ip::address& peer, TimePoint now, std::size_t most, std::size_t per_address) {
  std::shared_ptr<ConnectionControl> victim;
  {
    std::lock_guard lock(mutex_);
    std::size_t holding = 0;
    std::size_t keyless_here = 0;
    // Ids grow with each accept: the smallest is the oldest.
    std::uint64_t oldest_here = 0;
    std::uint64_t oldest = 0;
    for (const auto& [id, control] : live_) {
      // Counting a connection already told to go would make the next newcomer abort another one
      // for a place that is being freed.
      if (making_room_.contains(id)) continue;
      ++holding;
      const auto& standing = control->standing();
      if (!standing || standing->user()) continue;
      const bool here = standing->peer() == peer;
      // Counted before the replaceable test, so connections that must stay still use up the
      // address's share.
      if (here) ++keyless_here;
      if (!standing->replaceable(now)) continue;
      if (here && (oldest_here == 0 || id < oldest_here)) oldest_here = id;
      if (oldest == 0 || id < oldest) oldest = id;
    }
    std::uint64_t chosen = 0;
    if (keyless_here >= per_address) {
      if (oldest_here == 0) return false;
      chosen = oldest_here;
    } else if (holding >= most) {
      if (oldest == 0) return false;
      chosen = oldest;
    }
    // Ids start at 1, so 0 means no victim was needed.
    if (chosen == 0) return true;
    making_room_.insert(chosen);
    victim = live_.at(chosen);
  }
  victim->request_abort();
  return true;
}

namespace {
std::vector<std::shared_ptr<ConnectionControl>> snapshot(std::mutex& mutex,
                                                         const std::unordered_map<std::uint64_t, std::shared_ptr<ConnectionControl>>& live) {
  std::lock_guard lock(mutex);
  std::vector<std::shared_ptr<ConnectionControl>> all;
  all.reserve(live.size());
  for (const auto& [id, control] : live) all.push_back(control);
  return all;
}
}  // namespace

void ConnectionSet::graceful_all() {
  for (const auto& control : snapshot(mutex_, live_)) control->request_graceful();
}

void ConnectionSet::abort_all() {
  for (const auto& control : snapshot(mutex_, live_)) control->request_abort();
}

asio::awaitable<void> ConnectionSet::wait_empty() {
  if (size() == 0) co_return;
  auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  // Watched before the size is read again, so a removal between the two is not missed.
  removed_.watch(waker);
  while (size() > 0) co_await waker->wait();
}

namespace {
// One pass over the bytes: find_first_of looks each byte up in the set
// with a call of its own. Every byte that breaks a field is at most ':'
// (at most '\r' in a value), and most bytes are above that: one compare.
bool free_of_breaks(std::string_view text, bool colon_too) {
  const unsigned char top = colon_too ? ':' : '\r';
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would miss
    // this shortcut.
    if (static_cast<unsigned char>(c) > top) continue;
    if (c == '\r' || c == '\n' || c == '\0' || (colon_too && c == ':')) return false;
  }
  return true;
}
}  // namespace

bool sendable(const HttpHeader& field) {
  return !field.name.empty() && free_of_breaks(field.name, true) && free_of_breaks(field.value, false);
}

asio::awaitable<void> forever() {
  asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

Pulled pull_ready(BodyStream& body, const std::shared_ptr<Waker>& waker, std::size_t most) {
  Pulled pulled;
  // The limit is tested before a piece is taken, not after: with `most` 10 and pieces of 6 and 7
  // bytes, both are taken and 13 bytes returned. Data gathered before an end is returned together
  // with it.
  while (pulled.data.size() < most) {
    auto piece = body.poll(waker);
    if (!piece) break;
    pulled.ready = true;
    if (piece->kind != StreamPiece::Kind::Data) {
      pulled.end = piece->kind;
      break;
    }
    if (pulled.data.empty()) {
      pulled.data = std::move(piece->data);
    } else {
      // Grown once to what one write takes, not doubled piece by piece:
      // each regrowth of a large buffer is a fresh mapping on some
      // allocators, and its release a TLB flush on every core.
      if (pulled.data.capacity() < most) pulled.data.reserve(most + piece->data.size());
      pulled.data += piece->data;
    }
  }
  return pulled;
}

template <class Stream>
asio::awaitable<std::optional<Protocol>> detect_protocol(Stream& stream, beast::flat_buffer& buffer) {
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  for (;;) {
    const auto data = buffer.data();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    const std::size_t n = std::min(seen.size(), kPreface.size());
    // Only the bytes present are compared: "PR" still matches and reads on, while "POST" differs
    // at its second byte and is HTTP/1. An empty buffer matches too and leads to the first read.
    if (seen.substr(0, n) != kPreface.substr(0, n)) co_return Protocol::Http1;
    if (n == kPreface.size()) co_return Protocol::Http2;
    auto [ec, got] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
    // Timeouts and cancellation by the hooks end up here as well.
    if (ec) co_return std::nullopt;
    buffer.commit(got);
  }
}

template <class Stream>
asio::awaitable<void> serve_stream(Stream& stream, beast::flat_buffer& buffer, std::optional<Protocol> known,
                                   const ServeContext& context, ConnectionControl& control) {
  auto& tcp = beast::get_lowest_layer(stream);
  // Fixed before detection, so both steps share one allowance: with a limit of 10 s, 4 s spent
  // detecting leaves 6 s for the first HTTP/1 header.
  const TimePoint deadline = std::chrono::steady_clock::now() + context.settings.http1_header_timeout;
  std::optional<Protocol> protocol = known;
  if (!protocol) {
    // Waiting for the first bytes is waiting for a request: a graceful stop
    // ends it.
    HookScope hooks(
        control, [&] { if (buffer.size() == 0) tcp.cancel(); }, [&] { tcp.close(); });
    tcp.expires_at(deadline);
    protocol = co_await detect_protocol(stream, buffer);
    tcp.expires_never();
  }
  // An abort can arrive after the protocol is known, so the flag is checked as well.
  if (!protocol || control.aborted()) co_return;
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    // For write_all: the front ends' own reads and writes are asynchronous.
    boost::system::error_code ignored;
    tcp.socket().non_blocking(true, ignored);
  }
  if (*protocol == Protocol::Http2) {
    co_await serve_http2(stream, buffer, context, control);
  } else {
    co_await serve_http1(stream, buffer, context, control, deadline);
  }
}

// The template's body is in this source file, so other sources can link only against the stream
// types instantiated here.
template asio::awaitable<void> serve_stream<PlainStream>(PlainStream&, beast::flat_buffer&, std::optional<Protocol>,
                                                        const ServeContext&, ConnectionControl&);
template asio::awaitable<void> serve_stream<TlsStream>(TlsStream&, beast::flat_buffer&, std::optional<Protocol>,
                                                      const ServeContext&, ConnectionControl&);

}  // namespace tarnwick::serve::detail
