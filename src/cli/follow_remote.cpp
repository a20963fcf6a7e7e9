#include "cli/follow_remote.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <variant>

#include "api/message.hpp"
#include "api/remote_tail.hpp"
#include "cli/follow_notices.hpp"
#include "cli/follow_printer.hpp"
#include "cli/output.hpp"
#include "cli/output_message.hpp"
#include "cli/saturating.hpp"
#include "core/lite3/lite3.hpp"
#include "core/rfc3339.hpp"
#include "platform/clock.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::Lite3View;
using core::PoolTarget;
using core::Result;
using core::Status;
using core::StoredFrame;
using core::TailOptions;
using core::choose_start_seq;
using core::fail;
using core::message_time_of;
using core::parse_rfc3339;

using api::MessageLine;
using api::MessageWire;
using api::PoolClient;
using api::PoolFrameTail;
using api::PoolTail;
using api::ServerLoss;
using api::server_loss_of;
using api::payload_to_message_wire;
using api::serialize_message_wire;

namespace {

constexpr std::uint64_t kRemoteNsPerMs = 1'000'000;
constexpr std::uint64_t kFirstSliceMs = 100;
constexpr std::string_view kServerLimitMessage = "tail timeout exceeds server limit";
// A server on its way out or a route on its way back may fail a request or
// cut a stream at once: asked again this many times in a row, each after a
// longer pause, before the run ends.
constexpr int kRetriesAfterBreak = 3;
constexpr std::uint64_t kRetryPauseNs = 200'000'000;

// One item of a tail reply: a message record or its line already in the
// written form (JSON tail), or a stored frame (Lite3 tail).
struct TailItem {
  std::uint64_t seq = 0;
  std::optional<MessageWire> wire;
  std::optional<MessageLine> line;
  std::optional<StoredFrame> frame;
};

// The open reply of one tail request.
class OpenTail {
 public:
  static Result<OpenTail> open(const PoolClient& client, const PoolTarget& target, TailOptions options, bool lite3,
                               bool lines) {
    OpenTail tail;
    tail.lines_ = lines;
    if (lite3) {
      auto frames = client.tail_frames(target, std::move(options));
      if (!frames) return fail(std::move(frames.error()));
      tail.frames_ = std::move(*frames);
    } else {
      auto messages = client.tail(target, std::move(options));
      if (!messages) return fail(std::move(messages.error()));
      tail.messages_ = std::move(*messages);
    }
    return tail;
  }

  Result<std::optional<TailItem>> next() {
    TailItem item;
    if (frames_) {
      auto frame = frames_->next_frame();
      if (!frame) return fail(std::move(frame.error()));
      if (!*frame) return std::optional<TailItem>();
      item.seq = (*frame)->seq;
      item.frame = std::move(**frame);
    } else if (lines_) {
      auto message = messages_->next_line_or_message();
      if (!message) return fail(std::move(message.error()));
      if (!*message) return std::optional<TailItem>();
      if (auto* line = std::get_if<MessageLine>(&**message)) {
        item.seq = line->seq;
        item.line = *line;
      } else {
        item.wire = std::move(std::get<MessageWire>(**message));
        item.seq = item.wire->seq;
      }
    } else {
      auto message = messages_->next_message();
      if (!message) return fail(std::move(message.error()));
      if (!*message) return std::optional<TailItem>();
      item.seq = (*message)->seq;
      item.wire = std::move(**message);
    }
    return std::optional<TailItem>(std::move(item));
  }

  // Whether the next item is already received (only JSON tails know).
  bool ready() const { return messages_ && messages_->message_ready(); }

 private:
  bool lines_ = false;
  std::unique_ptr<PoolTail> messages_;
  std::unique_ptr<PoolFrameTail> frames_;
};

// The nanoseconds of a JSON item's time text; a time outside the message
// range counts as 0.
Result<std::uint64_t> remote_item_time(std::string_view time) {
  auto instant = parse_rfc3339(time);
  if (!instant) {
    return fail(Error(ErrorKind::Corrupt).with_message("invalid remote message timestamp").with_time_parse_source(instant.error()));
  }
  return message_time_of(*instant).value_or(0);
}

// The server as a user names it ("https://host:port"): the pool's URL
// without its name.
std::string server_origin(std::string_view pool_path, std::string_view pool_name) {
  std::string_view origin = pool_path;
  if (origin.ends_with(pool_name)) origin.remove_suffix(pool_name.size());
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return std::string(origin);
}

// The error that ends a follow whose server it lost: what happened, and
// the sequence number it would have gone on from.
Error lost_server_error(const Error& error, ServerLoss loss, std::string_view origin, std::uint64_t next) {
  std::string message;
  std::string hint;
  switch (loss) {
    case ServerLoss::Gone:
      message = "server went away";
      hint = "Nothing is listening at " + std::string(origin) + " any more. Run the command again once its server is back.";
      break;
    case ServerLoss::Network:
      message = "network route to the server failed";
      hint = "The connection to " + std::string(origin) +
             " failed and could not be made again. Check the network route to it, then run the command again.";
      break;
    case ServerLoss::None:
    case ServerLoss::StreamClosed:
      message = "server closed the tail stream";
      hint = "The server at " + std::string(origin) +
             " closed the connection before the stream could go on. Check its log, then run the command again.";
      break;
  }
  hint += " Messages from seq " + std::to_string(next) + " on were not read.";
  Error ended = Error(ErrorKind::Io).with_message(message).with_hint(hint).with_seq(next).with_source(error.source());
  if (error.path()) ended = std::move(ended).with_path(*error.path());
  return ended;
}

}  // namespace

