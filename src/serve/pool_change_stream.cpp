#include "serve/pool_change_stream.hpp"
#include "core/json_dump.hpp"

// g++ 12 takes the coroutine frames of some awaitables here for a mismatched
// new/delete pair (the frame's own operator new and delete are used).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

#include "serve/authorize.hpp"
#include "serve/body_channel.hpp"
#include "serve/storage_jobs.hpp"
#include "serve/tail_routes.hpp"
#include "serve/ui_snapshot.hpp"

namespace tarnwick::serve {
using core::Result;
using core::fail;

using api::AccessGrant;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kKeepAliveFrame = ": keep-alive\n\n";

struct FirstSnapshot {
  std::string frame;
  PoolSnapshotCache cache;
};


// The watcher of one listener: a snapshot every 200 ms while its channel has
// a subscriber, published only when it changed. Ticks missed while a
// snapshot ran follow at once. It learns that the last stream has gone at
// its next tick: nothing rings it from a destructor, which may run while
// the runtime itself is being torn down.
asio::awaitable<void> watch_pool_directory(std::shared_ptr<const HttpState> state,
                                           std::shared_ptr<PoolChangePublisher> publisher,
                                           std::shared_ptr<PoolSnapshotCache> cache) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::shared_ptr<PoolChangeChannel>& channel = publisher->channel();
  Clock::time_point next_tick = Clock::now() + kPoolWatchInterval;
  for (;;) {
    timer.expires_at(next_tick);
    co_await timer.async_wait(asio::use_awaitable);
    if (channel->end_watch_if_unsubscribed()) break;
    next_tick += kPoolWatchInterval;
    auto job = [dir = state->pool_dir, cache]() -> Result<PoolSnapshot> {
      return snapshot_pool_directory(dir, *cache);
    };
    Result<PoolSnapshot> snapshot =
        co_await run_storage_job(*state->blocking, state->permits.storage_permits, std::move(job));
    // A refused or failed snapshot keeps the last published document.
    if (snapshot && snapshot->changed) channel->publish(pools_event_frame(snapshot->document));
  }
}

// One open stream: the latest frame at once and after every publication,
// a keep-alive comment every 15 s; it ends when the reader leaves, the key
// is revoked or the channel closes.
asio::awaitable<void> stream_pool_changes(std::shared_ptr<PoolChangeChannel::Subscriber> subscriber,
                                          std::shared_ptr<Waker> waker, std::optional<AccessGrant> grant,
                                          StreamSender frames) {
  Clock::time_point next_keep_alive = Clock::now() + kPoolStreamKeepAlive;
  Clock::time_point next_check = Clock::now() + kPoolStreamRevocationCheck;
  bool send_document = true;
  for (;;) {
    if (send_document) {
      if (grant_revoked(grant)) co_return;
      std::shared_ptr<const std::string> frame = subscriber->take();
      if (!co_await frames.send(*frame)) co_return;
      send_document = false;
    }
    const Clock::time_point now = Clock::now();
    if (now >= next_keep_alive) {
      next_keep_alive += kPoolStreamKeepAlive;
      if (!co_await frames.send(std::string(kKeepAliveFrame))) co_return;
      continue;
    }
    if (now >= next_check) {
      next_check += kPoolStreamRevocationCheck;
      if (grant_revoked(grant) || frames.receiver_gone()) co_return;
      continue;
    }
    if (subscriber->has_unseen()) {
      send_document = true;
      continue;
    }
    if (subscriber->closed()) co_return;
    co_await within(waker->wait(), std::min(next_keep_alive, next_check) - now);
  }
}

// Subscribes to the slot's channel when it has a live subscriber.
std::shared_ptr<PoolChangeChannel::Subscriber> join_live(PoolWatchSlot& slot, const std::shared_ptr<Waker>& waker) {
  if (!slot.publisher) return nullptr;
  return PoolChangeChannel::join(slot.publisher->channel(), waker);
}

}  // namespace

std::string pools_event_frame(const nlohmann::json& document) {
  std::string frame = "event: pools\ndata: ";
  frame += core::dump_json(document, core::JsonDumpErrors::Replace);
  frame += "\n\n";
  return frame;
}

// Counts a subscriber in and registers its waker; the channel's lock held.
std::shared_ptr<PoolChangeChannel::Subscriber> PoolChangeChannel::counted_in(const std::shared_ptr<PoolChangeChannel>& channel,
                                                                             std::shared_ptr<Waker> waker) {
  ++channel->subscribers_;
  std::erase_if(channel->wakers_, [](const std::weak_ptr<Waker>& w) { return w.expired(); });
  channel->wakers_.push_back(std::move(waker));
  return std::make_shared<Subscriber>(channel, channel->version_);
}

