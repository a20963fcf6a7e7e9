// GET /v0/ui/pools/stream: the pool snapshot document as a server-sent
// event when the stream opens and again whenever the pools change, with a
// keep-alive comment every 15 s in between.
//
// Behind every open stream of one listener stands a single watcher that
// takes the first snapshot for every stream that arrives meanwhile, then
// snapshots the directory every 200 ms as a storage job and publishes only
// a changed document. Each document is written once, as its whole event
// frame, and shared by every stream; a stream always sends the latest
// frame, so a slow reader skips documents but never gets an older one after
// a newer, and holds at most the one it is sending besides the shared
// latest. The watcher ends at its first tick after the last stream of its
// listener has gone. A listener has at most kMostPoolStreams streams open.
// Every stream ends (cleanly, after the frame under way) as soon as the
// server begins to stop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "serve/http_model.hpp"
#include "serve/http_router.hpp"
#include "serve/waker.hpp"

namespace tarnwick::serve {

inline constexpr std::chrono::milliseconds kPoolWatchInterval{200};
inline constexpr std::chrono::seconds kPoolStreamKeepAlive{15};
inline constexpr std::chrono::seconds kPoolStreamRevocationCheck{1};

// "event: pools\ndata: " + the compact document + "\n\n".
std::string pools_event_frame(const nlohmann::json& document);

// A single-value broadcast of the latest pools frame: publishing replaces
// it, raises the version and rings every subscriber. Thread-safe. Leaving
// subscribers and publishers ring nobody: the watcher and the streams look
// at the counts on their own ticks.
class PoolChangeChannel {
 public:
  // Without a frame until the watcher's first snapshot is published (or
  // has failed).
  PoolChangeChannel() = default;
  explicit PoolChangeChannel(std::string frame) : frame_(std::make_shared<const std::string>(std::move(frame))) {}

  class Subscriber {
   public:
    // Counted in by `subscribe` or `join`, under the channel's lock.
    Subscriber(std::shared_ptr<PoolChangeChannel> channel, std::uint64_t seen)
        : channel_(std::move(channel)), seen_(seen) {}
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;
    ~Subscriber();
    // The current frame, its version marked as seen; null before the first.
    std::shared_ptr<const std::string> take();
    bool has_unseen() const;
    bool closed() const;
    // Whether the first frame is there, or the error that stopped it.
    bool ready() const;
    std::optional<core::Error> failure() const;

   private:
    std::shared_ptr<PoolChangeChannel> channel_;
    std::uint64_t seen_ = 0;
  };

  // The first subscriber of a new channel. `waker` (held weakly) is rung on
  // every publication.
  static std::shared_ptr<Subscriber> subscribe(const std::shared_ptr<PoolChangeChannel>& channel,
                                               std::shared_ptr<Waker> waker);
  // A subscriber that joins while the channel has one and its watcher has
  // not ended; else null. One step under the channel's lock, so that no
  // stream is ever attached to a channel without a watcher.
  static std::shared_ptr<Subscriber> join(const std::shared_ptr<PoolChangeChannel>& channel,
                                          std::shared_ptr<Waker> waker);
  // For the watcher: true, and no later join succeeds, once the channel has
  // no subscriber left.
  bool end_watch_if_unsubscribed();

  void publish(std::string frame);
  // The first snapshot failed: waiting subscribers take `error`, and no
  // later join succeeds.
  void fail(core::Error error);
  // Publisher handles: the channel is closed once every one is released.
  void add_publisher();
  void release_publisher();

 private:
  static std::shared_ptr<Subscriber> counted_in(const std::shared_ptr<PoolChangeChannel>& channel,
                                                std::shared_ptr<Waker> waker);

  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> frame_;
  std::optional<core::Error> failure_;
  std::uint64_t version_ = 0;
  std::size_t subscribers_ = 0;
  std::size_t publishers_ = 0;
  bool watched_ = true;
  std::vector<std::weak_ptr<Waker>> wakers_;
};

// One publisher handle of a channel (the slot's, or its watcher's).
class PoolChangePublisher {
 public:
  explicit PoolChangePublisher(std::shared_ptr<PoolChangeChannel> channel) : channel_(std::move(channel)) {
    channel_->add_publisher();
  }
  PoolChangePublisher(const PoolChangePublisher&) = delete;
  PoolChangePublisher& operator=(const PoolChangePublisher&) = delete;
  ~PoolChangePublisher() { channel_->release_publisher(); }
  const std::shared_ptr<PoolChangeChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<PoolChangeChannel> channel_;
};

asio::awaitable<Response> handle_ui_pools_stream(Request& request, RouteContext context);

}  // namespace tarnwick::serve
