// Group commit of a message stream into a local pool: the messages a stream
// has already read when it stores are appended under one hold of the
// writer lock, and each is echoed only once it is stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "cli/busy_retry.hpp"
#include "cli/message_stream.hpp"
#include "core/durability.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

// Bounds of one group: its messages, its payload bytes (a larger payload is
// stored alone, from where it was built) and the time since its first
// message was read. Kept payloads start 8-aligned, as the readers of an echo
// need them. An input buffer of small messages fills about one group, so a
// file is stored with about one lock a buffer.
inline constexpr std::size_t kGroupMessages = 128;
inline constexpr std::size_t kGroupBytes = 256 * 1024;
inline constexpr std::chrono::microseconds kGroupTime{1000};
// The clock is read for the time bound once every this many messages, not
// for each.
inline constexpr std::size_t kGroupClockEvery = 8;

// Collects the stream's messages and stores them in groups, in input order,
// each with its own time and exactly the bytes a single append stores; a
// Busy failure is retried as the policy says, per message. The stream
// calls store() before each wait for input and at its end.
class AppendGroup {
 public:
  AppendGroup(const MessageStreamOptions& options, core::Pool& pool, core::Durability durability,
              std::optional<RetryPolicy> retry);

  // Builds the message's payload and keeps it for the group; stores the
  // group when a bound is reached.
  core::Status add(InputMessage&& message);
  // Stores the kept messages and echoes each; the first failure ends it,
  // and the messages stored before it stay stored and echoed.
  core::Status store();

 private:
  struct Kept {
    std::size_t payload_at = 0;
    std::size_t payload_size = 0;
    bool has_echo = false;
    std::size_t data_at = 0;
    std::size_t data_size = 0;
    std::size_t tags_at = 0;  // into tag_spans_
    std::size_t tag_count = 0;
  };

  // Appends frames_ and echoes each stored one: frame i is kept_[i], or,
  // with `alone`, the one frame that was not kept, whose echo parts (if
  // any) `alone_parts` holds.
  core::Status commit(bool alone, const EchoParts* alone_parts);
  core::Status echo(std::size_t i, const api::GroupFrame& frame, bool alone, const EchoParts* alone_parts);

  const MessageStreamOptions& options_;
  core::Pool& pool_;
  core::Durability durability_;
  std::optional<RetryPolicy> retry_;
  SinkScratch scratch_;
  // The kept messages: their payloads, and their echo texts and tags.
  std::vector<Kept> kept_;
  std::vector<std::uint8_t> payloads_;
  std::string echo_texts_;
  std::vector<std::pair<std::size_t, std::size_t>> tag_spans_;
  std::vector<std::string_view> tag_views_;
  std::vector<api::GroupFrame> frames_;
  std::chrono::steady_clock::time_point first_read_;
};

// read_message_stream into a local pool through an AppendGroup, standard
// output held back between waits for input.
core::Result<std::uint64_t> read_message_stream_grouped(ByteSource& source, const MessageStreamOptions& options,
                                                        core::Pool& pool, core::Durability durability,
                                                        std::optional<RetryPolicy> retry,
                                                        const StreamLimits& limits = {});

}  // namespace tarnwick::cli
