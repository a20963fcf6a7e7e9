/*
 * Collects matching messages into a ReadBatch and renders the batch as JSON. A request with a
 * cursor walks upward from the sequence after it, and one without walks down from the newest. Both
 * walks step over frames that are gone, put the rest to MessageFilter and pass matches to
 * append_batch_message, which grows one JSON text. The caller supplies the bounds up front, so a
 * frame inside them may have vanished by the time the walk gets there.
 */
#include "mcp/read_batch.hpp"

#include <algorithm>
#include <limits>

#include "api/message.hpp"
#include "core/read.hpp"
#include "core/rfc3339.hpp"
#include "core/utf8.hpp"

namespace tarnwick::mcp {
using core::ErrorKind;
using core::Lite3View;
using core::Pool;
using core::Result;
using core::Status;
using core::StoredFrame;
using core::fail;
using core::parse_rfc3339;
using core::read_frame_by_seq;
using core::trim_white_space;

using api::append_payload_message_json;
using api::payload_has_tags;

namespace {

constexpr std::uint64_t kBatchMaxU64 = std::numeric_limits<std::uint64_t>::max();

void append_optional(std::string& out, const std::optional<std::uint64_t>& value) {
  out += value ? std::to_string(*value) : std::string("null");
}

}  // namespace

// The number comparison runs first and spares the payload lookup for old messages. A message
// stamped exactly at since_ns_ passes. The tags are borrowed through a pointer, so the vector must
// outlive the filter.
Result<bool> MessageFilter::matches(std::uint64_t time_ns, std::span<const std::uint8_t> payload) const {
  // Stored times are the texts' own instants, so comparing the numbers is
  // comparing the parsed texts.
  if (since_ns_ && time_ns < *since_ns_) return false;
  return payload_has_tags(Lite3View(payload), *tags_);
}

Status append_batch_message(ReadBatch& batch, std::uint64_t seq, std::uint64_t time_ns,
                            std::span<const std::uint8_t> payload) {
  // Remembering the length lets a failed append cut away both the comma and any half-written
  // object, so the list and the count still agree.
  const std::size_t before = batch.messages_json.size();
  if (batch.message_count > 0) batch.messages_json += ',';
  if (auto added = append_payload_message_json(batch.messages_json, seq, time_ns, Lite3View(payload)); !added) {
    batch.messages_json.resize(before);
    return added;
  }
  ++batch.message_count;
  batch.last_returned_seq = seq;
  return {};
}

namespace {

// The frame of `seq`, or nothing when it is no longer retained.
Result<std::optional<StoredFrame>> frame_if_retained(const Pool& pool, std::uint64_t seq) {
  auto frame = read_frame_by_seq(pool, seq);
  if (frame) return std::optional<StoredFrame>(std::move(*frame));
  // A missing frame is a normal gap for the walks, while any other error ends the read.
  if (frame.error().kind() == ErrorKind::NotFound) return std::optional<StoredFrame>{};
  return fail(std::move(frame.error()));
}

// Latest mode keeps the last `count` matches of the retained range: walking
// down from the newest finds the same messages without reading the rest.
Status read_latest(const Pool& pool, std::uint64_t start, std::uint64_t newest, const ReadRequest& request,
                   const MessageFilter& filter, ReadBatch& batch) {
  std::vector<StoredFrame> found;
  for (std::uint64_t s = newest; s >= start && found.size() < request.count; --s) {
    auto frame = frame_if_retained(pool, s);
    if (!frame) return fail(std::move(frame.error()));
    if (*frame) {
      auto matched = filter.matches((*frame)->time, (*frame)->payload);
      if (!matched) return fail(std::move(matched.error()));
      if (*matched) found.push_back(std::move(**frame));
    }
    // With start at 0 the loop condition cannot fail, and decrementing 0 would wrap to the largest
    // number.
    if (s == 0) break;
  }
  // Matches were gathered newest first, so 9 then 7 is appended as 7 then 9.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (auto added = append_batch_message(batch, it->seq, it->time, it->payload); !added) return added;
  }
  // Everything up to newest has been considered, even if the last match is older, so a later read
  // continues after newest.
  batch.next_after_seq = newest;
  return {};
}

Status read_after(const Pool& pool, std::uint64_t start, std::uint64_t newest, const ReadRequest& request,
                  const MessageFilter& filter, ReadBatch& batch) {
  for (std::uint64_t s = start; s <= newest; ++s) {
    auto frame = frame_if_retained(pool, s);
    if (!frame) return fail(std::move(frame.error()));
    // Moves over gaps and non-matches too. When the count ends the loop at 7, the cursor stays at
    // 7 and the next read starts at 8.
    batch.next_after_seq = s;
    if (*frame) {
      auto matched = filter.matches((*frame)->time, (*frame)->payload);
      if (!matched) return fail(std::move(matched.error()));
      if (*matched) {
        if (auto added = append_batch_message(batch, s, (*frame)->time, (*frame)->payload); !added) return added;
        if (batch.message_count >= request.count) break;
      }
    }
    // Incrementing the largest number would wrap to 0 and restart the walk.
    if (s == kBatchMaxU64) break;
  }
  return {};
}

}  // namespace

