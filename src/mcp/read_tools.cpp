// The tools that read messages: one by sequence number, one batch, and a
// bounded wait for new ones on the follow engine.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "api/message.hpp"
#include "api/remote_errors.hpp"
#include "core/follow.hpp"
#include "core/read.hpp"
#include "core/utf8.hpp"
#include "mcp/read_batch.hpp"
#include "mcp/tools.hpp"
#include "platform/clock.hpp"

namespace tarnwick::mcp {
using core::Error;
using core::ErrorKind;
using core::FollowEngine;
using core::FollowEvent;
using core::FollowHooks;
using core::FollowSettings;
using core::FrameView;
using core::Lite3View;
using core::Pool;
using core::PoolFollowSource;
using core::PoolInfo;
using core::PoolTarget;
using core::Status;
using core::fail;
using core::read_frame_by_seq;
using core::read_pool_info;
using core::snapshot_header;
using core::trim_white_space;

using api::append_payload_message_json;

namespace {

constexpr std::uint64_t kToolsMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kDefaultCount = 20;
constexpr std::uint64_t kMaxCount = 200;
constexpr std::uint64_t kDefaultTimeoutMs = 10000;
constexpr std::uint64_t kMaxTimeoutMs = 60000;
// 50 ms. It caps the engine's backoff between polls, and so bounds how long a revoked key, a
// stopping server or a new message can go unnoticed during a wait.
constexpr std::uint64_t kMaxPollGapNs = 50'000'000;

// The division finds an overflow before the product is formed, and the zero test keeps it from
// dividing by zero. The flag is set but not cleared here, so callers start it at false.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b, bool& overflow) {
  if (a != 0 && b > kToolsMaxU64 / a) {
    overflow = true;
    return kToolsMaxU64;
  }
  return a * b;
}

// count: absent is the default; otherwise 1 to 200.
std::expected<std::uint64_t, std::string> count_argument(const nlohmann::json& arguments) {
  auto count = optional_u64_argument(arguments, "count");
  if (!count) return std::unexpected(std::move(count.error()));
  if (!*count) return kDefaultCount;
  if (**count < 1 || **count > kMaxCount) return std::unexpected(std::string("count must be between 1 and 200"));
  return **count;
}

ReadBounds bounds_of(const PoolInfo& info) { return ReadBounds{info.oldest, info.newest}; }

}  // namespace

std::uint64_t wall_clock_now_ns() {
  auto now = platform::message_clock_now_ns();
  // A clock failure yields 0. Relative `since` values then also come out as 0, a bound that no
  // stored time falls below.
  return now ? *now : 0;
}

