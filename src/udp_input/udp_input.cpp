/*
 * Serves one UDP socket: datagrams that begin with a zero byte control follow subscriptions, the
 * others are appended to pools. run_udp_input puts the sockets, queue and subscriptions in an
 * InputState and runs its coroutines on one strand, where receive_loop sorts datagrams and
 * run_append_worker hands queued ones in batches to the blocking pool. Follow workers are blocking
 * jobs too, and their completions return to the strand to update the subscription map. When
 * receiving ends, run_on_strand sets the stop flags, cancels the subscriptions and waits first for
 * the append worker, then for the follow workers, with poke waking each wait.
 */
#include "udp_input/udp_input.hpp"

// g++ 12 takes the coroutine frames of some awaitables here for a mismatched
// new/delete pair (the frame's own operator new and delete are used).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/json_record.hpp"
#include "api/messages.hpp"
#include "core/durability.hpp"
#include "platform/clock.hpp"
#include "platform/udp_socket.hpp"
#include "serve/blocking_job.hpp"
#include "serve/startup.hpp"
#include "udp_input/udp_cookie.hpp"
#include "udp_input/udp_follow.hpp"
#include "api/udp_wire.hpp"

namespace tarnwick::udp_input {
using core::Durability;
using core::Error;
using core::ErrorKind;
using core::Pool;
using core::PoolTarget;
using core::Result;
using core::Status;
using core::check_pool_identity;
using core::pool_name_fault;

using api::LocalClient;
using api::append_json_now;
using api::append_lite3_now;

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// A receive of this length or more is over the limit; one of exactly kMaxUdpDatagram bytes still
// passes.
constexpr std::size_t kOversized = api::kMaxUdpDatagram + 1;
constexpr auto kSummaryEvery = std::chrono::seconds(30);

Error invalid_message() { return Error(ErrorKind::Usage).with_message("invalid UDP message"); }

// The JSON form of an append datagram's message: `data` (an object, to be
// stored) and optional `tags`, nothing else, each key once.
Status append_json_input(const LocalClient& client, std::string_view pool_name, std::string_view text,
                         UdpPoolCache& cache) {
  auto tree = api::parse_tree(text);
  if (!tree || tree->type != api::Node::Type::Object) return std::unexpected(invalid_message());
  // Points into `tree`, which has to live until the append below.
  const api::Node* data = nullptr;
  bool tags_seen = false;
  std::vector<std::string> tags;
  for (std::size_t i = 0; i < tree->keys.size(); ++i) {
    const api::Node& value = tree->items[i];
    // The `!data` and `!tags_seen` tests send a repeated key to the final else, which rejects the
    // message like an unknown key.
    if (tree->keys[i] == "data" && !data) {
      data = &value;
    } else if (tree->keys[i] == "tags" && !tags_seen) {
      tags_seen = true;
      // A null `tags` counts as no tags but still uses up the key, so a second `tags` is refused.
      if (value.type == api::Node::Type::Null) continue;
      if (value.type != api::Node::Type::Array) return std::unexpected(invalid_message());
      for (const api::Node& tag : value.items) {
        if (tag.type != api::Node::Type::String) return std::unexpected(invalid_message());
        tags.push_back(tag.text);
      }
    } else {
      return std::unexpected(invalid_message());
    }
  }
  // The whole message is checked before the pool is opened, so a malformed one never touches a
  // pool.
  if (!data || data->type != api::Node::Type::Object) return std::unexpected(invalid_message());
  auto pool = cache.open(client, pool_name);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto stored = append_json_now(**pool, api::value_from_tree(*data), tags, Durability::Fast);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

using AppendQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, api::UdpBytes)>;
using Subscriptions = std::unordered_map<SubscriptionKey, std::shared_ptr<UdpSubscription>, SubscriptionKeyHash>;

// An exception_ptr can only be read by rethrowing it; anything not derived from std::exception
// gives the fixed text.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

// Everything one run of the task owns. Its coroutines all run on one strand,
// so nothing here but the counters needs a lock.
struct InputState {
  InputState(const asio::any_io_executor& strand_, udp::socket socket_, LocalClient client_,
             std::shared_ptr<serve::BlockingPool> blocking_, std::shared_ptr<const platform::UdpSendHandle> send_,
             CookieState cookies_, std::size_t capacity_, bool udp_follow_)
      : strand(strand_),
        socket(std::move(socket_)),
        client(std::move(client_)),
        blocking(std::move(blocking_)),
        send(std::move(send_)),
        cookies(std::move(cookies_)),
        capacity(capacity_),
        udp_follow(udp_follow_),
        queue(strand_, kAppendQueueSize),
        wake(strand_),
        summary(strand_),
        buffer(api::kUdpReceiveBuffer) {}

