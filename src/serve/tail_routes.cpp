#include "serve/tail_routes.hpp"

// g++ 12 takes the coroutine frames of some awaitables here for a mismatched
// new/delete pair (the frame's own operator new and delete are used).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "api/lite3_frame.hpp"
#include "api/message.hpp"
#include "api/remote_errors.hpp"
#include "core/follow.hpp"
#include "platform/clock.hpp"
#include "serve/authorize.hpp"
#include "serve/error_reply.hpp"
#include "serve/pool_routes.hpp"

namespace tarnwick::serve {
using core::Error;
using core::ErrorKind;
using core::FollowEngine;
using core::FollowEvent;
using core::FollowHooks;
using core::FrameView;
using core::GapPolicy;
using core::Lite3View;
using core::Pool;
using core::PoolFollowSource;
using core::Result;
using core::Status;
using core::TailOptions;
using core::fail;
using core::tail_follow_settings;

using api::Lite3FrameHeader;
using api::append_payload_message_json;
using api::payload_has_tags;
using api::validate_message_payload;

namespace {

using Clock = std::chrono::steady_clock;
using api::AccessGrant;

// While the channel is full the producer looks again this often (sooner
// when room is made).
constexpr Clock::duration kFullChannelWait = std::chrono::milliseconds(10);
constexpr std::chrono::milliseconds kTailPollInterval{50};
constexpr std::chrono::nanoseconds kTailFirstPoll = std::chrono::milliseconds(1);


// A chunk gathers the messages of a backlog up to this size (a larger
// message is a chunk of its own), so a reader that keeps up costs one
// hand-over per chunk rather than per message; what is gathered goes out
// before every idle wait and at the latest this long after its first message.
constexpr std::size_t kChunkTarget = 8 * 1024;
constexpr Clock::duration kChunkHold = std::chrono::milliseconds(2);

// The tail's source and clock in one: an idle wait ends as soon as this
// server appends to the pool, not at the end of the back-off. The count is
// read before each step, so an append the step missed cuts the wait short.
class AppendWakeSource final : public core::FollowSource, public platform::Clock {
 public:
  AppendWakeSource(core::FollowSource& inner, AppendSignal* appended) : inner_(&inner), appended_(appended) {}
  Result<core::SeqRange> open(bool from_oldest) override { return inner_->open(from_oldest); }
  Result<core::CursorStepKind> step(FrameView& frame) override {
    if (appended_) seen_ = appended_->count();
    return inner_->step(frame);
  }
  Result<core::SeqRange> resync() override { return inner_->resync(); }
  void skip_to(std::uint64_t seq) override { inner_->skip_to(seq); }
  Status check_idle(std::uint64_t now_ns) override { return inner_->check_idle(now_ns); }
  void limit_lock_waits(const platform::LockWait& wait) override { inner_->limit_lock_waits(wait); }
  void read_singly() override { inner_->read_singly(); }

  std::uint64_t now_ns() override { return platform::system_clock().now_ns(); }
  void sleep_ns(std::uint64_t ns) override {
    if (!appended_) return platform::system_clock().sleep_ns(ns);
    appended_->wait_change(seen_, std::chrono::nanoseconds(ns));
  }

 private:
  core::FollowSource* inner_;
  AppendSignal* appended_;
  std::uint64_t seen_ = 0;
};

class TailProducer final : public TailFrames {
 public:
  TailProducer(TailOptions options, StreamFormat format, Clock::time_point deadline, StreamSender sender,
               std::optional<ShutdownReceiver> shutdown)
      : options_(std::move(options)),
        format_(format),
        deadline_(deadline),
        sender_(std::move(sender)),
        shutdown_(std::move(shutdown)) {}