std::shared_ptr<PoolChangeChannel::Subscriber> PoolChangeChannel::subscribe(
    const std::shared_ptr<PoolChangeChannel>& channel, std::shared_ptr<Waker> waker) {
  std::lock_guard lock(channel->mutex_);
  return counted_in(channel, std::move(waker));
}

std::shared_ptr<PoolChangeChannel::Subscriber> PoolChangeChannel::join(const std::shared_ptr<PoolChangeChannel>& channel,
                                                                        std::shared_ptr<Waker> waker) {
  std::lock_guard lock(channel->mutex_);
  if (!channel->watched_ || channel->subscribers_ == 0) return nullptr;
  return counted_in(channel, std::move(waker));
}

bool PoolChangeChannel::end_watch_if_unsubscribed() {
  std::lock_guard lock(mutex_);
  if (subscribers_ != 0) return false;
  watched_ = false;
  return true;
}

PoolChangeChannel::Subscriber::~Subscriber() {
  std::lock_guard lock(channel_->mutex_);
  --channel_->subscribers_;
}

std::shared_ptr<const std::string> PoolChangeChannel::Subscriber::take() {
  std::lock_guard lock(channel_->mutex_);
  seen_ = channel_->version_;
  return channel_->frame_;
}

bool PoolChangeChannel::Subscriber::has_unseen() const {
  std::lock_guard lock(channel_->mutex_);
  return channel_->version_ != seen_;
}

bool PoolChangeChannel::Subscriber::closed() const {
  std::lock_guard lock(channel_->mutex_);
  return channel_->publishers_ == 0;
}

void PoolChangeChannel::publish(std::string frame) {
  std::vector<std::weak_ptr<Waker>> wakers;
  {
    std::lock_guard lock(mutex_);
    frame_ = std::make_shared<const std::string>(std::move(frame));
    ++version_;
    wakers = wakers_;
  }
  for (const auto& w : wakers)
    if (auto waker = w.lock()) waker->ring();
}

void PoolChangeChannel::add_publisher() {
  std::lock_guard lock(mutex_);
  ++publishers_;
}

void PoolChangeChannel::release_publisher() {
  std::lock_guard lock(mutex_);
  --publishers_;
}

asio::awaitable<Response> handle_ui_pools_stream(Request request, RouteContext context) {
  std::shared_ptr<const HttpState> state = context.state;
  auto grant = authorize_request(request.headers, *state);
  if (!grant) co_return error_reply(grant.error());

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<Waker>(executor);
  std::shared_ptr<PoolChangeChannel::Subscriber> subscriber;
  {
    std::lock_guard lock(state->pool_watch->mutex);
    subscriber = join_live(*state->pool_watch, waker);
  }
  if (!subscriber) {
    auto job = [dir = state->pool_dir, grant = *grant]() -> Result<FirstSnapshot> {
      if (auto ok = check_grant_not_revoked(grant); !ok) return fail(std::move(ok.error()));
      PoolSnapshotCache cache;
      auto snapshot = snapshot_pool_directory(dir, cache);
      if (!snapshot) return fail(std::move(snapshot.error()));
      return FirstSnapshot{pools_event_frame(snapshot->document), std::move(cache)};
    };
    Result<FirstSnapshot> first =
        co_await run_storage_job(*state->blocking, state->permits.storage_permits, std::move(job));
    if (!first) co_return error_reply(first.error());
    std::shared_ptr<PoolChangePublisher> watcher_handle;
    {
      std::lock_guard lock(state->pool_watch->mutex);
      subscriber = join_live(*state->pool_watch, waker);
      if (!subscriber) {
        auto channel = std::make_shared<PoolChangeChannel>(std::move(first->frame));
        subscriber = PoolChangeChannel::subscribe(channel, waker);
        state->pool_watch->publisher = std::make_shared<PoolChangePublisher>(channel);
        watcher_handle = std::make_shared<PoolChangePublisher>(channel);
      }
    }
    if (watcher_handle) {
      auto cache = std::make_shared<PoolSnapshotCache>(std::move(first->cache));
      asio::co_spawn(executor, watch_pool_directory(state, std::move(watcher_handle), std::move(cache)),
                     asio::detached);
    }
  }

  std::function<bool()> still_wanted;
  if (*grant) still_wanted = [g = **grant] { return !g.revoked(); };
  BodyChannel channel = make_body_channel(kPoolStreamCapacity, std::move(still_wanted));
  asio::co_spawn(executor, stream_pool_changes(std::move(subscriber), std::move(waker), *grant, std::move(channel.sender)),
                 asio::detached);
  Response response;
  response.status = 200;
  set_stream_headers(response.headers, StreamFormat::EventStream);
  response.body = std::move(channel.body);
  co_return response;
}

}  // namespace tarnwick::serve