  // The lock is needed because append jobs count from a blocking thread while the strand counts as
  // well.
  void count(std::uint64_t UdpCounters::*field) {
    std::lock_guard lock(counters_mutex);
    ++(counters.*field);
  }
  // Returns a copy so that logging happens outside the lock.
  UdpCounters counters_copy() {
    std::lock_guard lock(counters_mutex);
    return counters;
  }
  // Something the end of the task may wait for has changed.
  void poke() {
    // Cancelling the receive makes receive_loop test its end conditions again, and cancelling the
    // timer does the same for wait_until. Neither leaves a mark behind, so the state must be
    // changed before poke is called.
    socket.cancel();
    wake.cancel();
  }

  asio::any_io_executor strand;  // a strand: the task's coroutines never run at once
  udp::socket socket;
  LocalClient client;
  std::shared_ptr<serve::BlockingPool> blocking;
  // A duplicate of the socket's handle, shared with the follow workers so that they send from
  // their own threads while `socket` stays on the strand.
  std::shared_ptr<const platform::UdpSendHandle> send;
  CookieState cookies;
  const std::size_t capacity;
  const bool udp_follow;

  std::mutex counters_mutex;
  UdpCounters counters;
  AppendQueue queue;
  // Atomic because the append job reads it on a blocking thread between datagrams.
  std::atomic<bool> append_stop{false};
  bool append_done = false;
  std::optional<std::string> append_failure;

  // An entry stays until its worker has returned, even after a cancel or a lapsed lease, so one
  // key never has two workers.
  Subscriptions subscriptions;
  std::size_t workers = 0;
  std::optional<std::string> worker_failure;  // the first abnormal end
  // Lets the final wait tell a new failure from one that happened earlier.
  std::size_t worker_failures = 0;

