/*
 * Appends messages to a pool and reads them back, either by sequence number or one after another
 * through a tail. JSON input is encoded together with its tags into one payload, while Lite3 input
 * is already encoded and is validated instead. The functions ending in _now read the clock and
 * pass on to their _at partners, so the append logic exists once. Reads return either a decoded
 * record or the stored frame, and an error from any step is handed straight to the caller.
 */
#include "api/messages.hpp"

#include "core/read.hpp"

namespace tarnwick::api {
using core::Durability;
using core::FrameView;
using core::Lite3View;
using core::Pool;
using core::Result;
using core::StoredFrame;
using core::TailOptions;
using core::append_frame;
using core::fail;
using core::format_timestamp_nanos;
using core::now_unix_nanos;
using core::read_frame_by_seq;

Result<MessageWire> append_json_at(Pool& pool, const nlohmann::json& data, std::span<const std::string> tags,
                                   std::uint64_t time_ns, Durability durability) {
  // Encoding comes before the append, so data or tags that cannot be encoded leave the pool
  // untouched.
  auto payload = encode_message_payload(tags, data);
  if (!payload) return fail(std::move(payload.error()));
  auto seq = append_frame(pool, payload->bytes(), time_ns, durability);
  if (!seq) return fail(std::move(seq.error()));
  auto time = format_timestamp_nanos(time_ns);
  if (!time) return fail(std::move(time.error()));
  // Built from the arguments and the new sequence number, without reading the frame back. The
  // inner braces copy the tags from the iterator range.
  return MessageWire{*seq, std::move(*time), MessageMetaWire{{tags.begin(), tags.end()}}, data};
}

Result<MessageWire> append_json_now(Pool& pool, const nlohmann::json& data, std::span<const std::string> tags,
                                    Durability durability) {
  auto now = now_unix_nanos();
  if (!now) return fail(std::move(now.error()));
  return append_json_at(pool, data, tags, *now, durability);
}

Result<std::uint64_t> append_lite3_at(Pool& pool, std::span<const std::uint8_t> payload, std::uint64_t time_ns,
                                      Durability durability) {
  // Validated first, so rejected bytes never reach append_frame.
  if (auto v = validate_input_payload_bytes(payload); !v) return fail(std::move(v.error()));
  return append_frame(pool, payload, time_ns, durability);
}

Result<std::uint64_t> append_lite3_now(Pool& pool, std::span<const std::uint8_t> payload, Durability durability) {
  auto now = now_unix_nanos();
  if (!now) return fail(std::move(now.error()));
  return append_lite3_at(pool, payload, *now, durability);
}

Result<MessageWire> frame_to_message_wire(const StoredFrame& frame) {
  return payload_to_message_wire(frame.seq, frame.time, Lite3View(frame.payload.data(), frame.payload.size()));
}

Result<MessageWire> get_message(const Pool& pool, std::uint64_t seq) {
  auto frame = read_frame_by_seq(pool, seq);
  if (!frame) return fail(std::move(frame.error()));
  return frame_to_message_wire(*frame);
}

Result<StoredFrame> get_frame(const Pool& pool, std::uint64_t seq) { return read_frame_by_seq(pool, seq); }

namespace {

// Copies the payload out of the view, so the result owns its bytes.
StoredFrame stored_copy(const FrameView& f) {
  return StoredFrame{{f.payload.begin(), f.payload.end()}, f.seq, f.time, f.flags};
}

// Keeps the decoded tags beside the frame, because the tail's tag accessor needs them and the
// frame holds them only in encoded form.
struct FrameWithTags {
  StoredFrame frame;
  std::vector<std::string> tags;
};

}  // namespace

Result<std::optional<MessageWire>> Tail::next_message() {
  return core_.next(
      source_, [](const FrameView& f) { return payload_to_message_wire(f.seq, f.time, Lite3View(f.payload)); },
      [](const MessageWire& m) -> const std::vector<std::string>& { return m.meta.tags; });
}

Result<std::optional<StoredFrame>> Tail::next_frame() {
  auto item = core_.next(
      source_,
      [](const FrameView& f) -> Result<FrameWithTags> {
        // The payload must decode even without a tag filter.
        auto parsed = parse_payload_json(Lite3View(f.payload));
        if (!parsed) return fail(std::move(parsed.error()));
        return FrameWithTags{stored_copy(f), std::move(parsed->tags)};
      },
      [](const FrameWithTags& f) -> const std::vector<std::string>& { return f.tags; });
  if (!item) return fail(std::move(item.error()));
  // The outer layer carries errors and the inner one absence, so an empty item is passed on as
  // success without a frame.
  if (!*item) return std::nullopt;
  // The tags have served their purpose; only the frame is moved out.
  return std::move((*item)->frame);
}

Tail make_tail(const Pool& pool, TailOptions options) { return Tail(pool, std::move(options)); }
Tail open_tail(const Pool& pool, TailOptions options) { return make_tail(pool, std::move(options)); }

}  // namespace tarnwick::api
