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

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "platform/heap.hpp"
#include "serve/authorize.hpp"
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
// What a stream's body hands the front end of a frame at a time.
constexpr std::size_t kPoolStreamSlice = 16 * 1024;

// The watcher of one listener: first the snapshot that every stream which
// arrives meanwhile starts with, then one every 200 ms while its channel
// has a subscriber, published only when it changed. Ticks missed while a
// snapshot ran follow at once. It learns that the last stream has gone at
// its next tick: nothing rings it from a destructor, which may run while
// the runtime itself is being torn down.
asio::awaitable<void> watch_pool_directory(std::shared_ptr<const HttpState> state,
                                           std::shared_ptr<PoolChangePublisher> publisher) {
  const std::shared_ptr<PoolChangeChannel>& channel = publisher->channel();
  auto cache = std::make_shared<PoolSnapshotCache>();
  auto snapshot_job = [dir = state->pool_dir, cache]() -> Result<PoolSnapshot> {
    return snapshot_pool_directory(dir, *cache);
  };
  Result<PoolSnapshot> first =
      co_await run_storage_job(*state->blocking, state->permits.storage_permits, snapshot_job);
  if (!first) {
    channel->fail(std::move(first.error()));
    co_return;
  }
  channel->publish(pools_event_frame(first->document));

  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::time_point next_tick = Clock::now() + kPoolWatchInterval;
  for (;;) {
    timer.expires_at(next_tick);
    co_await timer.async_wait(asio::use_awaitable);
    if (channel->end_watch_if_unsubscribed()) break;
    next_tick += kPoolWatchInterval;
    Result<PoolSnapshot> snapshot =
        co_await run_storage_job(*state->blocking, state->permits.storage_permits, snapshot_job);
    // A refused or failed snapshot keeps the last published document.
    if (snapshot && snapshot->changed) channel->publish(pools_event_frame(snapshot->document));
  }
  // The last stream has gone: what many of them held is given back, not kept
  // at its peak (off the runtime's threads: it walks the whole heap).
  state->blocking->post([] { platform::release_free_heap(); });
}

// What one open stream's body and its timer task share.
struct PoolStreamState {
  PoolStreamState(std::shared_ptr<PoolChangeChannel::Subscriber> s, std::optional<AccessGrant> g, Permit p)
      : subscriber(std::move(s)), grant(std::move(g)), permit(std::move(p)) {}
  std::mutex mutex;
  const std::shared_ptr<PoolChangeChannel::Subscriber> subscriber;
  const std::optional<AccessGrant> grant;
  Permit permit;                 // the stream's place among the listener's, while the body lives
  // The frame being sent (shared with the channel, never copied whole) and
  // how much of it has gone to the front end.
  std::shared_ptr<const std::string> sending;
  std::size_t sent = 0;
  bool first = true;             // the current document is due at once
  bool keep_alive_due = false;
  bool ended = false;            // revoked or server stopping: the body ends at its next step
  bool receiver_gone = false;    // the front end dropped the body
  std::weak_ptr<Waker> receiver;  // the front end's, while it waits
  std::weak_ptr<Waker> task;      // the timer task's
};

void ring_weak(const std::weak_ptr<Waker>& weak) {
  if (auto waker = weak.lock()) waker->ring();
}

// The reply body: nothing is queued. What a poll gives is the next slice of
// the frame under way, else the start of the newest document when the
// stream has not sent it yet, else a keep-alive comment when one is due. A
// stalled reader so holds what the front end has in hand and a reference to
// one shared frame, never a copy of its own.
class PoolStreamBody final : public BodyStream {
 public:
  explicit PoolStreamBody(std::shared_ptr<PoolStreamState> state) : state_(std::move(state)) {}
  ~PoolStreamBody() override {
    std::weak_ptr<Waker> task;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->permit.release();
      task = state_->task;
    }
    ring_weak(task);
  }

  std::optional<StreamPiece> poll(const std::shared_ptr<Waker>& waker) override {
    PoolStreamState& st = *state_;
    std::lock_guard lock(st.mutex);
    if (!st.sending && (st.first || st.subscriber->has_unseen())) {
      if (st.ended || grant_revoked(st.grant)) return StreamPiece::end();
      st.first = false;
      st.sending = st.subscriber->take();
      st.sent = 0;
    }
    if (st.sending) {
      // Copied before the frame is let go: this stream may be its last holder.
      std::string slice(std::string_view(*st.sending).substr(st.sent, kPoolStreamSlice));
      st.sent += slice.size();
      if (st.sent == st.sending->size()) st.sending.reset();
      return StreamPiece::bytes(std::move(slice));
    }
    if (st.ended || grant_revoked(st.grant)) return StreamPiece::end();
    if (st.keep_alive_due) {
      st.keep_alive_due = false;
      return StreamPiece::bytes(std::string(kKeepAliveFrame));
    }
    if (st.subscriber->closed()) return StreamPiece::end();
    st.receiver = waker;
    return std::nullopt;
  }

 private:
  std::shared_ptr<PoolStreamState> state_;
};