  bool shutdown = false;
  bool ending = false;
  asio::steady_timer wake;
  asio::steady_timer summary;
  // Reused for each receive, so whatever outlives handle_datagram must be copied out of it.
  std::vector<std::uint8_t> buffer;
};

using StatePtr = std::shared_ptr<InputState>;

void send_failure(InputState& s, const SubscriptionKey& key, ErrorKind kind, std::string_view message) {
  send_udp_failure(*s.send, key, Error(kind).with_message(message));
}

// Counts the worker before its job is handed over. The completion is bound to the strand, so it
// may change the map and the counts without a lock.
void start_worker(const StatePtr& s, const SubscriptionKey& key, std::shared_ptr<UdpSubscription> subscription) {
  ++s->workers;
  std::move_only_function<SubscriptionKey()> job = [send = s->send, client = s->client, key, subscription]() mutable {
    return run_udp_follow_worker(send, std::move(client), key, std::move(subscription));
  };
  serve::async_run_blocking<SubscriptionKey>(
      *s->blocking, std::move(job), asio::bind_executor(s->strand, [s](serve::TaskOutcome<SubscriptionKey> outcome) {
        --s->workers;
        // The worker's key names the entry to erase. An abnormal end brings no key, so its entry
        // stays; worker_failure then makes receive_loop return.
        if (outcome) {
          s->subscriptions.erase(*outcome);
        } else {
          ++s->worker_failures;
          if (!s->worker_failure) s->worker_failure = outcome.error().text;
        }
        // Needed after a normal end too: the final wait may be waiting for `workers` to reach 0.
        s->poke();
      }));
}

// A Subscribe takes one of three paths: without a selection it renews, with a selection but no
// cookie it gets a Challenge, and with both it starts or repeats a subscription. Nothing is stored
// for a peer until its cookie verifies.
void handle_subscribe(const StatePtr& s, std::span<const std::uint8_t> datagram, const udp::endpoint& peer,
                      const api::UdpFollowId& id) {
  auto request = api::decode_udp_subscribe(datagram.subspan(api::kUdpHeaderSize));
  if (!request) return;
  const SubscriptionKey key{peer, id};
  const std::uint64_t now = platform::monotonic_now_ns();
  if (!request->selection) {
    // A renewal: no cookie needed, no reply of its own.
    auto it = s->subscriptions.find(key);
    // A lapsed lease is not revived, since its worker may already be on its way out.
    if (it != s->subscriptions.end() && udp_lease_alive(*it->second)) it->second->renew(now);
    return;
  }
  const api::UdpSelection& selection = *request->selection;
  if (pool_name_fault(selection.pool)) return;
  if (!request->cookie) {
    // Never more bytes back than came in, and only to padded requests.
    if (datagram.size() < api::kMinUdpSubscribeRequest) return;
    auto cookie = s->cookies.issue(key, selection, now);
    if (!cookie) return;
    auto challenge = api::encode_udp_challenge(id, api::UdpChallenge{std::move(*cookie)});
    if (challenge && challenge->size() <= datagram.size()) send_udp_datagram(*s->send, key, *challenge);
    return;
  }
  // Failure replies are sent only below this check; before it a request is dropped silently or
  // answered with the size-limited Challenge.
  if (!s->cookies.verify(key, selection, *request->cookie, now)) return;
  if (!s->udp_follow) {
    send_failure(*s, key, ErrorKind::Permission, "UDP follow is disabled; enable --udp-follow");
    return;
  }
  // The peer may repeat its Subscribe when a reply got lost, so the same selection under a live
  // lease only asks for Progress again. A different selection, or a lapsed lease, is refused until
  // the old worker has ended and its entry is gone.
  if (auto it = s->subscriptions.find(key); it != s->subscriptions.end()) {
    if (it->second->selection() == selection && udp_lease_alive(*it->second)) {
      it->second->mark_renewed();
    } else {
      send_failure(*s, key, ErrorKind::Usage, "UDP subscription selection changed or expired");
    }
    return;
  }
  // Entries whose worker is still finishing count as well: with capacity 4 and four entries, one
  // of them cancelled, a fifth follower is refused.
  if (s->subscriptions.size() >= s->capacity) {
    send_failure(*s, key, ErrorKind::Busy, "UDP follower capacity reached");
    return;
  }
  auto subscription = std::make_shared<UdpSubscription>(selection, now);
  // The entry goes in before the worker starts, because the worker's completion erases it by key.
  s->subscriptions.emplace(key, subscription);
  start_worker(s, key, std::move(subscription));
}

// Runs on the strand and must not block: appends are only queued here, and follow streams are
// handed to workers.
void handle_datagram(const StatePtr& s, std::size_t len, const udp::endpoint& peer) {
  {
    std::lock_guard lock(s->counters_mutex);
    ++s->counters.received;
    if (len >= kOversized) {
      ++s->counters.oversized;
      return;
    }
  }
  const std::span<const std::uint8_t> datagram(s->buffer.data(), len);
  // The length is tested first, so an empty datagram is never indexed; it goes to the append path.
  if (len == 0 || datagram[0] != 0) {
    // The bytes are copied for the queue. When the queue is full the datagram is dropped and
    // counted as an error, so a slow append never holds up receiving.
    if (!s->queue.try_send(boost::system::error_code{}, api::UdpBytes(datagram.begin(), datagram.end())))
      s->count(&UdpCounters::errors);
    return;
  }
  auto header = api::decode_udp_header(datagram);
  if (!header) {
    s->count(&UdpCounters::errors);
    return;
  }
  // Other kinds, a Subscribe over the control limit and a Close with extra bytes are ignored
  // without being counted as errors.
  if (header->kind == api::UdpKind::Subscribe && len <= api::kMaxUdpControlDatagram) {
    handle_subscribe(s, datagram, peer, header->id);
  } else if (header->kind == api::UdpKind::Close && len == api::kUdpHeaderSize) {
    // The key includes the peer's address, so a Close from another address finds nothing. cancel()
    // only sets the flag; the entry goes when the worker ends.
    if (auto it = s->subscriptions.find(SubscriptionKey{peer, header->id}); it != s->subscriptions.end())
      it->second->cancel();
  }
}

// Awaits each blocking job before it takes more from the queue, so datagrams are stored in arrival
// order across batches too.
asio::awaitable<void> run_append_worker(StatePtr s) {
  while (!s->append_stop.load()) {
    auto [ec, datagram] = co_await s->queue.async_receive(asio::as_tuple(asio::use_awaitable));
    // The stop flag is tested again because a datagram can still be received after the stop was
    // set; it is then left unstored.
    if (ec || s->append_stop.load()) break;
    // What is queued behind it goes in the same blocking job, still one
    // append at a time in queue order, with each pool opened once.
    std::vector<api::UdpBytes> batch;
    batch.push_back(std::move(datagram));
    while (batch.size() < kAppendQueueSize &&
           s->queue.try_receive([&](boost::system::error_code, api::UdpBytes next) { batch.push_back(std::move(next)); })) {
    }
    // Read before `batch` is moved into the job; the error count below needs it when the job never
    // ran.
    const std::size_t taken = batch.size();
    std::move_only_function<Status()> job = [s, batch = std::move(batch)] {
      UdpPoolCache cache;
      for (const api::UdpBytes& one : batch) {
        // A stop leaves the rest of the batch unstored, as it leaves the queue.
        if (s->append_stop.load()) break;
        auto stored = append_udp_datagram(s->client, one, &cache);
        // Each datagram is counted on its own, so one bad datagram does not stop the rest of the
        // batch.
        s->count(stored ? &UdpCounters::appended : &UdpCounters::errors);
      }
      return Status{};
    };
    auto outcome = co_await serve::async_run_blocking<Status>(*s->blocking, std::move(job), asio::use_awaitable);
    // A job that could not run stored none of its datagrams.
    if (!outcome) {
      for (std::size_t i = 0; i < taken; ++i) s->count(&UdpCounters::errors);
    }
  }
}

asio::awaitable<void> run_summary(StatePtr s) {
  for (;;) {
    s->summary.expires_after(kSummaryEvery);
    auto [ec] = co_await s->summary.async_wait(asio::as_tuple(asio::use_awaitable));
    // A timer that expired just before the cancel reports no error, so `ending` is tested as well.
    if (ec || s->ending) break;
    log_udp_counters(s->counters_copy());
  }
}

asio::awaitable<void> watch_shutdown(StatePtr s, serve::ShutdownReceiver shutdown) {
  co_await serve::wait_for_shutdown(std::move(shutdown));
  // The flag is set before the poke, since the receive it aborts leads straight to the test of
  // `shutdown`.
  s->shutdown = true;
  s->poke();
}

// Waits until `done()` holds; every change that may make it hold pokes.
template <typename Done>
asio::awaitable<void> wait_until(StatePtr s, Done done) {
  // Nothing else runs on the strand between the test of `done()` and the start of the wait, so a
  // poke cannot slip in between. The expiry is the clock's maximum, which leaves a cancel as the
  // way to wake, and the condition is tested afresh each time.
  while (!done()) {
    s->wake.expires_at(asio::steady_timer::time_point::max());
    co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<Status> receive_loop(StatePtr s) {
  for (;;) {
    // Tested before worker_failure, so a requested shutdown ends with success even if a worker
    // failed at the same time.
    if (s->shutdown) co_return Status{};
    if (s->worker_failure) {
      co_return std::unexpected(
          Error(ErrorKind::Internal).with_message("UDP follow worker failed").with_join_source(*s->worker_failure));
    }
    udp::endpoint peer;
    auto [ec, len] =
        co_await s->socket.async_receive_from(asio::buffer(s->buffer), peer, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      handle_datagram(s, len, peer);
      continue;
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::interrupted || ec == asio::error::would_block)
      continue;  // the checks above decide whether a cancel ended the loop
    if (platform::is_peer_receive_error(ec.value())) {
      // What an earlier datagram met on its way to a peer is no fault of
      // this socket.
      serve::server_logger(kUdpInputTarget)->debug("UDP receive reported a peer error: {}", ec.message());
      continue;
    }
    // Any other error ends the loop, and with it the whole input.
    co_return std::unexpected(Error(ErrorKind::Io).with_message("UDP receive failed").with_io_source(ec.value()));
  }
}

asio::awaitable<Status> run_on_strand(StatePtr s, serve::ShutdownReceiver shutdown) {
  asio::co_spawn(s->strand, watch_shutdown(s, std::move(shutdown)), asio::detached);
  // The handler is bound to the strand because wait_until reads append_done there without a lock.
  asio::co_spawn(s->strand, run_append_worker(s), asio::bind_executor(s->strand, [s](std::exception_ptr failure) {
                   s->append_done = true;
                   if (failure) s->append_failure = failure_text(failure);
                   s->poke();
                 }));
  asio::co_spawn(s->strand, run_summary(s), asio::detached);

  Status result = co_await receive_loop(s);

  // The flags are set before the queue is closed and the timer cancelled, so a coroutine woken by
  // either already sees them. Follow workers notice the cancel at their next lease check.
  s->ending = true;
  for (auto& [key, subscription] : s->subscriptions) subscription->cancel();
  s->append_stop.store(true);
  s->queue.close();
  s->summary.cancel();
  // A running append job finishes the datagram it is storing and skips the rest of its batch.
  co_await wait_until(s, [&] { return s->append_done; });
  if (s->append_failure) co_return std::unexpected(Error(ErrorKind::Internal).with_join_source(*s->append_failure));
  // Failures counted so far do not cut the next wait short: if one worker failure ended
  // receive_loop, this is 1, and the wait goes on until all workers are gone or the count reaches
  // 2.
  const std::size_t failures_before = s->worker_failures;
  co_await wait_until(s, [&] { return s->workers == 0 || s->worker_failures > failures_before; });
  if (s->worker_failures > failures_before)
    co_return std::unexpected(Error(ErrorKind::Internal).with_join_source(*s->worker_failure));
  log_udp_counters(s->counters_copy());
  // What ended receive_loop is reported only now, after the append and follow workers have
  // finished.
  co_return result;
}

}  // namespace

void log_udp_counters(const UdpCounters& counters) {
  serve::server_logger(kUdpInputTarget)
      ->info("UDP input summary received={} appended={} oversized={} errors={}", counters.received, counters.appended,
             counters.oversized, counters.errors);
}

// Keeps a single pool: a new name, or a kept pool that fails its identity check, replaces it. The
// names a, a, b, a therefore open three times. The returned pointer is into the cache and holds
// only until a later open replaces the pool or the cache goes away.
Result<Pool*> UdpPoolCache::open(const LocalClient& client, std::string_view name) {
  if (kept_ && (kept_->name != name || !check_pool_identity(kept_->pool))) kept_.reset();
  if (!kept_) {
    auto pool = client.open_pool(PoolTarget::name(std::string(name)));
    if (!pool) return std::unexpected(std::move(pool.error()));
    kept_.emplace(Kept{std::string(name), std::move(*pool)});
  }
  return &kept_->pool;
}

// Without a cache a local one serves this call alone. The datagram is decoded before a pool is
// opened; a lite3 message is then appended directly, any other goes through the JSON checks.
Status append_udp_datagram(const LocalClient& client, std::span<const std::uint8_t> datagram, UdpPoolCache* cache) {
  UdpPoolCache own;
  UdpPoolCache& pools = cache ? *cache : own;
  auto parts = api::decode_udp_append(datagram);
  if (!parts) return std::unexpected(invalid_message());
  if (!parts->lite3) {
    return append_json_input(client, parts->pool,
                             std::string_view(reinterpret_cast<const char*>(parts->message.data()), parts->message.size()),
                             pools);
  }
  auto pool = pools.open(client, parts->pool);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto stored = append_lite3_now(**pool, parts->message, Durability::Fast);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

asio::awaitable<Status> run_udp_input(udp::socket socket, LocalClient client, serve::ShutdownReceiver shutdown,
                                      std::size_t capacity, bool udp_follow,
                                      std::shared_ptr<serve::BlockingPool> blocking) {
  // The handle is duplicated, and the strand made from the socket's executor, before the socket is
  // moved into the state. A failure here or in making the cookie key returns before any coroutine
  // has started.
  auto send = platform::UdpSendHandle::duplicate(socket.native_handle());
  if (!send) co_return std::unexpected(Error(ErrorKind::Io).with_io_source(send.error()));
  auto cookies = CookieState::create();
  if (!cookies) co_return std::unexpected(std::move(cookies.error()));
  const asio::any_io_executor strand = asio::make_strand(socket.get_executor());
  auto state = std::make_shared<InputState>(strand, std::move(socket), std::move(client), std::move(blocking),
                                            std::make_shared<const platform::UdpSendHandle>(std::move(*send)),
                                            std::move(*cookies), capacity, udp_follow);
  // Returns only after run_on_strand has finished its shutdown waits.
  Status result = co_await asio::co_spawn(strand, run_on_strand(state, std::move(shutdown)), asio::use_awaitable);
  co_return result;
}

}  // namespace tarnwick::udp_input