  Status produce(Pool& pool, const std::optional<AccessGrant>& grant) override {
    grant_ = &grant;
    options_.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::max(deadline_ - Clock::now(), Clock::duration::zero()));
    // Batched: a backlog is copied out many frames per reader lock.
    PoolFollowSource pool_source(pool, true);
    AppendWakeSource source(pool_source, appended_);
    // Idle waits start short and double up to the poll interval.
    core::FollowSettings settings = tail_follow_settings(options_);
    settings.first_backoff_ns = std::min<std::uint64_t>(kTailFirstPoll.count(), settings.max_backoff_ns);
    FollowEngine engine(source, settings, source);
    if (auto started = engine.start(); !started) return started;
    Hooks hooks(*this);
    std::uint64_t delivered = 0;
    // A tail asked for while the server stops ends at once.
    if (server_stopping()) {
      send_stop();
      return {};
    }
    for (;;) {
      if (options_.max && delivered >= *options_.max) break;
      auto event = engine.next(hooks);
      if (!event) {
        if (stop_seen_) break;
        flush();
        return fail(std::move(event.error()));
      }
      if (*event != FollowEvent::Message || stopped_ || grant_revoked(grant)) break;
      // A large message is written only once the channel can take it, so
      // that a stalled reader holds one such message, not several.
      if (engine.frame().payload.size() >= kChunkTarget) {
        if (!flush() || !wait_for_room(engine.frame().payload.size())) break;
      }
      auto added = add(engine.frame());
      if (!added) {
        flush();
        return fail(std::move(added.error()));
      }
      engine.delivered();
      if (!*added) continue;
      ++delivered;
      if (pending_.size() >= kChunkTarget || Clock::now() - pending_since_ >= kChunkHold) {
        if (!flush()) break;
      }
    }
    flush();
    if (stop_seen_) send_stop();
    return {};
  }

  void watch_appends(AppendSignal& appended) override { appended_ = &appended; }

  void send_error(Error error, const std::optional<AccessGrant>& grant) override {
    grant_ = &grant;
    if (auto chunk = error_frame(error, format_)) {
      pending_ = std::move(*chunk);
      flush();
      return;
    }
    // Lite3 has no error frame: the response is abandoned instead, under
    // the rules of any other item.
    if (Clock::now() >= deadline_ || grant_revoked(grant)) return;
    sender_.abort();
  }

 private:
  // Before the engine waits for more: what is gathered goes out now.
  class Hooks final : public FollowHooks {
   public:
    explicit Hooks(TailProducer& producer) : producer_(&producer) {}
    void on_lost(std::uint64_t, std::uint64_t) override {}
    Status before_wait() override {
      if (!producer_->flush()) producer_->stopped_ = true;
      // Not a failure: produce() sees stop_seen_ and ends the stream.
      if (producer_->stop_seen_) return fail(ErrorKind::Internal, "server is shutting down");
      return {};
    }

   private:
    TailProducer* producer_;
  };

  // Adds the chunk of one message to what is pending: false when the tag
  // filter drops it, or the payload's fault (nothing added then). Written
  // from the stored payload, never from a JSON value.
  Result<bool> add(const FrameView& frame) {
    const Lite3View view(frame.payload);
    const std::size_t start = pending_.size();
    if (format_ == StreamFormat::Lite3) {
      if (auto valid = validate_message_payload(view, scratch_); !valid) return fail(std::move(valid.error()));
    } else {
      // A large message's line is about its payload's size: room for it
      // at once instead of doubling up to it, which leaves the allocator
      // holding the smaller buffers.
      if (frame.payload.size() >= kChunkTarget) pending_.reserve(start + frame.payload.size() + kChunkTarget);
      if (format_ == StreamFormat::EventStream) pending_.append("event: message\ndata: ");
      if (auto written = append_payload_message_json(pending_, frame.seq, frame.time, view, &dates_); !written) {
        pending_.resize(start);
        return fail(std::move(written.error()));
      }
      pending_.append(format_ == StreamFormat::EventStream ? "\n\n" : "\n");
    }
    auto tagged = payload_has_tags(view, options_.tags);
    if (!tagged || !*tagged) {
      pending_.resize(start);
      if (!tagged) return fail(std::move(tagged.error()));
      return false;
    }
    if (format_ == StreamFormat::Lite3) {
      if (frame.payload.size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(ErrorKind::Usage, "lite3 payload exceeds max frame length");
      }
      const auto header =
          Lite3FrameHeader{frame.seq, frame.time, static_cast<std::uint32_t>(frame.payload.size())}.encode();
      pending_.append(reinterpret_cast<const char*>(header.data()), header.size());
      pending_.append(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
    }
    if (start == 0) pending_since_ = Clock::now();
    return true;
  }

  // Queues what is pending as one chunk; false once the tail must stop
  // (deadline, revoked key, reader gone, server stopping), the chunk
  // dropped unless it was queued. A full channel is waited on in short
  // steps, but not once the server stops.
  bool flush() {
    if (pending_.empty()) return !server_stopping();
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline_ || grant_revoked(*grant_)) break;
      const SendResult sent = sender_.send_for(std::move(pending_), std::min(kFullChannelWait, deadline_ - now));
      if (sent == SendResult::Queued) {
        // Room for the message that takes a chunk past its target, so a
        // chunk is seldom grown twice.
        pending_ = std::string();
        pending_.reserve(kChunkTarget + kChunkTarget / 2);
        return !server_stopping();
      }
      if (sent == SendResult::Closed || server_stopping()) break;
    }
    pending_.clear();
    return false;
  }

