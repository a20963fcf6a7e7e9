#include "cli/stream_support.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <variant>

#include "api/message.hpp"
#include "cli/output.hpp"
#include "cli/output_support.hpp"
#include "cli/support_parse.hpp"
#include "core/cursor.hpp"
#include "core/read.hpp"
#include "platform/clock.hpp"

namespace tarnwick::cli {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kNsPerMs = 1'000'000;
constexpr std::uint64_t kFirstBackoffNs = 1 * kNsPerMs;
constexpr std::uint64_t kMaxBackoffNs = 50 * kNsPerMs;
constexpr std::uint64_t kReplaySliceNs = 50 * kNsPerMs;
constexpr std::uint64_t kNoticeIntervalNs = 1'000 * kNsPerMs;
// JSON lines are gathered up to about this size before one write.
constexpr std::size_t kOutputBatchBytes = 64 * 1024;
// A backlog is copied out of the ring in batches this large, one snapshot
// lock each; small enough that writers never wait long for it.
constexpr std::size_t kReadBatchFrames = 256;
constexpr std::size_t kReadBatchBytes = 64 * 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

void sleep_ns(std::uint64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }

bool is_lite3_format(OutputFormat format) {
  return format == OutputFormat::Lite3 || format == OutputFormat::Lite3Raw;
}

// Self-suppression of duplex: data.from equal to `me`.
bool sent_by_me(const std::optional<std::string>& me, const nlohmann::json& message) {
  if (!me) return false;
  auto data = message.find("data");
  if (data == message.end() || !data->is_object()) return false;
  auto from = data->find("from");
  return from != data->end() && from->is_string() && from->get_ref<const std::string&>() == *me;
}

bool json_has_tags(const nlohmann::json& message, const std::vector<std::string>& tags) {
  if (tags.empty()) return true;
  auto meta = message.find("meta");
  if (meta == message.end() || !meta->is_object()) return false;
  auto list = meta->find("tags");
  if (list == meta->end() || !list->is_array() || list->empty()) return false;
  for (const std::string& tag : tags) {
    bool found = std::any_of(list->begin(), list->end(),
                             [&](const nlohmann::json& e) { return e.is_string() && e.get_ref<const std::string&>() == tag; });
    if (!found) return false;
  }
  return true;
}

std::optional<std::uint64_t> deadline_after(const FollowOptions& options) {
  if (!options.timeout) return std::nullopt;
  return saturating_add(platform::monotonic_now_ns(),
                        static_cast<std::uint64_t>(options.timeout->count()) * kNsPerMs);
}

bool passed(const std::optional<std::uint64_t>& deadline) {
  return deadline && platform::monotonic_now_ns() >= *deadline;
}

std::uint64_t left_to(std::uint64_t deadline) {
  std::uint64_t now = platform::monotonic_now_ns();
  return deadline > now ? deadline - now : 0;
}

bool stopped(const FollowOptions& options) {
  return options.stop && options.stop->load(std::memory_order_relaxed);
}

// A notice of the follow loop, stamped now; nothing when the clock fails.
std::optional<Notice> follow_notice(std::string kind, std::string_view pool, std::string message) {
  auto time = now_rfc3339();
  if (!time) return std::nullopt;
  Notice notice;
  notice.kind = std::move(kind);
  notice.time = std::move(*time);
  notice.cmd = "follow";
  notice.pool = std::string(pool);
  notice.message = std::move(message);
  return notice;
}

// Says once why a filter cannot decide some messages (a bound of the engine).
void emit_filter_notice(const FollowOptions& options, std::string_view pool, std::string text) {
  if (auto notice = follow_notice("filter", pool, std::move(text))) emit_notice(*notice, options.color, options.format);
}

// The per-message work of one loop run: buffers reused across messages so a
// stream of similar messages is printed without building a JSON value. JSON
// lines and Lite3 frames are batched; the loop calls flush() before it waits
// or ends.
class MessagePrinter {
 public:
  explicit MessagePrinter(const FollowOptions& options) : options_(options) {
    decode_ = !is_lite3_format(options.format) || options.me || !options.tags.empty() || !options.filters.empty();
    if (options.me) {
      me_member_ = "\"from\":";
      append_json_string(me_member_, *options.me);
    }
  }

