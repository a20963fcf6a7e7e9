/*
 * Opens the two tail streams of a pool and reads them piece by piece as bytes arrive. Opening
 * turns the tail options into a query and hands the reply body to a reader: RemoteTail splits it
 * into JSON lines, RemoteLite3Tail into frames with a binary header. A reader that meets an error
 * drops its reply, so later calls report the end instead of resuming in the middle of damaged
 * data. server_loss_of then judges from such an error whether and how the connection was lost.
 */
#include "api/remote_tail.hpp"

#include "api/remote_errors.hpp"
#include "api/remote_exchange.hpp"
#include "api/remote_url.hpp"
#include "core/utf8.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::GapPolicy;
using core::Result;
using core::Status;
using core::TailOptions;
using core::fail;
using core::is_valid_utf8;
using core::trim_white_space;

namespace {

constexpr std::string_view kLite3StreamType = "application/x-tarnwick-lite3-stream";
constexpr std::size_t kReadChunk = 8192;

// More than a text for the user: server_loss_of compares hints with it to recognise a stream that
// broke off, so replacing this hint on such an error changes how the loss is classed.
constexpr std::string_view kBrokeOffHint =
    "The connection to the server broke off. Check that the server still runs and the network route to it, then run "
    "the command again.";

// A stream whose connection failed before its end: the server went away
// (it was killed, or cut the stream at its drain limit) or the route to it
// broke; nothing of the local files is at fault.
Error stream_broke_off(std::string_view message, std::string cause) {
  return io_failure(message, std::move(cause)).with_hint(kBrokeOffHint);
}

// The transport's texts for a route that failed rather than a peer that
// closed or refused.
bool names_network_failure(std::string_view text) {
  for (std::string_view mark : {"timed out", "Timeout", "unreachable", "No route to host", "Could not resolve",
                                "Network is down"}) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// Writes only the options that are set, and one pair for each tag: since_seq 5 with tags a and b
// gives since_seq=5&tag=a&tag=b. With nothing to write the URL keeps no query, rather than an
// empty one.
Status add_tail_query(Url& url, const TailOptions& options, bool gap_pair) {
  std::string query;
  if (options.since_seq) append_form_pair(query, "since_seq", std::to_string(*options.since_seq));
  if (options.max) append_form_pair(query, "max", std::to_string(*options.max));
  if (options.timeout) {
    // Fractions of a millisecond are cut off, so 1500 microseconds are sent as 1, and a negative
    // timeout is sent as 0.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*options.timeout).count();
    append_form_pair(query, "timeout_ms", std::to_string(ms < 0 ? 0 : ms));
  }
  if (gap_pair && options.gap_policy == GapPolicy::FailClosed) append_form_pair(query, "gap_policy", "error");
  for (const auto& tag : options.tags) append_form_pair(query, "tag", tag);
  if (!query.empty()) url.query = std::move(query);
  return {};
}

Result<std::unique_ptr<HttpReply>> open_tail_reply(const RemotePool& pool, TailOptions options, std::string_view route,
                                                   std::string_view accept, bool gap_pair) {
  auto url = endpoint_url(pool.server_url, {"v0", "pools", pool.pool_name, route});
  if (!url) return fail(std::move(url.error()));
  add_tail_query(*url, options, gap_pair);
  auto started = pool.client->start_request("GET", *url);
  if (!started) return fail(std::move(started.error()).with_path(pool.pool_name));
  started->http.headers.emplace_back("Accept", accept);
  // No deadline is set on a tail; the caller's cancel handle is passed on to the request instead.
  started->http.cancel = std::move(options.cancel);
  return with_pool_path(exchange(std::move(*started)), pool.pool_name);
}

}  // namespace

RemoteTail::RemoteTail(std::unique_ptr<HttpReply> reply) : reply_(std::move(reply)) {}

// Ends the tail for good and hands the error back for the caller to return. Clearing pending_
// invalidates any line view given out earlier, so `error` must not refer to one.
Error RemoteTail::close_with(Error error) {
  reply_.reset();
  pending_.clear();
  consumed_ = 0;
  return error;
}

bool RemoteTail::line_ready() const {
  // The search starts at consumed_ because lines already handed out stay in pending_ until the
  // next read compacts it.
  return reply_ && std::string_view(pending_).substr(consumed_).find('\n') != std::string_view::npos;
}

// Returns a view into pending_. With "ab\ncd" buffered, the first call returns "ab\n" and sets
// consumed_ to 3; the next finds no line feed, erases those 3 bytes, keeps "cd" and reads on.
Result<std::string_view> RemoteTail::next_line() {
  for (;;) {
    if (!reply_) return std::string_view();
    // One line: up to its line feed, or the rest of the body. It is a view
    // into pending_, which is compacted only before the next read.
    std::string_view line;
    std::size_t scanned = consumed_;
    for (;;) {
      const auto feed = pending_.find('\n', scanned);
      if (feed != std::string::npos) {
        // The limit counts the line feed as part of the line.
        if (feed + 1 - consumed_ > kMaxLite3ReplyBytes) {
          return fail(close_with(Error(ErrorKind::Io).with_message("tail line exceeded maximum response size")));
        }
        line = std::string_view(pending_).substr(consumed_, feed + 1 - consumed_);
        consumed_ = feed + 1;
        break;
      }
      // Checked before each read, so a line that never ends cannot grow the buffer beyond the
      // limit plus one chunk.
      if (pending_.size() - consumed_ > kMaxLite3ReplyBytes) {
        return fail(close_with(Error(ErrorKind::Io).with_message("tail line exceeded maximum response size")));
      }
      pending_.erase(0, consumed_);
      consumed_ = 0;
      // What is left has already been searched, so the next search begins at the new bytes and a
      // long line is not scanned again from its start for each chunk.
      scanned = pending_.size();
      std::uint8_t chunk[kReadChunk];
      auto n = reply_->read(chunk);
      if (!n) return fail(close_with(stream_broke_off("failed to read tail stream", std::move(n.error()))));
      if (*n == 0) {
        // The body ended without a final line feed, so the rest counts as the last line. If
        // nothing is left, the line is empty and signals the end.
        line = pending_;
        consumed_ = pending_.size();
        break;
      }
      pending_.append(reinterpret_cast<const char*>(chunk), *n);
    }
    // Empty can only mean the end here: a blank line in the stream still holds its line feed.
    // Blank lines fall through to the outer loop, which fetches another.
    if (line.empty()) return line;
    if (!is_valid_utf8(line)) {
      return fail(close_with(io_failure("failed to read tail stream", "stream did not contain valid UTF-8")));
    }
    if (!trim_white_space(line).empty()) return line;
  }
}

// Returns a message or an error, never an empty optional; next_line_or_message relies on this when
// it dereferences the result twice.
Result<std::optional<MessageWire>> RemoteTail::read_message(std::string_view line) {
  auto value = parse_json_document(line);
  if (!value) {
    return fail(close_with(
        Error(ErrorKind::Internal).with_message("invalid tail message json").with_json_source(value.error().message)));
  }
  // The status was settled before the stream began, so a later failure on the server arrives as an
  // object with an "error" member. It is tested first, or it would be reported as a malformed
  // message.
  if (value->is_object() && value->contains("error")) {
    auto envelope = error_envelope_from_value(*value);
    if (!envelope) {
      return fail(close_with(
          Error(ErrorKind::Internal).with_message("invalid tail error json").with_json_source(envelope.error().message)));
    }
    Error reported = error_from_remote(std::move(envelope->error));
    if (is_server_stopping(reported) && !reported.hint()) {
      reported.set_hint("The server ended this stream because it is stopping. Run the command again once it is back.");
    }
    return fail(close_with(std::move(reported)));
  }
  auto message = message_wire_from_value(*value);
  if (!message) {
    return fail(close_with(
        Error(ErrorKind::Internal).with_message("invalid tail message json").with_json_source(message.error().message)));
  }
  return std::optional<MessageWire>(std::move(*message));
}

Result<std::optional<MessageWire>> RemoteTail::next() {
  auto line = next_line();
  if (!line) return fail(std::move(line.error()));
  if (line->empty()) return std::optional<MessageWire>();
  return read_message(*line);
}

Result<std::optional<std::variant<MessageLine, MessageWire>>> RemoteTail::next_line_or_message() {
  using Item = std::variant<MessageLine, MessageWire>;
  auto line = next_line();
  if (!line) return fail(std::move(line.error()));
  if (line->empty()) return std::optional<Item>();
  // Tried first so that a line already in written form is passed on without being parsed into a
  // record. Lines that are not, error reports among them, go to read_message.
  if (auto record = message_line_in_written_form(*line)) return std::optional<Item>(*record);
  auto message = read_message(*line);
  if (!message) return fail(std::move(message.error()));
  return std::optional<Item>(std::move(**message));
}

RemoteLite3Tail::RemoteLite3Tail(std::unique_ptr<HttpReply> reply) : reply_(std::move(reply)) {}

// A frame is a 20-byte header, with 8 bytes of sequence number, 8 of time and 4 of payload length,
// followed by the payload. A read may return fewer bytes than asked for, so both parts are
// gathered in loops.
Result<std::optional<RemoteLite3Frame>> RemoteLite3Tail::next() {
  auto close_with = [&](Error error) -> Result<std::optional<RemoteLite3Frame>> {
    reply_.reset();
    return fail(std::move(error));
  };
  if (!reply_) return std::optional<RemoteLite3Frame>();
  std::uint8_t header[20];
  std::size_t have = 0;
  while (have < sizeof header) {
    auto n = reply_->read(std::span<std::uint8_t>(header + have, sizeof header - have));
    if (!n) return close_with(stream_broke_off("failed to read lite3 stream", std::move(n.error())));
    if (*n == 0) {
      // The body may end between two frames, which is the normal end of the tail; an end after
      // part of a header is an error.
      if (have == 0) return std::optional<RemoteLite3Frame>();
      return close_with(Error(ErrorKind::Io).with_message("unexpected eof in lite3 stream"));
    }
    have += *n;
  }
  // Reads big-endian, highest byte first: the length bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258.
  auto be = [&](std::size_t at, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | header[at + i];
    return v;
  };
  RemoteLite3Frame frame;
  frame.seq = be(0, 8);
  frame.time = be(8, 8);
  const std::uint64_t length = be(16, 4);
  if (length > kMaxLite3ReplyBytes) {
    return close_with(Error(ErrorKind::Io).with_message("lite3 frame exceeded maximum response size"));
  }
  // Grown as the bytes come: a header alone never makes the reader set
  // aside the length it claims.
  while (frame.payload.size() < length) {
    std::uint8_t chunk[kReadChunk];
    // Never asks for more than the frame still lacks, since extra bytes would belong to the next
    // header and be lost. A length of 10000 takes at least two reads, of at most 8192 bytes and
    // then what remains.
    const std::size_t want = std::min<std::size_t>(sizeof chunk, length - frame.payload.size());
    auto n = reply_->read(std::span<std::uint8_t>(chunk, want));
    if (!n) return close_with(stream_broke_off("failed to read lite3 payload", std::move(n.error())));
    if (*n == 0) return close_with(io_failure("failed to read lite3 payload", "unexpected end of body"));
    frame.payload.insert(frame.payload.end(), chunk, chunk + *n);
  }
  return std::optional<RemoteLite3Frame>(std::move(frame));
}

ServerLoss server_loss_of(const Error& error) {
  if (error.kind() != ErrorKind::Io) return ServerLoss::None;
  // Only two kinds of Io error speak of the connection: a request without a reply, known by its
  // message, and a stream that broke off, known by its hint. Other Io errors, such as a line over
  // the size limit, are not a loss.
  if (error.message() != kNoReplyMessage && error.hint() != kBrokeOffHint) return ServerLoss::None;
  const std::string cause = error.source() ? error.source()->display() : std::string();
  // Before the refusal: a connect that timed out or found no route is
  // also a failure to connect.
  if (names_network_failure(cause)) return ServerLoss::Network;
  if (error.message() == kNoReplyMessage) {
    if (is_connect_failure(cause)) return ServerLoss::Gone;
    // A certificate that no longer matches is no loss of the route.
    if (is_certificate_failure(cause)) return ServerLoss::None;
  }
  return ServerLoss::StreamClosed;
}

Result<RemoteTail> remote_open_tail(const RemotePool& pool, TailOptions options) {
  auto reply = open_tail_reply(pool, std::move(options), "tail", kJsonType, true);
  if (!reply) return fail(std::move(reply.error()));
  return RemoteTail(std::move(*reply));
}

Result<RemoteLite3Tail> remote_open_tail_lite3(const RemotePool& pool, TailOptions options) {
  // Refused before the request is made. This is also why the gap policy can be left out of the
  // query below.
  if (options.gap_policy == GapPolicy::FailClosed) {
    return fail(usage(
        "remote Lite3 tails do not support fail-closed retention gaps because the stream has no error frame"));
  }
  auto reply = open_tail_reply(pool, std::move(options), "tail_lite3", kLite3StreamType, false);
  if (!reply) return fail(std::move(reply.error()));
  return RemoteLite3Tail(std::move(*reply));
}

}  // namespace tarnwick::api