  // Until the channel has room for about `bytes`; false once the tail must
  // stop, as for flush.
  bool wait_for_room(std::size_t bytes) {
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline_ || grant_revoked(*grant_)) return false;
      const SendResult room = sender_.wait_room_for(bytes, std::min(kFullChannelWait, deadline_ - now));
      if (room == SendResult::Queued) return true;
      if (room == SendResult::Closed || server_stopping()) return false;
    }
  }

  // Whether the server has begun to stop, noted once seen: the stream then
  // ends with the stop frame of its format instead of waiting for more.
  bool server_stopping() {
    if (!stop_seen_ && shutdown_ && shutdown_->requested()) stop_seen_ = true;
    return stop_seen_;
  }

  // The last item of a stream the server ended: an error line or event a
  // reader can tell from a lost connection; Lite3, without error frames,
  // just ends.
  void send_stop() {
    if (auto chunk = error_frame(api::server_stopping_error(), format_)) {
      pending_ = std::move(*chunk);
      flush();
    }
  }

  TailOptions options_;
  StreamFormat format_;
  Clock::time_point deadline_;
  StreamSender sender_;
  const std::optional<AccessGrant>* grant_ = nullptr;
  AppendSignal* appended_ = nullptr;
  std::optional<ShutdownReceiver> shutdown_;
  bool stop_seen_ = false;
  std::string pending_;
  Clock::time_point pending_since_;
  std::string scratch_;
  core::Rfc3339DateCache dates_;
  bool stopped_ = false;
};

// The response body: the channel's receiving end, raising the producer's
// stop flag when the connection drops it, so that an idle producer learns
// of a departed client at its next poll instead of at its next message.
class TailBody final : public BodyStream {
 public:
  TailBody(std::unique_ptr<BodyStream> channel, std::shared_ptr<std::atomic<bool>> stop)
      : channel_(std::move(channel)), stop_(std::move(stop)) {}
  ~TailBody() override { stop_->store(true, std::memory_order_relaxed); }
  std::optional<StreamPiece> poll(const std::shared_ptr<Waker>& waker) override { return channel_->poll(waker); }

 private:
  std::unique_ptr<BodyStream> channel_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

asio::awaitable<Response> serve_tail(Request& request, RouteContext context, StreamFormat format) {
  const HttpState& state = *context.state;
  // What the request framework refuses before the handler: a pool segment
  // that is not text, then a malformed query.
  auto raw_pool = path_text(context.params, "pool");
  if (!raw_pool) co_return std::move(raw_pool.error());
  auto query = parse_tail_query(request.query);
  if (!query) co_return rejection_response(query.error());

  auto grant = authorize_request(request.headers, state);
  if (!grant) co_return error_reply(grant.error());
  auto pool = check_pool_name(*raw_pool);
  if (!pool) co_return error_reply(pool.error());
  auto plan = prepare_tail(state, *query, format);
  if (!plan) co_return error_reply(plan.error());

  if (format == StreamFormat::Lite3 && query->since_seq) {
    // The Lite3 framing cannot report a bad start in the stream, so a
    // damaged start message is an error reply; a missing one (or pool) is not.
    auto probe = [dir = state.pool_dir, name = *pool, seq = *query->since_seq, pools = state.open_pools]() {
      return check_tail_start_job(dir, name, seq, pools.get());
    };
    Status checked =
        co_await run_storage_job(*state.blocking, state.permits, request.connection.storage, std::move(probe));
    if (!checked && checked.error().kind() != ErrorKind::NotFound) co_return error_reply(checked.error());
  }
  co_return start_tail_stream(state, std::move(*pool), std::move(*plan), format, std::move(*grant));
}

}  // namespace