  Result<jq::Verdict> select(const FrameView& frame, const std::optional<std::uint64_t>& deadline) {
    if (options_.since && frame.time < *options_.since) return jq::Verdict::NoMatch;
    if (!decode_) return jq::Verdict::Pass;
    const Lite3View view(frame.payload);
    text_.clear();
    if (auto written = append_payload_message_json(text_, frame.seq, frame.time, view); !written) {
      return fail(std::move(written.error()));
    }
    // The compact text holds data.from equal to `me` only if it holds that
    // member's exact text, so most messages are never parsed here.
    if (options_.me && text_.find(me_member_) != std::string::npos) {
      auto value = nlohmann::json::parse(text_, nullptr, false);
      if (sent_by_me(options_.me, value)) return jq::Verdict::NoMatch;
    }
    if (!options_.tags.empty()) {
      auto tagged = payload_has_tags(view, options_.tags);
      if (!tagged) return fail(std::move(tagged.error()));
      if (!*tagged) return jq::Verdict::NoMatch;
    }
    // A filter stops at the loop's deadline and at the stop flag, as the
    // loop itself would; monotonic nanoseconds are the steady clock's.
    jq::RunLimits limits;
    if (deadline) limits.deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*deadline));
    limits.cancel = options_.stop.get();
    return jq::judge_where_filters_on_text(options_.filters, reader_, text_, limits);
  }

  // Bounds of the filter engine hit since the last call, each told once.
  std::vector<std::string> take_filter_notices() { return reader_.notices().take(); }

  Status emit(const FrameView& frame) {
    switch (options_.format) {
      case OutputFormat::Lite3:
      case OutputFormat::Lite3Raw:
        if (auto added = append_lite3_stdout(batch_, frame.seq, frame.time, frame.payload, options_.format); !added) {
          return added;
        }
        return batch_.size() >= kOutputBatchBytes ? flush() : Status{};
      case OutputFormat::Json:
        batch_.append(text_);
        batch_.push_back('\n');
        return batch_.size() >= kOutputBatchBytes ? flush() : Status{};
      case OutputFormat::Pretty:
      case OutputFormat::Yaml:
        break;
    }
    auto wire = payload_to_message_wire(frame.seq, frame.time, Lite3View(frame.payload));
    if (!wire) return fail(std::move(wire.error()));
    return emit_message(serialize_message_wire(*wire), options_.format, options_.color);
  }

  Status flush() {
    if (batch_.empty()) return {};
    Status written = write_stdout(batch_);
    batch_.clear();
    return written;
  }

 private:
  const FollowOptions& options_;
  bool decode_ = true;
  std::string text_;
  std::string me_member_;
  std::string batch_;
  jq::MessageValueReader reader_;
};

}  // namespace

Status read_follow_window(const std::optional<std::string>& since, const std::optional<std::string>& timeout,
                          FollowOptions& options) {
  if (since) {
    auto now = now_unix_nanos();
    if (!now) return fail(std::move(now.error()));
    auto at = parse_since(*since, *now);
    if (!at) return fail(std::move(at.error()));
    options.since = *at;
  }
  if (timeout) {
    auto duration = parse_duration(*timeout);
    if (!duration) return fail(std::move(duration.error()));
    // Saturated durations stay far beyond any run.
    options.timeout = std::chrono::milliseconds(std::min<std::uint64_t>(duration->count(), 1ull << 50));
  }
  return {};
}

FollowOptions clone_follow_options(const FollowOptions& options) {
  FollowOptions copy;
  copy.since = options.since;
  copy.replay = options.replay;
  copy.tags = options.tags;
  copy.filters = options.filters;
  copy.me = options.me;
  copy.timeout = options.timeout;
  copy.tail = options.tail;
  copy.stop = options.stop;
  copy.one = options.one;
  copy.no_follow = options.no_follow;
  copy.quiet_drops = options.quiet_drops;
  copy.notify = options.notify;
  copy.color = options.color;
  copy.format = options.format;
  return copy;
}

std::uint64_t choose_start_seq(std::uint64_t oldest, std::uint64_t newest, bool since_present, std::uint64_t tail) {
  if (oldest == 0) return saturating_add(newest, 1);
  if (since_present) return oldest;
  if (tail > 0) {
    std::uint64_t back = newest >= tail - 1 ? newest - (tail - 1) : 0;
    return std::max(oldest, back);
  }
  return saturating_add(newest, 1);
}

Result<bool> select_message(const FollowOptions& options, std::uint64_t time_ns, const nlohmann::json& message) {
  if (options.since && time_ns < *options.since) return false;
  if (sent_by_me(options.me, message)) return false;
  if (!json_has_tags(message, options.tags)) return false;
  return jq::apply_where_filters(options.filters, message);
}

