// One batch of matching messages: the latest ones of a pool, or the first
// ones after a cursor, filtered by time and tags. Message JSON is written
// straight from the stored payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/pool.hpp"
#include "mcp/jsonrpc.hpp"

namespace tarnwick::mcp {

struct ReadBounds {
  std::optional<std::uint64_t> oldest;
  std::optional<std::uint64_t> newest;
};

struct ReadBatch {
  // The message objects as compact JSON, comma-separated, in ascending order.
  std::string messages_json;
  std::size_t message_count = 0;
  std::optional<std::uint64_t> next_after_seq;
  std::optional<std::uint64_t> last_returned_seq;
  ReadBounds bounds;
  bool fell_behind = false;
};

struct ReadRequest {
  std::uint64_t count = 20;
  std::optional<std::uint64_t> cursor;  // present: cursor mode; absent: latest mode
  std::optional<std::uint64_t> since_ns;
  std::vector<std::string> tags;
};

// A message matches when it carries every tag (byte for byte) and, with a
// since instant, is stamped at or after it.
class MessageFilter {
 public:
  MessageFilter(std::optional<std::uint64_t> since_ns, const std::vector<std::string>& tags)
      : since_ns_(since_ns), tags_(&tags) {}
  core::Result<bool> matches(std::uint64_t time_ns, std::span<const std::uint8_t> payload) const;

 private:
  std::optional<std::uint64_t> since_ns_;
  const std::vector<std::string>* tags_;
};

// Appends the message to the batch's list (a comma first when needed).
core::Status append_batch_message(ReadBatch& batch, std::uint64_t seq, std::uint64_t time_ns,
                            std::span<const std::uint8_t> payload);

core::Result<ReadBatch> read_matching_messages(const core::Pool& pool, const ReadBounds& bounds, const ReadRequest& request);
RawJson read_result_json(const ReadBatch& batch, std::optional<bool> timed_out);

// RFC 3339 text to nanoseconds since the epoch, clamped to 0 and 2^64-1.
std::expected<std::uint64_t, std::string> parse_rfc3339_nanos(std::string_view text);

}  // namespace tarnwick::mcp