// Reads digits followed by one unit letter as a distance back from now_ns, and leaves other text
// to the RFC 3339 parser. For "5m" the value is 5 and the factor 60, so 300 seconds, or
// 300,000,000,000 ns, are subtracted.
std::expected<std::uint64_t, std::string> parse_mcp_since(std::string_view text, std::uint64_t now_ns) {
  const std::string_view trimmed = trim_white_space(text);
  // A lone "m" has to be kept out: its number part would be empty, and all_of is true for an empty
  // range, so it would count as zero minutes.
  if (trimmed.size() >= 2) {
    const std::string_view number = trimmed.substr(0, trimmed.size() - 1);
    // Zero stands for no known unit. RFC 3339 text ending in Z leaves it at zero and so reaches
    // the parser at the end.
    std::uint64_t factor = 0;
    switch (trimmed.back()) {
      case 's': case 'S': factor = 1; break;
      case 'm': case 'M': factor = 60; break;
      case 'h': case 'H': factor = 3600; break;
      case 'd': case 'D': factor = 86400; break;
      default: break;
    }
    const bool digits = std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::uint64_t value = 0;
    bool too_large = false;
    if (digits && factor != 0) {
      for (char c : number) {
        bool overflow = false;
        value = saturating_mul(value, 10, overflow);
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks the room left for the digit before adding it. Digits that exceed 64 bits are not
        // taken as a relative time and fall through to the RFC 3339 parser.
        if (overflow || value > kToolsMaxU64 - digit) {
          too_large = true;
          break;
        }
        value += digit;
      }
      if (!too_large) {
        // This flag can be ignored because a saturated seconds value overflows again when
        // multiplied by a billion, and the second flag catches that.
        bool ignored = false;
        const std::uint64_t seconds = saturating_mul(value, factor, ignored);
        bool overflow = false;
        const std::uint64_t span = saturating_mul(seconds, 1'000'000'000ULL, overflow);
        // A span too long for 64 bits of nanoseconds reaches back past the epoch, so it clamps to
        // 0 just as a span longer than now_ns does.
        if (overflow) return 0;
        return span > now_ns ? 0 : now_ns - span;
      }
    }
  }
  return parse_rfc3339_nanos(text);
}

ToolCallResult tool_fetch(const McpContext& context, const nlohmann::json& arguments) {
  constexpr std::string_view tool = "tarnwick_fetch";
  if (auto refused = check_tool_arguments(tool, arguments, {"pool", "seq"})) return std::move(*refused);
  auto pool = require_string_argument(arguments, "pool");
  if (!pool) return tool_argument_error(tool, "pool", pool.error());
  auto seq = optional_u64_argument(arguments, "seq");
  if (!seq) return tool_argument_error(tool, "seq", seq.error());
  if (!*seq) return tool_argument_error(tool, "seq", "missing required `seq` argument");

  auto opened = context.client.open_pool(PoolTarget::name(*pool));
  if (!opened) return tool_error_result(tool, pool_error_for_tool(std::move(opened.error()), *pool, false));
  auto frame = read_frame_by_seq(*opened, **seq);
  std::string text = "{\"message\":";
  // A failed lookup and a failed rendering are folded into one Status, so both take the same error
  // path below. The half-built text is then dropped.
  Status written = frame ? append_payload_message_json(text, frame->seq, frame->time, Lite3View(frame->payload))
                         : Status(std::unexpected(std::move(frame.error())));
  if (!written) {
    Error error = std::move(written.error());
    // The hint is added only where the error has none, so a more specific one from further down
    // survives.
    if (error.kind() == ErrorKind::NotFound && !error.hint()) {
      error = std::move(error).with_hint(fmt::format(
          "Sequence {} is not retained in `{}`; call tarnwick_read to inspect the available range.", **seq, *pool));
    }
    return tool_error_result(tool, error);
  }
  text += '}';
  return tool_success_result(fmt::format("Fetched sequence {} from `{}`.", **seq, *pool), RawJson{std::move(text)});
}

// Arguments are checked before the pool is opened, so a bad call costs no pool access. The bounds
// come from a single read_pool_info call. Messages that arrive after it are not in this batch, but
// its next_after_seq lets a following call pick them up.
ToolCallResult tool_read(const McpContext& context, const nlohmann::json& arguments) {
  constexpr std::string_view tool = "tarnwick_read";
  if (auto refused = check_tool_arguments(tool, arguments, {"pool", "count", "after_seq", "since", "tags"})) {
    return std::move(*refused);
  }
  auto pool = require_string_argument(arguments, "pool");
  if (!pool) return tool_argument_error(tool, "pool", pool.error());
  ReadRequest request;
  auto count = count_argument(arguments);
  if (!count) return tool_argument_error(tool, "count", count.error());
  request.count = *count;
  auto cursor = optional_u64_argument(arguments, "after_seq");
  if (!cursor) return tool_argument_error(tool, "after_seq", cursor.error());
  request.cursor = *cursor;
  // An explicit null counts as absent, and the batch is then not limited by time.
  if (auto since = arguments.find("since"); since != arguments.end() && !since->is_null()) {
    if (!since->is_string()) return tool_argument_error(tool, "since", "`since` must be a string");
    auto instant = parse_mcp_since(since->get_ref<const std::string&>(), wall_clock_now_ns());
    if (!instant) {
      // The parser's own error speaks of RFC 3339 alone, so a fixed text naming both accepted
      // forms replaces it.
      return tool_argument_error(tool, "since",
                                 "since must be RFC 3339 (2026-02-02T23:45:00Z) or relative like 5m");
    }
    request.since_ns = *instant;
  }
  auto tags = parse_tags_argument(arguments);
  if (!tags) return tool_argument_error(tool, "tags", tags.error());
  request.tags = std::move(*tags);

  auto opened = context.client.open_pool(PoolTarget::name(*pool));
  if (!opened) return tool_error_result(tool, pool_error_for_tool(std::move(opened.error()), *pool, false));
  auto info = read_pool_info(*opened);
  if (!info) return tool_error_result(tool, info.error());
  auto batch = read_matching_messages(*opened, bounds_of(*info), request);
  if (!batch) return tool_error_result(tool, batch.error());
  return tool_success_result(fmt::format("Read {} message(s) from `{}`.", batch->message_count, *pool),
                             read_result_json(*batch, std::nullopt));
}

namespace {

// The wait's time: the monotonic clock, with sleeps that never pass the
// deadline and that notice the client leaving.
class WaitClock final : public platform::Clock {
 public:
  // The deadline is a monotonic clock reading, not a duration. The link may be null and is only
  // borrowed, so it must outlive the clock.
  WaitClock(ClientLink* link, std::uint64_t deadline_ns) : link_(link), deadline_(deadline_ns) {}
  std::uint64_t now_ns() override { return platform::monotonic_now_ns(); }
  void sleep_ns(std::uint64_t ns) override {
    const std::uint64_t now = now_ns();
    // With 20 ms left, a request for 50 ms sleeps 20. Comparing before subtracting keeps a passed
    // deadline from wrapping into a huge sleep.
    ns = std::min(ns, deadline_ > now ? deadline_ - now : 0);
    if (ns == 0) return;
    if (link_ == nullptr) {
      platform::sleep_ns(ns);
    } else if (!link_->pause(ns)) {
      // A pause that returns false is taken as the client having left. The flag is not reset, and
      // before_wait acts on it at the next idle moment.
      gone_ = true;
    }
  }
  bool past_deadline() { return now_ns() >= deadline_; }
  bool client_gone() const { return gone_; }

 private:
  ClientLink* link_;
  std::uint64_t deadline_;
  bool gone_ = false;
};

// Records why before_wait ended the loop. None means it did not, so an error from the engine is
// then a real failure.
enum class WaitEnd : std::uint8_t { None, Messages, Revoked, Stopping, TimedOut };

// Ends the engine's loop at its first idle moment that has a reason to.
class WaitHooks final : public FollowHooks {
 public:
  // The batch is watched while tool_wait is still filling it, so all three objects must outlive
  // the hooks.
  WaitHooks(const McpContext& context, WaitClock& clock, const ReadBatch& batch)
      : context_(&context), clock_(&clock), batch_(&batch) {}
  // Only the fact of a loss is kept, for the batch's fell_behind. The numbers are not reported.
  void on_lost(std::uint64_t, std::uint64_t) override { fell_behind = true; }
  Status before_wait() override {
    // Messages in hand come before every other reason, so a wait that has found something returns
    // it at once instead of holding out for the full count.
    if (batch_->message_count > 0) {
      end = WaitEnd::Messages;
    } else if (revoked()) {
      end = WaitEnd::Revoked;
    } else if (server_stopping()) {
      // A client that has left is filed under TimedOut, since there is nobody to tell the
      // difference.
      end = WaitEnd::Stopping;
    } else if (clock_->client_gone() || clock_->past_deadline()) {
      end = WaitEnd::TimedOut;
    } else {
      return {};
    }
    // Not a failure: the caller reads `end` and finishes the batch.
    return fail(ErrorKind::Internal, "wait ended");
  }
  // Without a grant there is nothing to revoke, so the answer is false.
  bool revoked() const { return context_->grant && context_->grant->revoked(); }
  bool server_stopping() const { return context_->link && context_->link->server_stopping(); }

  bool fell_behind = false;
  WaitEnd end = WaitEnd::None;

 private:
  const McpContext* context_;
  WaitClock* clock_;
  const ReadBatch* batch_;
};

// A wait the server ended because it stops: a failure the caller can tell
// from a timeout, and retry.
ToolCallResult server_stopping_result(std::string_view tool) {
  return tool_error_result(tool, api::server_stopping_error().with_hint(
                                     "The server ended this wait because it is stopping; call tarnwick_wait again "
                                     "once it is back."));
}

}  // namespace

ToolCallResult tool_wait(const McpContext& context, const nlohmann::json& arguments) {
  constexpr std::string_view tool = "tarnwick_wait";
  // A wait holds a long-lived read permit for its whole call.
  std::shared_ptr<void> permit;
  // A context without this limiter puts no cap on waits. With one, a caller who gets no permit is
  // told Busy straight away instead of queueing. The shared_ptr gives up the permit on every
  // return path.
  if (context.long_lived_reads) {
    permit = context.long_lived_reads->try_acquire();
    if (!permit) {
      return tool_text_error_result(
          "busy: too many concurrent tail or MCP wait requests",
          raw_json({{"error_kind", "Busy"},
                    {"hint", "Try again later or reduce long-lived read concurrency."},
                    {"tool", std::string(tool)}}));
    }
  }
  if (auto refused = check_tool_arguments(tool, arguments, {"pool", "after_seq", "count", "timeout_ms", "tags"})) {
    return std::move(*refused);
  }
  auto pool = require_string_argument(arguments, "pool");
  if (!pool) return tool_argument_error(tool, "pool", pool.error());
  auto after = optional_u64_argument(arguments, "after_seq");
  if (!after) return tool_argument_error(tool, "after_seq", after.error());
  auto count = count_argument(arguments);
  if (!count) return tool_argument_error(tool, "count", count.error());
  auto timeout = optional_u64_argument(arguments, "timeout_ms");
  if (!timeout) return tool_argument_error(tool, "timeout_ms", timeout.error());
  // Zero is allowed: messages already present are still collected, and the first idle moment ends
  // the call.
  const std::uint64_t timeout_ms = timeout->value_or(kDefaultTimeoutMs);
  // The cap also keeps the conversion to nanoseconds small, at most 60,000,000,000.
  if (timeout_ms > kMaxTimeoutMs) return tool_argument_error(tool, "timeout_ms", "timeout_ms must be <= 60000");
  auto tags = parse_tags_argument(arguments);
  if (!tags) return tool_argument_error(tool, "tags", tags.error());

  auto opened = context.client.open_pool(PoolTarget::name(*pool));
  if (!opened) return tool_error_result(tool, pool_error_for_tool(std::move(opened.error()), *pool, false));
  const Pool& handle = *opened;
  std::uint64_t cursor = 0;
  if (*after) {
    cursor = **after;
  } else {
    // Without after_seq only messages newer than the present newest count. An oldest_seq of 0 is
    // taken as an empty pool, so the wait then begins at sequence 1.
    auto header = snapshot_header(handle);
    if (!header) return tool_error_result(tool, header.error());
    cursor = header->oldest_seq == 0 ? 0 : header->newest_seq;
  }

  // The time starts running only here, after the arguments are checked and the pool is open.
  WaitClock clock(context.link.get(), platform::monotonic_now_ns() + timeout_ms * 1'000'000ULL);
  ReadBatch batch;
  // A wait that sees no message hands back the cursor it began with, so the caller can resume from
  // it.
  batch.next_after_seq = cursor;
  WaitHooks hooks(context, clock, batch);
  const MessageFilter filter(std::nullopt, *tags);

  // The engine starts at cursor + 1, which would wrap to 0 here and replay the pool.
  if (cursor == kToolsMaxU64) {
    // Nothing can come after the last sequence number: wait out the time.
    while (!hooks.revoked() && !hooks.server_stopping() && !clock.client_gone() && !clock.past_deadline()) {
      clock.sleep_ns(kMaxPollGapNs);
    }
    // The loop does not say which condition ended it, so the two that are errors are asked again.
    // A timeout or a departed client goes on to the ordinary result.
    if (hooks.revoked()) return revoked_key_result(tool);
    if (hooks.server_stopping()) return server_stopping_result(tool);
  } else {
    FollowSettings settings;
    settings.from_seq = cursor + 1;
    settings.max_backoff_ns = kMaxPollGapNs;
    PoolFollowSource source(handle, true);
    FollowEngine engine(source, std::move(settings), clock);
    if (hooks.revoked()) return revoked_key_result(tool);
    if (auto started = engine.start(); !started) return tool_error_result(tool, started.error());
    // The count is an upper limit. With a count of 3 and two matches already stored, both are
    // appended, the engine goes idle, and before_wait ends the wait with two.
    while (batch.message_count < *count) {
      auto event = engine.next(hooks);
      if (!event) {
        // before_wait ends the loop by returning an error, so a set `end` marks a deliberate stop
        // and not a failure.
        if (hooks.end != WaitEnd::None) break;
        return tool_error_result(tool, event.error());
      }
      // Any other event finishes the wait normally with what has been gathered.
      if (*event != FollowEvent::Message) break;
      // before_wait runs only when the engine is idle, so a steady stream of messages could hide a
      // revocation. Testing per message closes the wait even then, and the messages gathered so
      // far are not returned.
      if (hooks.revoked()) return revoked_key_result(tool);
      const FrameView& frame = engine.frame();
      // Set before filtering, so messages that do not match are not read again. A wait that skips
      // 8 to 12 and times out reports 12.
      batch.next_after_seq = frame.seq;
      auto matched = filter.matches(frame.time, frame.payload);
      if (!matched) return tool_error_result(tool, matched.error());
      if (!*matched) continue;
      if (auto added = append_batch_message(batch, frame.seq, frame.time, frame.payload); !added) {
        return tool_error_result(tool, added.error());
      }
    }
    // before_wait sets these two reasons only while the batch is empty, so returning an error here
    // discards no messages.
    if (hooks.end == WaitEnd::Revoked) return revoked_key_result(tool);
    if (hooks.end == WaitEnd::Stopping) return server_stopping_result(tool);
  }

  // Read afresh, so the reported range is the one at the end of the wait. An empty pool leaves
  // both bounds null.
  auto header = snapshot_header(handle);
  if (!header) return tool_error_result(tool, header.error());
  if (header->oldest_seq != 0) batch.bounds = ReadBounds{header->oldest_seq, header->newest_seq};
  batch.fell_behind = hooks.fell_behind;
  // This means no match was found, so it is also true when messages arrived but the tags ruled
  // them out.
  const bool timed_out = batch.message_count == 0;
  std::string text = timed_out ? fmt::format("No new messages arrived in `{}` before the timeout.", *pool)
                               : fmt::format("Received {} message(s) from `{}`.", batch.message_count, *pool);
  return tool_success_result(std::move(text), read_result_json(batch, timed_out));
}

// An unknown name is a JSON-RPC error, while a failure inside a tool comes back as an ordinary
// ToolCallResult.
std::expected<ToolCallResult, JsonRpcError> call_tool(const McpContext& context, std::string_view name,
                                                      const nlohmann::json& arguments) {
  using Handler = ToolCallResult (*)(const McpContext&, const nlohmann::json&);
  // The search compares names exactly, and a tool can be called here only if it has a row.
  static constexpr std::pair<std::string_view, Handler> kTools[] = {
      {"tarnwick_pool_list", tool_pool_list}, {"tarnwick_pool_create", tool_pool_create},
      {"tarnwick_pool_info", tool_pool_info}, {"tarnwick_pool_delete", tool_pool_delete},
      {"tarnwick_feed", tool_feed},           {"tarnwick_fetch", tool_fetch},
      {"tarnwick_read", tool_read},           {"tarnwick_wait", tool_wait},
  };
  for (const auto& [tool, handler] : kTools) {
    if (tool == name) return handler(context, arguments);
  }
  return std::unexpected(jsonrpc_error(kInvalidParams, fmt::format("unknown tool: {}", name)));
}

}  // namespace tarnwick::mcp