Result<bool> payload_has_tags(Lite3View payload, const std::vector<std::string>& tags) {
  if (tags.empty()) return true;
  auto meta = root_member_offset(payload, "meta");
  if (!meta) return fail(std::move(meta.error()));
  auto list = member_offset(payload, *meta, "tags");
  if (!list) return fail(std::move(list.error()));
  auto count = array_len(payload, *list);
  if (!count) return fail(std::move(count.error()));
  if (*count == 0) return false;
  for (const std::string& tag : tags) {
    bool found = false;
    for (std::uint32_t i = 0; i < *count && !found; ++i) {
      auto kind = array_element_kind(payload, *list, i);
      if (!kind) return fail(std::move(kind.error()));
      if (*kind != Lite3Type::String) continue;
      auto element = array_element_string(payload, *list, i);
      if (!element) return fail(std::move(element.error()));
      found = *element == tag;
    }
    if (!found) return false;
  }
  return true;
}

void DropTracker::note_dropped_range(std::uint64_t first, std::uint64_t end) {
  if (first >= end) return;
  dropped_ = true;
  if (options_->quiet_drops) return;
  if (pending_) {
    dropped_count_ = saturating_add(dropped_count_, end - first);
    next_seen_seq_ = end;
  } else {
    pending_ = true;
    last_seen_seq_ = first == 0 ? 0 : first - 1;
    next_seen_seq_ = end;
    dropped_count_ = end - first;
  }
  flush(false);
}

void DropTracker::flush(bool forced) {
  const std::uint64_t now = platform::monotonic_now_ns();
  if (!forced && last_notice_ns_ && saturating_add(*last_notice_ns_, kNoticeIntervalNs) > now) return;
  if (!pending_) return;
  pending_ = false;
  auto made = follow_notice("drop", pool_, "dropped " + std::to_string(dropped_count_) + " messages");
  if (!made) return;
  Notice& notice = *made;
  notice.details = nlohmann::json{{"last_seen_seq", last_seen_seq_},
                                  {"next_seen_seq", next_seen_seq_},
                                  {"dropped_count", dropped_count_},
                                  {"pool_path", pool_path_}};
  emit_notice(notice, options_->color, options_->format);
  last_notice_ns_ = now;
}

Status DataAppender::append(std::span<const std::string> tags, std::string_view data_json) {
  if (auto encoded = encode_message_payload_text(tags, data_json, encoder_); !encoded) return encoded;
  auto now = now_unix_nanos();
  if (!now) return fail(std::move(now.error()));
  auto seq = append_frame(*pool_, encoder_.payload(), *now, durability_);
  if (!seq) return fail(std::move(seq.error()));
  return {};
}

namespace {

// A reader of the history in `snapshot` that wants messages from `next` on:
// the walk from the tail would only drop the ones before it.
Cursor history_cursor(const Pool& pool, const PoolHeader& snapshot, std::uint64_t next) {
  if (auto placed = cursor_at_seq(pool, next, &snapshot)) return *placed;
  return Cursor::at_tail(snapshot);
}

}  // namespace

