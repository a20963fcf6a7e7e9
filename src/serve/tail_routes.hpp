// Tail streams: GET /v0/pools/:pool/tail (JSON lines),
// GET /v0/pools/:pool/tail_lite3 (framed Lite3) and the browser's
// GET /v0/ui/pools/:pool/events (server-sent events), on both listeners.
//
// A tail holds one tail permit from validation until its producer ends. The
// producer runs on the blocking pool for the tail's whole life: it follows
// the pool through the follow engine, writes each message straight from the
// stored payload (a backlog's messages gathered into chunks of a few KiB,
// whole messages only, sent before every idle wait) and queues the chunks
// on a channel of 16 chunks and 128 KiB that the response drains at the client's pace. A full channel holds back only its
// own producer; a client that leaves (or a HEAD reply, whose body is never
// read) ends the producer within one poll interval, idle or not, and so does
// the server's shutdown, which ends the stream with a stop frame.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/access_grant.hpp"
#include "core/error.hpp"
#include "core/tail.hpp"
#include "serve/body_channel.hpp"
#include "serve/http_model.hpp"
#include "serve/http_router.hpp"
#include "serve/permits.hpp"
#include "serve/storage_jobs.hpp"
#include "serve/tail_query.hpp"

namespace tarnwick::serve {

enum class StreamFormat : std::uint8_t {
  JsonLines = 0,    // /v0/pools/:pool/tail
  Lite3 = 1,        // /v0/pools/:pool/tail_lite3
  EventStream = 2,  // the browser's server-sent events
};

// How many chunks a tail's channel holds, and how many bytes: those queued
// and the one the connection is writing (a larger message goes alone).
inline constexpr std::size_t kTailChannelCapacity = 16;
inline constexpr std::size_t kTailChannelBytes = 128 * 1024;

// A validated tail: the engine's tail options, the deadline and the tail
// permit, returned when the plan (or the producer holding it) is dropped.
struct TailPlan {
  core::TailOptions options;
  std::chrono::steady_clock::time_point deadline;
  Permit permit;
};

// The gap policy, the timeout against the server maximum, one tail permit
// taken without waiting (Busy "too many concurrent tail requests"), then
// the deadline.
core::Result<TailPlan> prepare_tail(const HttpState& state, const TailQuery& query, StreamFormat format);

// The two ends of one tail: the producer that run_tail_task drives and the
// response body. Dropping the body raises the producer's stop flag. With a
// grant, a chunk that reaches the body after the key was revoked ends the
// body cleanly instead.
struct TailStreamParts {
  std::unique_ptr<TailFrames> frames;
  std::unique_ptr<BodyStream> body;
};
// Once `shutdown` is requested the stream ends at once, with the stop frame
// of its format (error_frame of api::server_stopping_error) as its last item.
TailStreamParts open_tail_stream(core::TailOptions options, StreamFormat format,
                                 std::chrono::steady_clock::time_point deadline,
                                 const std::optional<api::AccessGrant>& grant,
                                 std::optional<ShutdownReceiver> shutdown = std::nullopt);

// Starts the producer on the blocking pool and answers 200 with the
// streamed body and the format's headers; never fails.
Response start_tail_stream(const HttpState& state, std::string pool, TailPlan plan, StreamFormat format,
                           std::optional<api::AccessGrant> grant);

// The error chunk of a format: the sorted error envelope and a line feed,
// or as an "error" event; nothing for Lite3, which has no error frame.
std::optional<std::string> error_frame(const core::Error& error, StreamFormat format);
void set_stream_headers(HttpHeaders& headers, StreamFormat format);

asio::awaitable<Response> handle_tail(Request& request, RouteContext context);
asio::awaitable<Response> handle_tail_lite3(Request& request, RouteContext context);
// GET /v0/ui/pools/:pool/events: the JSON tail framed as server-sent events.
asio::awaitable<Response> handle_ui_pool_events(Request& request, RouteContext context);

}  // namespace tarnwick::serve