// The timers of one open stream: a keep-alive comment due every 15 s, the
// key checked every second, and the front end told of every publication.
// Ends when the body is gone, the key is revoked or the server stops.
asio::awaitable<void> stream_pool_changes(std::shared_ptr<PoolStreamState> state, std::shared_ptr<Waker> waker,
                                          std::optional<ShutdownReceiver> shutdown) {
  if (shutdown) shutdown->watch(waker);
  Clock::time_point next_keep_alive = Clock::now() + kPoolStreamKeepAlive;
  Clock::time_point next_check = Clock::now() + kPoolStreamRevocationCheck;
  for (;;) {
    const Clock::time_point now = Clock::now();
    bool tell = false;
    bool ended = false;
    std::weak_ptr<Waker> receiver;
    {
      std::lock_guard lock(state->mutex);
      if (state->receiver_gone) break;
      if (now >= next_keep_alive) {
        next_keep_alive += kPoolStreamKeepAlive;
        state->keep_alive_due = tell = true;
      }
      if (now >= next_check) {
        next_check += kPoolStreamRevocationCheck;
        if (grant_revoked(state->grant)) state->ended = tell = ended = true;
      }
      if (shutdown && shutdown->requested()) state->ended = tell = ended = true;
      if (state->subscriber->has_unseen() || state->subscriber->closed()) tell = true;
      receiver = state->receiver;
    }
    if (tell) ring_weak(receiver);
    if (ended) break;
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

bool PoolChangeChannel::Subscriber::ready() const {
  std::lock_guard lock(channel_->mutex_);
  return channel_->frame_ != nullptr;
}

std::optional<core::Error> PoolChangeChannel::Subscriber::failure() const {
  std::lock_guard lock(channel_->mutex_);
  return channel_->failure_;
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

void PoolChangeChannel::fail(core::Error error) {
  std::vector<std::weak_ptr<Waker>> wakers;
  {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
    watched_ = false;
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

asio::awaitable<Response> handle_ui_pools_stream(Request& request, RouteContext context) {
  std::shared_ptr<const HttpState> state = context.state;
  auto grant = authorize_request(request.headers, *state);
  if (!grant) co_return error_reply(grant.error());
  PoolWatchSlot& slot = *state->pool_watch;
  std::optional<Permit> permit = slot.stream_permits.try_acquire();
  if (!permit) {
    co_return error_reply(core::Error(core::ErrorKind::Busy)
                              .with_message("too many concurrent pool-change streams")
                              .with_hint("Try again later or close other pages of this server."));
  }

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<Waker>(executor);
  std::shared_ptr<PoolChangeChannel::Subscriber> subscriber;
  std::shared_ptr<PoolChangePublisher> watcher_handle;
  {
    // A live channel, or one whose first snapshot is under way, is joined;
    // else this request starts a new one and its watcher.
    std::lock_guard lock(slot.mutex);
    subscriber = join_live(slot, waker);
    if (!subscriber) {
      auto channel = std::make_shared<PoolChangeChannel>();
      subscriber = PoolChangeChannel::subscribe(channel, waker);
      slot.publisher = std::make_shared<PoolChangePublisher>(channel);
      watcher_handle = std::make_shared<PoolChangePublisher>(channel);
    }
  }
  if (watcher_handle) asio::co_spawn(executor, watch_pool_directory(state, std::move(watcher_handle)), asio::detached);
  while (!subscriber->ready()) {
    if (auto failure = subscriber->failure()) co_return error_reply(*failure);
    co_await waker->wait();
  }
  if (auto live = check_grant_not_revoked(*grant); !live) co_return error_reply(live.error());

  auto stream = std::make_shared<PoolStreamState>(std::move(subscriber), *grant, std::move(*permit));
  stream->task = waker;
  asio::co_spawn(executor, stream_pool_changes(stream, std::move(waker), state->shutdown), asio::detached);
  Response response;
  response.status = 200;
  set_stream_headers(response.headers, StreamFormat::EventStream);
  response.body = std::make_unique<PoolStreamBody>(std::move(stream));
  co_return response;
}

}  // namespace tarnwick::serve