Result<int> follow_local(const Pool& pool, std::string_view pool_text, const FollowOptions& options) {
  auto start = snapshot_header(pool);
  if (!start) return fail(std::move(start.error()));
  const bool since = options.since.has_value();
  std::uint64_t next = choose_start_seq(start->oldest_seq, start->newest_seq, since, options.tail);
  // History starts at the oldest frame, or past the messages before `next`
  // when the index names that place; otherwise only later appends are seen,
  // also when the ring is exactly full and the head is the tail.
  Cursor cursor = since || options.tail > 0 ? history_cursor(pool, *start, next) : Cursor::at_head(*start);
  const bool finite = options.no_follow || options.replay.has_value();
  const std::uint64_t newest_at_start = start->newest_seq;
  const std::uint64_t end = saturating_add(newest_at_start, 1);

  DropTracker drops(options, std::string(pool_text), path_text_lossy(pool.path()));
  std::optional<std::uint64_t> deadline = deadline_after(options);
  std::uint64_t backoff = kFirstBackoffNs;
  MessagePrinter printer(options);
  bool emitted_before = false;
  std::uint64_t previous_time = 0;
  const bool pace = options.replay && *options.replay > 0;

  FrameBatch batch;
  std::size_t batch_next = 0;
  FrameView frame;
  // Whether the last step found nothing, and the newest seq it saw then.
  bool idle = false;
  std::uint64_t idle_newest = 0;
  // The next cursor step, served from the batch while it lasts.
  auto step_cursor = [&]() -> Result<CursorStepKind> {
    if (batch_next < batch.size()) {
      frame = batch[batch_next++];
      return CursorStepKind::Frame;
    }
    // An idle poll costs no lock while the header shows nothing new.
    if (idle && peek_newest_seq(pool) == idle_newest) return CursorStepKind::Idle;
    batch_next = 0;
    auto step = cursor_next_batch(cursor, pool, batch, kReadBatchFrames, kReadBatchBytes);
    // A batch read while the file was cut short holds zeros, not messages.
    if (auto ok = check_pool_mapping(pool); !ok) return fail(std::move(ok.error()));
    idle = step && *step == CursorStepKind::Idle && cursor.header;
    if (idle) idle_newest = cursor.header->newest_seq;
    if (step && *step == CursorStepKind::Frame) frame = batch[batch_next++];
    return step;
  };

  // Every way out writes the batched output first; a failed write wins over
  // the reason for leaving, as it did when each message was written alone.
  auto finish = [&]() -> Result<int> {
    if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
    drops.flush(true);
    return drops.finite_read_code();
  };
  auto timed_out = [&]() -> Result<int> {
    if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
    drops.flush(true);
    return 124;
  };
  auto bail = [&](Error error) -> Result<int> {
    if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
    return fail(std::move(error));
  };

  std::uint64_t next_identity_check = 0;
  for (;;) {
    if (stopped(options) || (finite && next > newest_at_start)) return finish();
    if (passed(deadline)) return timed_out();

    auto step = step_cursor();
    if (!step) return bail(std::move(step.error()));

    if (*step == CursorStepKind::Idle) {
      if (finite) {
        if (end > next) drops.note_dropped_range(next, end);
        return finish();
      }
      // A live follower prints what it has before it waits.
      if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
      drops.flush(false);
      // A pool deleted, replaced or cut short while the follower waits ends
      // it here instead of leaving it on a file nobody writes: one stat of
      // the path (identity and length) per poll ceiling at most.
      if (const std::uint64_t now = platform::monotonic_now_ns(); now >= next_identity_check) {
        if (auto ok = check_pool_identity(pool); !ok) return fail(std::move(ok.error()));
        next_identity_check = saturating_add(now, kMaxBackoffNs);
      }
      std::uint64_t nap = deadline ? std::min(backoff, left_to(*deadline)) : backoff;
      sleep_ns(nap);
      backoff = std::min(backoff * 2, kMaxBackoffNs);
      continue;
    }

    if (*step == CursorStepKind::Resync) {
      auto now = snapshot_header(pool);
      if (!now) return bail(std::move(now.error()));
      std::uint64_t target = now->empty() ? saturating_add(now->newest_seq, 1) : now->oldest_seq;
      if (finite) target = std::min(target, end);
      if (target > next) drops.note_dropped_range(next, target);
      next = std::max(next, target);
      cursor = history_cursor(pool, *now, next);
      continue;
    }

    if (frame.seq < next) continue;
    backoff = kFirstBackoffNs;

    if (finite && frame.seq > newest_at_start) {
      drops.note_dropped_range(next, end);
      return finish();
    }
    if (frame.seq > next) drops.note_dropped_range(next, frame.seq);
    next = saturating_add(frame.seq, 1);

    auto selected = printer.select(frame, deadline);
    for (auto& text : printer.take_filter_notices()) emit_filter_notice(options, pool_text, std::move(text));
    if (!selected) return bail(std::move(selected.error()));
    if (*selected == jq::Verdict::DeadlinePassed) return timed_out();
    if (*selected == jq::Verdict::Cancelled) return finish();
    if (*selected != jq::Verdict::Pass) {
      drops.flush(false);
      continue;
    }

    if (pace && emitted_before) {
      const double gap = frame.time > previous_time ? static_cast<double>(frame.time - previous_time) : 0.0;
      const double scaled = gap / *options.replay;
      std::uint64_t delay = 0;
      if (scaled >= 18446744073709551616.0) {
        delay = kMaxU64;
      } else if (scaled > 0) {
        delay = static_cast<std::uint64_t>(scaled);
      }
      const std::uint64_t now = platform::monotonic_now_ns();
      if (delay > kMaxU64 - now) {
        return bail(Error(ErrorKind::Usage).with_message("replay delay is too large"));
      }
      const std::uint64_t target = now + delay;
      for (;;) {
        if (stopped(options)) return finish();
        if (passed(deadline)) return timed_out();
        std::uint64_t left = left_to(target);
        if (left == 0) break;
        std::uint64_t slice = std::min(left, kReplaySliceNs);
        if (deadline) slice = std::min(slice, left_to(*deadline));
        sleep_ns(slice);
      }
    }

    if (passed(deadline)) return timed_out();
    if (stopped(options)) return finish();

    if (auto written = printer.emit(frame); !written) return fail(std::move(written.error()));
    // A paced replay shows each message at its time.
    if (pace) {
      if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
    }
    previous_time = frame.time;
    deadline = deadline_after(options);
    emitted_before = true;
    if (options.one) return finish();
    drops.flush(false);
  }
}

}  // namespace tarnwick::cli
