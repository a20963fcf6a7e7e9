// The stream loop: every message is built, stored and echoed before the
// next byte of input is read.
#include "api/client.hpp"
#include "api/message.hpp"
#include "cli/busy_retry.hpp"
#include "cli/message_stream.hpp"
#include "cli/output.hpp"
#include "cli/output_message.hpp"
#include "core/lite3/lite3.hpp"

namespace tarnwick::cli {
using core::Durability;
using core::Error;
using core::Lite3View;
using core::Pool;
using core::PoolTarget;
using core::Result;
using core::Status;
using core::fail;

using api::AppendedFrame;
using api::MessageWire;
using api::PoolClient;
using api::append_lite3_message;
using api::append_lite3_payload;
using api::append_message_json;
using api::append_payload_message_json;
using api::payload_to_message_wire;
using api::pool_max_payload;
using api::serialize_message_wire;
using api::validate_input_payload_bytes;

namespace {

// An append's record as the sink echoes it.
Result<StoredMessage> stored_message_of(Result<MessageWire> wire) {
  // A failed append passes through with its error unchanged, so callers can wrap the append call
  // directly.
  if (!wire) return fail(std::move(wire.error()));
  auto time_ns = parse_message_time_nanos(*wire);
  if (!time_ns) return fail(std::move(time_ns.error()));
  const std::uint64_t seq = wire->seq;
  return StoredMessage{serialize_message_wire(*wire), seq, *time_ns};
}

}  // namespace

// read_message_stream hands this to the readers, and the Lite3 ones run it on each payload before
// the sink sees it. PayloadBuilder::build relies on that, as it passes Lite3 bytes on without a
// check of its own.
Status check_input_payload(std::span<const std::uint8_t> payload) { return validate_input_payload_bytes(payload); }

// The lambda can run more than once, so an attempt must leave `payload` as it found it.
Result<MessageWire> append_local_with_retry(const std::optional<RetryPolicy>& retry, Durability durability,
                                            Pool& pool, std::span<const std::uint8_t> payload, const Sleeper& sleep) {
  return with_busy_retry<MessageWire>(retry, [&] { return append_lite3_message(pool, payload, durability); }, sleep);
}

// Returns an append whose result carries the whole record as a value tree, which echo_stored then
// prints directly. The closure keeps a reference to `pool`, so the pool must outlive it, while the
// retry policy is copied.
AppendPayload local_append_payload(Pool& pool, Durability durability, std::optional<RetryPolicy> retry) {
  return [&pool, durability, retry](std::span<const std::uint8_t> payload) -> Result<StoredMessage> {
    return stored_message_of(append_local_with_retry(retry, durability, pool, payload));
  };
}

// Like local_append_payload, but the result has just seq and time. `wire` stays null, which sends
// echo_stored to the payload or the parsed parts and avoids building a tree for each message. The
// pool must outlive the closure here too.
AppendPayload local_append_frame(Pool& pool, Durability durability, std::optional<RetryPolicy> retry) {
  return [&pool, durability, retry](std::span<const std::uint8_t> payload) -> Result<StoredMessage> {
    auto frame = with_busy_retry<AppendedFrame>(retry, [&] { return append_lite3_payload(pool, payload, durability); });
    if (!frame) return fail(std::move(frame.error()));
    StoredMessage stored;
    stored.seq = frame->seq;
    stored.time_ns = frame->time_ns;
    return stored;
  };
}

// The closure owns `target` but refers to `client`, which must outlive it.
AppendPayload client_append_payload(const PoolClient& client, PoolTarget target, Durability durability,
                                    std::optional<RetryPolicy> retry) {
  return [&client, target = std::move(target), durability,
          retry](std::span<const std::uint8_t> payload) -> Result<StoredMessage> {
    // A server that refused for want of a storage permit stored nothing.
    return stored_message_of(with_busy_backoff<MessageWire>(retry, server_storage_backoff(), [&] {
      return client.append(target, payload, durability);
    }));
  };
}

// A datagram brings back no record, so success is a default StoredMessage whose seq and time come
// from no pool. The sender is held by reference.
AppendPayload udp_send_payload(api::UdpSender& sender) {
  return [&sender](std::span<const std::uint8_t> payload) -> Result<StoredMessage> {
    if (auto sent = sender.send(payload); !sent) return fail(std::move(sent.error()));
    return StoredMessage{};
  };
}

// Sets the pool's bound alone; the other limits keep their defaults.
StreamLimits pool_stream_limits(const Pool& pool) {
  StreamLimits limits;
  limits.pool_payload = static_cast<std::size_t>(pool_max_payload(pool));
  return limits;
}

// Shared by the framed, raw and YAML readers, so a message too large for the pool gets the same
// error whatever the input format.
Error pool_record_limit_error(std::size_t limit) {
  return usage_error("message is larger than the pool can store").with_hint(api::message_size_hint(limit));
}

// Picks the source of the echo in order: the payload bytes for Lite3 formats, then the append's
// own value tree if it has one, then text written directly for Json, and last a tree rebuilt from
// the payload. The tree is moved out of `stored`, so call this once per message.
Status echo_stored(const MessageStreamOptions& options, StoredMessage& stored, std::span<const std::uint8_t> payload,
                   const EchoParts* parts, SinkScratch& scratch) {
  if (!options.echo) return {};
  if (is_lite3_format(options.format)) {
    // The bytes echoed are the bytes stored, not a re-encoding of them.
    return write_lite3_stdout(stored.seq, stored.time_ns, payload, options.format);
  }
  if (!stored.wire.is_null()) return emit_message(std::move(stored.wire), options.format, options.color);
  const Lite3View view = scratch.aligned.view(payload);
  std::string& text = scratch.text;
  if (options.format == OutputFormat::Json) {
    // No value tree: the line is written from the parsed input, which is
    // what the stored payload reads back as, or else from the payload.
    text.clear();
    // `parts` is null for Lite3 input, which never went through the encoder.
    if (parts) {
      append_message_json(text, stored.seq, stored.time_ns, parts->tags, parts->data, &scratch.dates);
    } else if (auto s = append_payload_message_json(text, stored.seq, stored.time_ns, view, &scratch.dates); !s) {
      return s;
    }
    return emit_message_json_text(text);
  }
  auto wire = payload_to_message_wire(stored.seq, stored.time_ns, view);
  if (!wire) return fail(std::move(wire.error()));
  return emit_message(serialize_message_wire(*wire), options.format, options.color);
}

// Building comes before the stop check, so a malformed message still fails the stream after a stop
// request.
Status append_input(const MessageStreamOptions& options, const AppendPayload& append, InputMessage&& message,
                    SinkScratch& scratch) {
  // Json is the one format echoed from the parsed parts, so the encoder is asked to keep them for
  // no other.
  const bool json_echo = options.echo && options.format == OutputFormat::Json;
  auto payload = scratch.builder.build(message, options.data_mode, options.tags, json_echo);
  if (!payload) return fail(std::move(payload.error()));
  // After a stop request messages are still read and counted, never stored.
  if (options.stop && options.stop->load(std::memory_order_relaxed)) return {};
  auto stored = append(*payload);
  if (!stored) return fail(std::move(stored.error()));
  // These refer to the builder's current message and are stale after the next build.
  const EchoParts parts{scratch.builder.echo_tags(), scratch.builder.echo_data()};
  return echo_stored(options, *stored, *payload, scratch.builder.has_echo() ? &parts : nullptr, scratch);
}

// For single messages: the scratch buffers last for this call alone, where the stream loop reuses
// one set.
Status append_input(const MessageStreamOptions& options, const AppendPayload& append, InputMessage&& message) {
  SinkScratch scratch;
  return append_input(options, append, std::move(message), scratch);
}

Result<std::uint64_t> read_message_stream(ByteSource& source, const MessageStreamOptions& options,
                                          const AppendPayload& append, const StreamLimits& limits) {
  // Declared outside the `if` so that buffering lasts until the function returns.
  std::optional<StdoutBuffering> held;
  InputReader in(source);
  if (options.hold_output) {
    held.emplace();
    // Held output goes out before the input is refilled, so a peer that waits for an echo before
    // sending more is not left hanging. A failed flush surfaces as a read failure, which
    // incomplete_read recognises and passes on unchanged.
    in.before_refill(flush_stdout);
  }
  SinkScratch scratch;
  // Captures locals by reference, so the sink must not be kept beyond this call.
  MessageSink sink = [&](InputMessage&& m) { return append_input(options, append, std::move(m), scratch); };
  auto read = read_messages(in, options.input_format, sink, check_input_payload, limits);
  if (!options.hold_output) return read;
  // Runs after a failed read as well, so messages stored before the failure are still echoed. If
  // both fail, the flush error is the one returned.
  if (auto ok = flush_stdout(); !ok) return fail(std::move(ok.error()));
  return read;
}

}  // namespace tarnwick::cli