Result<int> follow_remote(const PoolClient& client, const PoolTarget& target, std::string pool_name,
                          std::string pool_path, const FollowOptions& options, bool poll_for_stop) {
  if (options.replay) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("remote follow does not support --replay")
                    .with_hint("Use local follow with --replay, or omit --replay for remote streams."));
  }
  if (!options.notify) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("remote follow does not support --no-notify")
                    .with_hint("--no-notify only applies to local pool semaphores."));
  }
  auto info = client.pool_info(target);
  if (!info) return fail(std::move(info.error()));
  const std::uint64_t newest_at_start = info->newest.value_or(0);
  const std::uint64_t end = saturating_add(newest_at_start, 1);
  std::uint64_t next =
      choose_start_seq(info->oldest.value_or(0), newest_at_start, options.since.has_value(), options.tail);
  const bool finite = options.no_follow;
  const bool must_poll = finite || (poll_for_stop && options.stop);
  const bool lite3 = is_lite3_format(options.format);
  const bool decode = !lite3 || options.me || !options.tags.empty() || !options.filters.empty();
  // A JSON line that needs no value for its choice is printed as received
  // when it is already the text its record would be written as.
  const bool pass_lines =
      options.format == OutputFormat::Json && !options.me && options.tags.empty() && options.filters.empty();
  // Output is gathered while replies are read and goes out before any wait
  // and before any notice (which writes it out itself), so that a write
  // failure is reported as before.
  StdoutBuffering held;

  const std::string origin = server_origin(pool_path, pool_name);
  DropTracker drops(options, std::move(pool_name), std::move(pool_path));
  std::optional<std::uint64_t> deadline = inactivity_deadline(options);
  std::uint64_t slice = kFirstSliceMs;
  bool answered = false;  // a tail of this run was opened
  // The open tail was asked for again after the one before it broke off;
  // how many asks in a row have come to nothing since the last message or
  // the last stream the server ended.
  bool resumed = false;
  int retries = 0;

  auto stopped = [&] { return options.stop && options.stop->load(); };
  auto passed = [&] { return deadline && platform::monotonic_now_ns() >= *deadline; };
  auto leave = [&](int code) -> Result<int> {
    if (auto out = flush_stdout(); !out) return fail(std::move(out.error()));
    drops.flush(true);
    if (auto told = drops.take_failure(); !told) return fail(std::move(told.error()));
    return code;
  };
  // A failure that says the server can no longer be reached ends the run
  // with what happened and where to go on, after the loss already seen is
  // told; any other failure is returned as it is.
  auto end_with = [&](Error error) -> Result<int> {
    const ServerLoss loss = server_loss_of(error);
    if (loss == ServerLoss::None) return fail(std::move(error));
    if (auto out = flush_stdout(); !out) return fail(std::move(out.error()));
    drops.flush(true);
    if (auto told = drops.take_failure(); !told) return fail(std::move(told.error()));
    return fail(lost_server_error(error, loss, origin, next));
  };
  // The next ask after one that came to nothing: false once they are used
  // up; else after its pause, which the stop flag cuts short.
  auto retry_later = [&]() -> bool {
    if (retries >= kRetriesAfterBreak) return false;
    ++retries;
    const std::uint64_t until = saturating_add(platform::monotonic_now_ns(), kRetryPauseNs * retries);
    while (!stopped() && platform::monotonic_now_ns() < until) platform::sleep_ns(10'000'000);
    return true;
  };
  auto note_dropped = [&](std::uint64_t first, std::uint64_t end_seq) -> Status {
    drops.note_dropped_range(first, end_seq);
    return drops.take_failure();
  };

  for (;;) {
    if (stopped()) return leave(drops.finite_read_code());
    if (finite && next > newest_at_start) return leave(drops.finite_read_code());
    if (passed()) return leave(124);

    TailOptions request;
    request.since_seq = next;
    if (finite) request.max = saturating_add(newest_at_start >= next ? newest_at_start - next : 0, 1);
    if (must_poll || deadline) {
      std::uint64_t ms = slice;
      if (deadline) {
        const std::uint64_t now = platform::monotonic_now_ns();
        const std::uint64_t left = *deadline > now ? (*deadline - now + kRemoteNsPerMs - 1) / kRemoteNsPerMs : 0;
        ms = std::min(ms, left);
      }
      request.timeout = std::chrono::milliseconds(ms);
    }
    request.notify = true;
    request.cancel = options.stop;

    if (auto out = flush_stdout(); !out) return fail(std::move(out.error()));
    auto tail = OpenTail::open(client, target, std::move(request), lite3, pass_lines);
    // A request cut short by the stop flag ends the run as the flag does.
    if (!tail && stopped()) return leave(drops.finite_read_code());
    if (!tail) {
      // A server that allows shorter requests is met halfway, down to 1 ms.
      if (tail.error().kind() == ErrorKind::Usage && tail.error().message() == kServerLimitMessage && slice > 1) {
        slice /= 2;
        continue;
      }
      // A server that answered before and no longer does has gone away
      // (a Lite3 tail, which has no stop frame, just ends when it stops),
      // or the route to it failed; one on its way out may first cut the
      // request, which is then asked again.
      if (answered) {
        const ServerLoss loss = server_loss_of(tail.error());
        if (loss != ServerLoss::None && loss != ServerLoss::Gone && retry_later()) continue;
        return end_with(std::move(tail.error()));
      }
      return fail(std::move(tail.error()));
    }
    answered = true;
    std::uint64_t items = 0;  // read from this tail
    std::optional<Error> broke;

    for (;;) {
      if (!tail->ready()) {
        if (auto out = flush_stdout(); !out) return fail(std::move(out.error()));
      }
      auto item = tail->next();
      if (!item && stopped()) return leave(drops.finite_read_code());
      if (!item) {
        // A stream cut before the server ended it (a slow reader cut off,
        // a reset, a dropped connection) is asked for again from `next`;
        // the server's own endings are errors in the stream or replies.
        if (server_loss_of(item.error()) != ServerLoss::None) {
          broke = std::move(item.error());
          break;
        }
        return fail(std::move(item.error()));
      }
      if (!*item) break;
      ++items;
      if (stopped()) return leave(drops.finite_read_code());
      const std::uint64_t seq = (*item)->seq;
      if (finite && seq > newest_at_start) {
        if (auto noted = note_dropped(next, end); !noted) return fail(std::move(noted.error()));
        return leave(drops.finite_read_code());
      }
      if (seq < next) continue;
      if (seq > next) {
        if (auto noted = note_dropped(next, seq); !noted) return fail(std::move(noted.error()));
      }
      const bool last_wanted = finite && seq == newest_at_start;
      next = saturating_add(seq, 1);

      std::uint64_t time_ns = 0;
      if ((*item)->frame) {
        time_ns = (*item)->frame->time;
      } else if (options.since) {
        auto parsed = remote_item_time((*item)->line ? (*item)->line->time : std::string_view((*item)->wire->time));
        if (!parsed) return fail(std::move(parsed.error()));
        time_ns = *parsed;
      }

      bool selected = false;
      nlohmann::json value;
      if (!decode || (*item)->line) {
        selected = !options.since || time_ns >= *options.since;
      } else {
        if ((*item)->frame) {
          const StoredFrame& frame = *(*item)->frame;
          auto wire = payload_to_message_wire(frame.seq, frame.time, Lite3View(frame.payload.data(), frame.payload.size()));
          if (!wire) return fail(std::move(wire.error()));
          value = serialize_message_wire(*wire);
        } else {
          value = serialize_message_wire(*(*item)->wire);
        }
        auto chosen = select_message(options, time_ns, value);
        if (!chosen) return fail(std::move(chosen.error()));
        selected = *chosen;
      }

      if (selected) {
        if (passed()) return leave(124);
        Status written;
        if ((*item)->frame) {
          const StoredFrame& frame = *(*item)->frame;
          written = write_lite3_stdout(frame.seq, frame.time, frame.payload, options.format);
        } else if ((*item)->line) {
          written = emit_message_json_text((*item)->line->text);
        } else {
          written = emit_message(std::move(value), options.format, options.color);
        }
        if (!written) return fail(std::move(written.error()));
        deadline = inactivity_deadline(options);
        if (options.one) return leave(drops.finite_read_code());
      }
      if (last_wanted) return leave(drops.finite_read_code());
      if (passed()) return leave(124);
    }

    if (broke) {
      if (items > 0) {
        retries = 0;
      } else if (resumed && !retry_later()) {
        // Reopened and cut again before a single message, time after time.
        return end_with(std::move(*broke));
      }
      resumed = true;
      drops.flush(false);
      if (auto told = drops.take_failure(); !told) return fail(std::move(told.error()));
      continue;
    }
    resumed = false;
    retries = 0;

    if (finite) {
      // Messages the server evicted before this run read them are lost.
      auto bounds = client.pool_info(target);
      if (!bounds) return end_with(std::move(bounds.error()));
      std::uint64_t oldest = bounds->oldest.value_or(end);
      if (oldest > next) {
        oldest = std::min(oldest, end);
        if (auto noted = note_dropped(next, oldest); !noted) return fail(std::move(noted.error()));
        next = oldest;
      }
    }
    drops.flush(false);
    if (auto told = drops.take_failure(); !told) return fail(std::move(told.error()));
  }
}

}  // namespace tarnwick::cli