Result<TailPlan> prepare_tail(const HttpState& state, const TailQuery& query, StreamFormat format) {
  GapPolicy gap = GapPolicy::Continue;
  if (query.gap_policy && *query.gap_policy == "error") {
    if (format == StreamFormat::Lite3) {
      return fail(ErrorKind::Usage,
                  "remote Lite3 tails do not support gap_policy=error because the stream has no error frame");
    }
    gap = GapPolicy::FailClosed;
  } else if (query.gap_policy && *query.gap_policy != "continue") {
    return fail(Error(ErrorKind::Usage)
                    .with_message("invalid tail gap policy")
                    .with_hint("Use gap_policy=continue or gap_policy=error."));
  }
  if (query.timeout_ms && *query.timeout_ms > state.max_tail_timeout_ms) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("tail timeout exceeds server limit")
                    .with_hint(fmt::format("Use timeout_ms <= {}.", state.max_tail_timeout_ms)));
  }
  std::optional<Permit> permit = state.permits.tail_permits.try_acquire();
  if (!permit) {
    return fail(Error(ErrorKind::Busy)
                    .with_message("too many concurrent tail requests")
                    .with_hint("Try again later or reduce tail concurrency."));
  }
  const std::uint64_t timeout_ms = query.timeout_ms.value_or(state.max_tail_timeout_ms);
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout_ms > static_cast<std::uint64_t>(room.count())) {
    return fail(ErrorKind::Usage, "tail timeout is out of range");  // the permit goes back here
  }
  const std::chrono::milliseconds timeout(static_cast<std::int64_t>(timeout_ms));

  TailPlan plan;
  plan.options.since_seq = query.since_seq;
  plan.options.max = query.max;
  plan.options.tags = query.tags;
  plan.options.poll_interval = kTailPollInterval;
  plan.options.timeout = timeout;
  // The engine reports no cross-process notifier here: every tail polls.
  plan.options.notify = true;
  plan.options.gap_policy = gap;
  plan.deadline = now + timeout;
  plan.permit = std::move(*permit);
  return plan;
}

TailStreamParts open_tail_stream(TailOptions options, StreamFormat format, Clock::time_point deadline,
                                 const std::optional<AccessGrant>& grant, std::optional<ShutdownReceiver> shutdown) {
  std::function<bool()> still_wanted;
  if (grant) still_wanted = [grant = *grant] { return !grant.revoked(); };
  BodyChannel channel = make_body_channel(kTailChannelCapacity, std::move(still_wanted), kTailChannelBytes);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  options.cancel = stop;
  TailStreamParts parts;
  parts.frames = std::make_unique<TailProducer>(std::move(options), format, deadline, std::move(channel.sender),
                                                std::move(shutdown));
  parts.body = std::make_unique<TailBody>(std::move(channel.body), std::move(stop));
  return parts;
}

Response start_tail_stream(const HttpState& state, std::string pool, TailPlan plan, StreamFormat format,
                           std::optional<AccessGrant> grant) {
  TailStreamParts parts = open_tail_stream(std::move(plan.options), format, plan.deadline, grant, state.shutdown);
  TailJob job{state.pool_dir,          std::move(pool),         plan.deadline,   std::move(grant),
              std::move(plan.permit), std::move(parts.frames), state.open_pools};
  // A pool that is shutting down drops the job: the stream ends empty.
  start_tail_task(*state.blocking, std::move(job));
  Response response;
  response.status = 200;
  set_stream_headers(response.headers, format);
  response.headers.set(kVersionHeader, std::string(kVersionValue));
  response.body = std::move(parts.body);
  return response;
}

std::optional<std::string> error_frame(const Error& error, StreamFormat format) {
  switch (format) {
    case StreamFormat::JsonLines:
      return encode_error_json(error) + "\n";
    case StreamFormat::EventStream:
      return "event: error\ndata: " + encode_error_json(error) + "\n\n";
    case StreamFormat::Lite3:
      break;
  }
  return std::nullopt;
}

void set_stream_headers(HttpHeaders& headers, StreamFormat format) {
  switch (format) {
    case StreamFormat::JsonLines:
      headers.set("content-type", "application/jsonl");
      break;
    case StreamFormat::Lite3:
      headers.set("content-type", "application/x-tarnwick-lite3-stream");
      break;
    case StreamFormat::EventStream:
      headers.set("content-type", "text/event-stream");
      headers.set("cache-control", "no-cache, no-transform");
      headers.set("connection", "keep-alive");
      break;
  }
}

asio::awaitable<Response> handle_tail(Request& request, RouteContext context) {
  return serve_tail(request, std::move(context), StreamFormat::JsonLines);
}

asio::awaitable<Response> handle_tail_lite3(Request& request, RouteContext context) {
  return serve_tail(request, std::move(context), StreamFormat::Lite3);
}

asio::awaitable<Response> handle_ui_pool_events(Request& request, RouteContext context) {
  return serve_tail(request, std::move(context), StreamFormat::EventStream);
}

}  // namespace tarnwick::serve
