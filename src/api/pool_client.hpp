// The operations every pool client offers, whether its pools lie in a local
// pool directory or behind a server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "api/message.hpp"
#include "api/message_line.hpp"
#include "core/cursor.hpp"
#include "core/durability.hpp"
#include "core/error.hpp"
#include "core/info.hpp"
#include "core/pool.hpp"
#include "core/tail.hpp"

namespace tarnwick::api {

// An open tail of one pool; it keeps what it reads from.
class PoolTail {
 public:
  virtual ~PoolTail() = default;
  // The next message, or nothing once the tail has ended.
  virtual core::Result<std::optional<MessageWire>> next_message() = 0;
  // The same, as the line received when that is already the record's
  // written form (valid until the next read), for output that passes it on.
  virtual core::Result<std::optional<std::variant<MessageLine, MessageWire>>> next_line_or_message() {
    auto message = next_message();
    if (!message) return core::fail(std::move(message.error()));
    if (!*message) return std::optional<std::variant<MessageLine, MessageWire>>();
    return std::optional<std::variant<MessageLine, MessageWire>>(std::move(**message));
  }
  // Whether the next message is already received, so reading it does not wait.
  virtual bool message_ready() const { return false; }
};

// An open tail that hands over each message as stored (its Lite3 payload
// unchanged), for output that passes the bytes on.
class PoolFrameTail {
 public:
  virtual ~PoolFrameTail() = default;
  virtual core::Result<std::optional<core::StoredFrame>> next_frame() = 0;
};

class PoolClient {
 public:
  virtual ~PoolClient() = default;
  virtual core::Result<core::PoolInfo> create_pool(const core::PoolTarget& target, const core::CreateOptions& options) const = 0;
  // The pool's lock is waited for only as `wait` allows.
  virtual core::Result<core::Pool> open_pool(const core::PoolTarget& target, const platform::LockWait& wait = {}) const = 0;
  virtual core::Result<std::vector<core::PoolInfo>> list_pools() const = 0;
  virtual core::Result<core::PoolInfo> pool_info(const core::PoolTarget& target) const = 0;
  virtual core::Status delete_pool(const core::PoolTarget& target) const = 0;
  // Stores a ready Lite3 payload with the current time.
  virtual core::Result<MessageWire> append(const core::PoolTarget& target, std::span<const std::uint8_t> payload,
                                     core::Durability durability) const = 0;
  virtual core::Result<MessageWire> fetch(const core::PoolTarget& target, std::uint64_t seq) const = 0;
  // The same message as stored: its Lite3 payload bytes unchanged, for output
  // that passes them on.
  virtual core::Result<core::StoredFrame> fetch_frame(const core::PoolTarget& target, std::uint64_t seq) const = 0;
  virtual core::Result<std::unique_ptr<PoolTail>> tail(const core::PoolTarget& target, core::TailOptions options) const = 0;
  virtual core::Result<std::unique_ptr<PoolFrameTail>> tail_frames(const core::PoolTarget& target, core::TailOptions options) const = 0;
};

// The refusal of the file operations (create, open as a mapping, delete) for
// a server's pool, which is no file here.
core::Error remote_ref_unsupported_error();

}  // namespace tarnwick::api
