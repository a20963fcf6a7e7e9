// Message-level operations on an open pool.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "api/message.hpp"
#include "core/cursor.hpp"
#include "core/durability.hpp"
#include "core/pool.hpp"
#include "core/tail.hpp"

namespace tarnwick::api {

// time_ns counts nanoseconds since the Unix epoch. The returned record carries the sequence number
// given by the append.
core::Result<MessageWire> append_json_at(core::Pool& pool, const nlohmann::json& data, std::span<const std::string> tags,
                                   std::uint64_t time_ns, core::Durability durability);
core::Result<MessageWire> append_json_now(core::Pool& pool, const nlohmann::json& data, std::span<const std::string> tags,
                                    core::Durability durability);
// The payload must already be encoded, tags included. Only the sequence number comes back, not a
// record.
core::Result<std::uint64_t> append_lite3_at(core::Pool& pool, std::span<const std::uint8_t> payload, std::uint64_t time_ns,
                                      core::Durability durability);
core::Result<std::uint64_t> append_lite3_now(core::Pool& pool, std::span<const std::uint8_t> payload, core::Durability durability);
// Decodes the payload, so a frame that can be read may still fail here; get_frame returns it
// undecoded.
core::Result<MessageWire> get_message(const core::Pool& pool, std::uint64_t seq);
core::Result<core::StoredFrame> get_frame(const core::Pool& pool, std::uint64_t seq);

// A stored frame as its record (payload read in place, time formatted).
core::Result<MessageWire> frame_to_message_wire(const core::StoredFrame& frame);

// A tail over `pool`, which must outlive it.
class Tail {
 public:
  Tail(const core::Pool& pool, core::TailOptions options) : source_(pool, false), core_(std::move(options)) {}
  // An empty optional means that no message was returned, which is different from an error.
  core::Result<std::optional<MessageWire>> next_message();
  // Uses the same source_ and core_ as next_message, so the two calls share one tail state and are
  // not independent readers.
  core::Result<std::optional<core::StoredFrame>> next_frame();
  // The reference points into this Tail and is valid only while the Tail exists.
  const core::TailCore& core() const { return core_; }

 private:
  core::PoolFollowSource source_;
  core::TailCore core_;
};

// Both functions build the same Tail; open_tail simply forwards to make_tail.
Tail make_tail(const core::Pool& pool, core::TailOptions options);
Tail open_tail(const core::Pool& pool, core::TailOptions options);
inline core::Result<std::optional<MessageWire>> tail_next_message(Tail& tail) { return tail.next_message(); }
inline core::Result<std::optional<core::StoredFrame>> tail_next_frame(Tail& tail) { return tail.next_frame(); }

}  // namespace tarnwick::api
