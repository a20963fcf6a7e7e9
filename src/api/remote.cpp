/*
 * Carries out the PoolClient operations by requests to one pool server. Operations on a single
 * pool's messages first resolve the target into a RemotePool through handle(), then pass it to a
 * request function; listing and describing pools hand the shared client over directly. Opened
 * tails are wrapped in small adapters so that callers see the same tail interfaces as for a local
 * pool. A failure at any step is returned at once, and the steps after it are not run.
 */
#include "api/remote.hpp"

#include "api/remote_tail.hpp"
#include "api/remote_url.hpp"
#include "core/rfc3339.hpp"

namespace tarnwick::api {
using core::CreateOptions;
using core::Durability;
using core::Pool;
using core::PoolInfo;
using core::PoolTarget;
using core::Result;
using core::Status;
using core::StoredFrame;
using core::TailOptions;
using core::fail;
using core::parse_timestamp_nanos;

namespace {

// Owns the remote tail and forwards to it. Both defaults of PoolTail are overridden: the base
// version of next_line_or_message() would give a parsed message every time, and the base
// message_ready() would report false even with a line already received.
class RemotePoolTail final : public PoolTail {
 public:
  explicit RemotePoolTail(RemoteTail tail) : tail_(std::move(tail)) {}
  Result<std::optional<MessageWire>> next_message() override { return tail_.next(); }
  Result<std::optional<std::variant<MessageLine, MessageWire>>> next_line_or_message() override {
    return tail_.next_line_or_message();
  }
  bool message_ready() const override { return tail_.line_ready(); }

 private:
  RemoteTail tail_;
};

class RemotePoolFrameTail final : public PoolFrameTail {
 public:
  explicit RemotePoolFrameTail(RemoteLite3Tail tail) : tail_(std::move(tail)) {}
  // Rebuilds each received item as a StoredFrame, moving the payload so that a large message is
  // not copied.
  Result<std::optional<StoredFrame>> next_frame() override {
    auto frame = tail_.next();
    if (!frame) return fail(std::move(frame.error()));
    // An empty optional means that the tail has ended, which callers must tell apart from the
    // failure returned above.
    if (!*frame) return std::optional<StoredFrame>();
    return std::optional<StoredFrame>(StoredFrame{std::move((*frame)->payload), (*frame)->seq, (*frame)->time, 0});
  }

 private:
  RemoteLite3Tail tail_;
};

}  // namespace

// Resolves the target anew on each call, so an operation keeps no pool state from an earlier one.
// The original target goes into the handle beside the resolved server address and pool name.
Result<RemotePool> RemotePoolClient::handle(const PoolTarget& target) const {
  auto resolved = resolve_remote_pool_name(*client_, target);
  if (!resolved) return fail(std::move(resolved.error()));
  return RemotePool{std::move(resolved->server_url), std::move(resolved->pool_name), target, client_};
}

// Refused before the target is looked at, so no request is sent; open_pool and delete_pool do the
// same.
Result<PoolInfo> RemotePoolClient::create_pool(const PoolTarget&, const CreateOptions&) const {
  return fail(remote_ref_unsupported_error());
}

Result<Pool> RemotePoolClient::open_pool(const PoolTarget&, const platform::LockWait&) const {
  return fail(remote_ref_unsupported_error());
}

Status RemotePoolClient::delete_pool(const PoolTarget&) const { return fail(remote_ref_unsupported_error()); }

Result<std::vector<PoolInfo>> RemotePoolClient::list_pools() const { return list_remote_pools(*client_); }

Result<PoolInfo> RemotePoolClient::pool_info(const PoolTarget& target) const { return remote_pool_info(*client_, target); }

Result<MessageWire> RemotePoolClient::append(const PoolTarget& target, std::span<const std::uint8_t> payload,
                                             Durability durability) const {
  auto pool = handle(target);
  if (!pool) return fail(std::move(pool.error()));
  return remote_append_lite3(*pool, payload, std::nullopt, durability);
}

Result<MessageWire> RemotePoolClient::fetch(const PoolTarget& target, std::uint64_t seq) const {
  auto pool = handle(target);
  if (!pool) return fail(std::move(pool.error()));
  return remote_get_message(*pool, seq);
}

Result<StoredFrame> RemotePoolClient::fetch_frame(const PoolTarget& target, std::uint64_t seq) const {
  auto pool = handle(target);
  if (!pool) return fail(std::move(pool.error()));
  // The raw route gives the stored bytes but not their time; the message
  // record gives the time.
  auto payload = remote_get_message_lite3(*pool, seq);
  // Two requests make up one frame, and a failure of either gives no frame at all, even when the
  // payload has already arrived.
  if (!payload) return fail(std::move(payload.error()));
  auto message = remote_get_message(*pool, seq);
  if (!message) return fail(std::move(message.error()));
  // The record carries its time as text, while a frame holds nanoseconds; text that does not parse
  // fails the whole fetch.
  auto time = parse_timestamp_nanos(message->time);
  if (!time) return fail(std::move(time.error()));
  return StoredFrame{std::move(*payload), seq, *time, 0};
}

Result<std::unique_ptr<PoolTail>> RemotePoolClient::tail(const PoolTarget& target, TailOptions options) const {
  auto pool = handle(target);
  if (!pool) return fail(std::move(pool.error()));
  auto tail = remote_open_tail(*pool, std::move(options));
  if (!tail) return fail(std::move(tail.error()));
  // The adapter takes over the opened tail, so the caller's pointer alone keeps it alive.
  return std::unique_ptr<PoolTail>(std::make_unique<RemotePoolTail>(std::move(*tail)));
}

Result<std::unique_ptr<PoolFrameTail>> RemotePoolClient::tail_frames(const PoolTarget& target,
                                                                     TailOptions options) const {
  auto pool = handle(target);
  if (!pool) return fail(std::move(pool.error()));
  auto tail = remote_open_tail_lite3(*pool, std::move(options));
  if (!tail) return fail(std::move(tail.error()));
  return std::unique_ptr<PoolFrameTail>(std::make_unique<RemotePoolFrameTail>(std::move(*tail)));
}

}  // namespace tarnwick::api
