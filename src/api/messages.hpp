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

namespace tarnwick {

Result<MessageWire> append_json_at(Pool& pool, const nlohmann::json& data, std::span<const std::string> tags,
                                   std::uint64_t time_ns, Durability durability);
Result<MessageWire> append_json_now(Pool& pool, const nlohmann::json& data, std::span<const std::string> tags,
                                    Durability durability);
Result<std::uint64_t> append_lite3_at(Pool& pool, std::span<const std::uint8_t> payload, std::uint64_t time_ns,
                                      Durability durability);
Result<std::uint64_t> append_lite3_now(Pool& pool, std::span<const std::uint8_t> payload, Durability durability);
Result<MessageWire> get_message(const Pool& pool, std::uint64_t seq);
Result<StoredFrame> get_frame(const Pool& pool, std::uint64_t seq);

// A stored frame as its record (payload read in place, time formatted).
Result<MessageWire> frame_to_message_wire(const StoredFrame& frame);

// A tail over `pool`, which must outlive it.
class Tail {
 public:
  Tail(const Pool& pool, TailOptions options) : pool_(&pool), core_(std::move(options)) {}
  Result<std::optional<MessageWire>> next_message();
  Result<std::optional<StoredFrame>> next_frame();
  const TailCore& core() const { return core_; }

 private:
  Result<TailProbe<StoredFrame>> step();
  const Pool* pool_;
  Cursor cursor_;
  TailCore core_;
};

Tail make_tail(const Pool& pool, TailOptions options);
Tail open_tail(const Pool& pool, TailOptions options);
inline Result<std::optional<MessageWire>> tail_next_message(Tail& tail) { return tail.next_message(); }
inline Result<std::optional<StoredFrame>> tail_next_frame(Tail& tail) { return tail.next_frame(); }

}  // namespace tarnwick