Result<ReadBatch> read_matching_messages(const Pool& pool, const ReadBounds& bounds, const ReadRequest& request) {
  ReadBatch batch;
  batch.next_after_seq = request.cursor;
  if (!bounds.oldest || !bounds.newest) return batch;
  batch.bounds = bounds;
  const std::uint64_t oldest = *bounds.oldest;
  const std::uint64_t newest = *bounds.newest;
  // Adding 1 to this cursor would wrap to 0 and deliver the whole pool again.
  if (request.cursor && *request.cursor == kBatchMaxU64) return batch;
  std::uint64_t start = oldest;
  if (request.cursor) {
    // With oldest at 5, a cursor of 4 has missed nothing (5 < 5 is false), but a cursor of 3 has
    // lost message 4.
    batch.fell_behind = *request.cursor + 1 < oldest;
    start = std::max(*request.cursor + 1, oldest);
  }
  // read_after tests the count only after appending, so a count of zero has to stop here.
  if (request.count == 0 || start > newest) return batch;
  const MessageFilter filter(request.since_ns, request.tags);
  Status read = request.cursor ? read_after(pool, start, newest, request, filter, batch)
                               : read_latest(pool, start, newest, request, filter, batch);
  if (!read) return fail(std::move(read.error()));
  return batch;
}

RawJson read_result_json(const ReadBatch& batch, std::optional<bool> timed_out) {
  RawJson out;
  std::string& t = out.text;
  t.reserve(batch.messages_json.size() + 200);
  t += "{\"fell_behind\":";
  t += batch.fell_behind ? "true" : "false";
  t += ",\"last_returned_seq\":";
  append_optional(t, batch.last_returned_seq);
  t += ",\"messages\":[";
  t += batch.messages_json;
  t += "],\"newest_available_seq\":";
  append_optional(t, batch.bounds.newest);
  t += ",\"next_after_seq\":";
  append_optional(t, batch.next_after_seq);
  t += ",\"oldest_available_seq\":";
  append_optional(t, batch.bounds.oldest);
  // The key is left out altogether for plain reads, which pass no value.
  if (timed_out) {
    t += ",\"timed_out\":";
    t += *timed_out ? "true" : "false";
  }
  t += '}';
  return out;
}

std::expected<std::uint64_t, std::string> parse_rfc3339_nanos(std::string_view text) {
  auto instant = parse_rfc3339(trim_white_space(text));
  if (!instant) return std::unexpected(std::move(instant.error()));
  if (instant->seconds < 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(instant->seconds);
  // Dividing the limit avoids overflowing in the test itself. With zero nanos, 18446744073 seconds
  // still fits and one more clamps.
  if (seconds > (kBatchMaxU64 - instant->nanos) / 1'000'000'000ULL) return kBatchMaxU64;
  return seconds * 1'000'000'000ULL + instant->nanos;
}

}  // namespace tarnwick::mcp
