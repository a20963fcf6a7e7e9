// What the follow loops share: the follow options, the first-sequence rule,
// the message selection, the loss accounting with its "drop" notices, and
// the loop over a local pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/message.hpp"
#include "api/pool_client.hpp"
#include "api/udp_follow.hpp"
#include "core/durability.hpp"
#include "core/error.hpp"
#include "core/follow.hpp"
#include "core/lite3/lite3.hpp"
#include "cli/option_values.hpp"
#include "jq_filter/where.hpp"

namespace tarnwick::cli {

struct FollowOptions {
  std::optional<std::uint64_t> since;  // nanoseconds since the epoch
  std::optional<double> replay;
  std::vector<std::string> tags;
  std::vector<jq::WhereFilter> filters;
  std::optional<std::string> me;
  std::optional<std::chrono::milliseconds> timeout;
  std::uint64_t tail = 0;
  std::shared_ptr<const std::atomic<bool>> stop;
  bool one = false;
  bool no_follow = false;
  bool quiet_drops = false;
  bool notify = true;
  ColorMode color = ColorMode::Never;
  OutputFormat format = OutputFormat::Json;
};

// Reads --since (against the clock now) and --timeout into `options`;
// the first failure is returned.
Status read_follow_window(const std::optional<std::string>& since, const std::optional<std::string>& timeout,
                          FollowOptions& options);

// Copies the lists and scalars; both copies share one stop flag.
FollowOptions clone_follow_options(const FollowOptions& options);

// Whether a message (its MessageWire value) is shown; a filter that yields a
// non-boolean is an error.
Result<bool> select_message(const FollowOptions& options, std::uint64_t time_ns, const nlohmann::json& message);

// Loss accounting of one loop run, with rate-limited "drop" notices.
class DropTracker {
 public:
  DropTracker(const FollowOptions& options, std::string pool, std::string pool_path)
      : options_(&options), pool_(std::move(pool)), pool_path_(std::move(pool_path)) {}

  // Records the loss of [first, end), then flushes unforced.
  void note_dropped_range(std::uint64_t first, std::uint64_t end);
  // Writes the pending notice; unforced at most once a second.
  void flush(bool forced);
  bool dropped() const { return dropped_; }
  // 1 for a finite read that lost messages, else 0.
  int finite_read_code() const { return options_->no_follow && dropped_ ? 1 : 0; }

 private:
  const FollowOptions* options_;
  std::string pool_;
  std::string pool_path_;
  bool pending_ = false;
  std::uint64_t last_seen_seq_ = 0;
  std::uint64_t next_seen_seq_ = 0;
  std::uint64_t dropped_count_ = 0;
  std::optional<std::uint64_t> last_notice_ns_;  // monotonic
  bool dropped_ = false;
};

// Stores data objects given as compact JSON text, each with the current time
// and no retry. The buffers are kept, so a run of similar messages allocates
// nothing once warm.
class DataAppender {
 public:
  DataAppender(Pool& pool, Durability durability) : pool_(&pool), durability_(durability) {}
  Status append(std::span<const std::string> tags, std::string_view data_json);

 private:
  Pool* pool_;
  Durability durability_;
  PayloadEncoder encoder_;
};

// How the follow engine runs for these options.
FollowSettings follow_settings(const FollowOptions& options);

// Follows an open local pool; returns 0, 1 or 124, or the first error.
// `pool_text` is the reference as typed (for notices).
Result<int> follow_local(const Pool& pool, std::string_view pool_text, const FollowOptions& options,
                         platform::Clock& clock = platform::system_clock());

// Follows a server's pool through `client`; returns 0, 1 or 124, or the
// first error. `pool_name` and `pool_path` (the base URL and the name) go
// into drop notices. With `poll_for_stop`, requests stay short so that the
// stop flag is seen within about 100 ms.
Result<int> follow_remote(const PoolClient& client, const PoolTarget& target, std::string pool_name,
                          std::string pool_path, const FollowOptions& options, bool poll_for_stop);

// Follows a pool of a server's UDP input at `endpoint` ("udp://HOST:PORT");
// returns 0, 1, 9 or 124, or the first error. Skipped sequences become
// "udp-gap" notices.
Result<int> follow_udp(std::string_view endpoint, std::string_view pool_name, const FollowOptions& options,
                       const api::UdpFollowSettings& settings = {});

// The exit code of a follow that Ctrl-C ended.
inline constexpr int kInterruptedExit = 130;

// Now plus the timeout on the monotonic clock (saturating), or nothing
// without a timeout: the inactivity deadline of a follow loop.
std::optional<std::uint64_t> inactivity_deadline(const FollowOptions& options);

// How long opening the pool may wait for its lock: for the timeout from now,
// and while the stop flag stays clear.
platform::LockWait follow_open_wait(const FollowOptions& options);
// A failed open: one that the timeout cut short ends as the timeout does
// (124), one that the stop flag cut short as the stop flag does (0); any
// other failure stays.
Result<int> follow_open_failed(Error error);

}  // namespace tarnwick::cli
