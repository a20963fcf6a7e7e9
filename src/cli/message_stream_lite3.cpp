// Framed and raw Lite3 input. Payload buffers grow with the bytes that
// actually arrive, so a header that announces a large payload costs memory
// only as its bytes come in.
#include <algorithm>
#include <cstring>

#include "cli/message_stream.hpp"

namespace tarnwick::cli {
using core::Cause;
using core::Error;
using core::IoCause;
using core::Result;
using core::Status;
using core::fail;

using api::Lite3FrameHeader;
using api::kLite3FrameHeaderSize;

namespace {

// Below this a payload buffer is sized at once; above it, it doubles as
// bytes arrive, never past the announced length.
constexpr std::size_t kInitialPayloadCapacity = 64 * 1024;

// Appends buffered bytes to `out` until it holds `want` bytes; false when
// the stream ended first.
Result<bool> read_payload(InputReader& in, std::vector<std::uint8_t>& out, std::size_t want) {
  while (out.size() < want) {
    auto buf = in.buffered();
    if (buf.empty()) {
      auto more = in.fill();
      if (!more) return fail(std::move(more.error()));
      if (!*more) return false;
      continue;
    }
    std::size_t take = std::min(buf.size(), want - out.size());
    if (out.size() + take > out.capacity()) {
      out.reserve(std::min(want, std::max({out.size() + take, 2 * out.capacity(), kInitialPayloadCapacity})));
    }
    out.insert(out.end(), buf.data(), buf.data() + take);
    in.consume(take);
  }
  return true;
}

// Usage `message` with the read failure as cause: the operating-system
// error of a failed read, or an end-of-input cause for a stream that ended.
Error incomplete(std::string_view message, const std::optional<Error>& read_failure) {
  std::shared_ptr<const Cause> cause;
  if (read_failure) cause = read_failure->source();
  if (!cause) cause = std::make_shared<IoCause>(0, "unexpected end of input");
  return usage_error(message).with_source(std::move(cause));
}

// A failed read inside a frame as `message`; a failure of the stream's own
// work before a refill (storing and echoing what was read) passes unchanged.
Error incomplete_read(const InputReader& in, std::string_view message, Error failure) {
  if (in.refill_hook_failed()) return failure;
  return incomplete(message, failure);
}

// A payload of the input that is no stored message: the check's finding,
// with where in the input it is and what the input should have held.
Error invalid_framed_payload(Error error, std::uint64_t number, std::uint64_t frame_at) {
  return std::move(error)
      .with_offset(frame_at)
      .with_hint("Input message " + std::to_string(number) + " (the Lite3 frame at byte " + std::to_string(frame_at) +
                 ") is not a valid message payload. Feed frames as `--format lite3` writes them, or name the "
                 "input's format with -i.");
}

Error invalid_raw_payload(Error error) {
  return std::move(error).with_hint(
      "The lite3-raw input is not a valid message payload. Feed one payload as `fetch --format lite3-raw` writes "
      "it, or name the input's format with -i.");
}

}  // namespace

Result<bool> read_exact_or_eof(InputReader& in, std::span<std::uint8_t> out) {
  auto first = read_input_byte(in);
  if (!first) return fail(std::move(first.error()));
  if (!*first) return false;
  out[0] = **first;
  for (std::size_t i = 1; i < out.size(); ++i) {
    auto b = read_input_byte(in);
    if (!b) return fail(incomplete_read(in, "incomplete Lite3 frame", std::move(b.error())));
    if (!*b) return fail(incomplete("incomplete Lite3 frame", std::nullopt));
    out[i] = **b;
  }
  return true;
}

Status read_marker_bytes(InputReader& in, std::span<std::uint8_t> out, std::string_view message) {
  for (auto& slot : out) {
    auto b = read_input_byte(in);
    if (!b) return fail(incomplete_read(in, message, std::move(b.error())));
    if (!*b) return fail(incomplete(message, std::nullopt));
    slot = **b;
  }
  return {};
}

Result<std::uint64_t> read_lite3_frames(InputReader& in, bool prefix_consumed, const MessageSink& sink,
                                        PayloadCheck check, const StreamLimits& limits) {
  if (!prefix_consumed) {
    std::uint8_t prefix[4];
    auto got = read_exact_or_eof(in, prefix);
    if (!got) return fail(std::move(got.error()));
    if (!*got) return 0;
    if (std::memcmp(prefix, kLite3StreamPrefix.data(), 4) != 0) {
      return fail(usage_error("invalid Lite3 stream prefix"));
    }
  }
  std::uint64_t count = 0;
  for (;;) {
    const std::uint64_t frame_at = in.offset();
    std::uint8_t header[kLite3FrameHeaderSize];
    auto got = read_exact_or_eof(in, header);
    if (!got) return fail(std::move(got.error()));
    if (!*got) return count;
    auto frame = Lite3FrameHeader::decode(header);
    std::uint32_t length = frame.length;
    if (length > limits.lite3_payload) return fail(lite3_payload_too_large_error());
    if (length > limits.pool_payload) return fail(pool_record_limit_error(limits.pool_payload));
    Lite3Input item;
    item.seq = frame.seq;
    item.time = frame.time_ns;
    if (length <= kInitialPayloadCapacity) item.payload.reserve(length);
    auto complete = read_payload(in, item.payload, length);
    if (!complete) return fail(incomplete_read(in, "incomplete Lite3 payload", std::move(complete.error())));
    if (!*complete) return fail(incomplete("incomplete Lite3 payload", std::nullopt));
    if (auto st = check(item.payload); !st) return fail(invalid_framed_payload(std::move(st.error()), count + 1, frame_at));
    if (auto st = sink(std::move(item)); !st) return fail(std::move(st.error()));
    ++count;
  }
}

Result<std::uint64_t> read_lite3_raw(InputReader& in, const MessageSink& sink, PayloadCheck check,
                                     const StreamLimits& limits) {
  Lite3Input item;
  // One byte past the limit tells an oversized stream from one of exactly
  // the limit, without reading the rest of it.
  const std::size_t limit = std::min(limits.lite3_payload, limits.pool_payload);
  auto complete = read_payload(in, item.payload, limit + 1);
  if (!complete) return fail(std::move(complete.error()));
  if (item.payload.empty()) return 0;
  if (item.payload.size() > limits.lite3_payload) return fail(lite3_payload_too_large_error());
  if (item.payload.size() > limit) return fail(pool_record_limit_error(limit));
  if (auto st = check(item.payload); !st) return fail(invalid_raw_payload(std::move(st.error())));
  if (auto st = sink(std::move(item)); !st) return fail(std::move(st.error()));
  return 1;
}

}  // namespace tarnwick::cli
