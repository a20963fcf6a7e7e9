/*
 * Selects messages from a local pool or a UDP follow and prints the matching ones to standard
 * output until an end, a timeout, a stop or an error turns into an exit code. Both loops share one
 * path: the source yields an event, the printer's select() judges the frame and leaves its JSON
 * text behind, and emit() prints or batches that same frame. Batched output has to be flushed
 * before a wait and before leaving, or printed messages would show late or get lost. The local
 * loop gathers losses in DropTracker, while the UDP loop tells each skipped range at once. The
 * remaining functions turn options into settings and deadlines, or append a message.
 */
#include "cli/stream_support.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "api/client.hpp"
#include "api/message.hpp"
#include "cli/output.hpp"
#include "cli/output_support.hpp"
#include "cli/support_parse.hpp"

namespace tarnwick::cli {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kNsPerMs = 1'000'000;
// One second, since 1'000 times 1'000'000 ns is 1'000'000'000 ns.
constexpr std::uint64_t kNoticeIntervalNs = 1'000 * kNsPerMs;
// JSON lines are gathered up to about this size before one write.
constexpr std::size_t kOutputBatchBytes = 64 * 1024;

// The test subtracts rather than adds, so it cannot wrap itself: with b = 10, any a above kMaxU64
// - 10 gives kMaxU64. A saturated deadline therefore lies in the far future instead of wrapping
// into the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

bool is_lite3_format(OutputFormat format) {
  return format == OutputFormat::Lite3 || format == OutputFormat::Lite3Raw;
}

// Self-suppression of duplex: data.from equal to `me`.
bool sent_by_me(const std::optional<std::string>& me, const nlohmann::json& message) {
  // Without `me` nothing is suppressed. A missing or non-object data, or a from that is not a
  // string, counts as someone else's message.
  if (!me) return false;
  auto data = message.find("data");
  if (data == message.end() || !data->is_object()) return false;
  auto from = data->find("from");
  return from != data->end() && from->is_string() && from->get_ref<const std::string&>() == *me;
}

// Wanted tags are joined by AND: asking for a and b accepts a message tagged a, b, c but not one
// tagged only a. An empty request accepts everything, even a message without meta. List entries
// that are not strings are passed over.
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

// A notice of the follow loop, stamped now; nothing when the clock fails.
std::optional<Notice> follow_notice(std::string kind, std::string_view pool, std::string message) {
  // The clock is read before anything is filled in, so a notice from here has a time or does not
  // exist.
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
    // False just for a Lite3 format with no `me`, tags or filters; select() then passes a frame
    // without building its text. Json needs the text even with nothing to test, because emit()
    // prints it as it stands.
    decode_ = !is_lite3_format(options.format) || options.me || !options.tags.empty() || !options.filters.empty();
    if (options.me) {
      me_member_ = "\"from\":";
      // Appended behind the key, so the needle covers key and value together, such as "from":"ann"
      // for ann.
      append_json_string(me_member_, *options.me);
    }
  }

  // Call this before emit() for the same frame, since it fills text_. Tests run from cheap to
  // costly: time, own sender, tags, then filters, and the first miss ends the work. A message
  // stamped exactly at `since` is kept.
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
      // The needle can also sit elsewhere, for instance in a nested object, so a hit is confirmed
      // on the parsed value. Parsing does not throw; text that fails to parse yields a discarded
      // value, in which sent_by_me() finds no data, and the message goes on to the other tests.
      auto value = nlohmann::json::parse(text_, nullptr, false);
      if (sent_by_me(options_.me, value)) return jq::Verdict::NoMatch;
    }
    if (!options_.tags.empty()) {
      auto tagged = payload_has_tags(view, options_.tags);
      if (!tagged) return fail(std::move(tagged.error()));
      if (!*tagged) return jq::Verdict::NoMatch;
    }
    // A filter stops at the loop's deadline and at the stop flag, as the
    // loop itself would.
    jq::RunLimits limits;
    // An empty deadline means the loop itself has none.
    limits.deadline = deadline;
    limits.cancel = options_.stop.get();
    return jq::judge_where_filters_on_text(options_.filters, reader_, text_, limits);
  }

  // Bounds of the filter engine hit since the last call, each told once.
  std::vector<std::string> take_filter_notices() { return reader_.notices().take(); }

  // Success does not mean the message was written: Lite3 and Json output may stay in batch_ until
  // it reaches the size limit or flush() is called. Pretty and Yaml bypass the batch.
  Status emit(const FrameView& frame) {
    switch (options_.format) {
      case OutputFormat::Lite3:
      case OutputFormat::Lite3Raw:
        if (auto added = append_lite3_stdout(batch_, frame.seq, frame.time, frame.payload, options_.format); !added) {
          return added;
        }
        return batch_.size() >= kOutputBatchBytes ? flush() : Status{};
      case OutputFormat::Json:
        // text_ still holds this frame from select(), so a select() for another frame in between
        // would print the wrong message.
        batch_.append(text_);
        batch_.push_back('\n');
        return batch_.size() >= kOutputBatchBytes ? flush() : Status{};
      case OutputFormat::Pretty:
      case OutputFormat::Yaml:
        break;
    }
    // Pretty and Yaml start again from the payload instead of reusing text_.
    auto wire = payload_to_message_wire(frame.seq, frame.time, Lite3View(frame.payload));
    if (!wire) return fail(std::move(wire.error()));
    return emit_message(serialize_message_wire(*wire), options_.format, options_.color);
  }

  Status flush() {
    if (batch_.empty()) return {};
    // The batch is cleared even when the write fails, so a later flush() does not send the same
    // bytes twice.
    Status written = write_stdout(batch_);
    batch_.clear();
    return written;
  }

 private:
  // Held by reference, so the options must outlive the printer.
  const FollowOptions& options_;
  bool decode_ = true;
  std::string text_;
  std::string me_member_;
  std::string batch_;
  jq::MessageValueReader reader_;
};

}  // namespace

// An absent argument leaves its option untouched. Each option is set only after its own text
// parsed, so a bad timeout returns an error with `since` already stored.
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

// A field added to FollowOptions must be added here too, or the copy silently keeps its default.
// The stop flag is shared rather than duplicated, so raising it ends runs on either set of
// options.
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

// The counterpart of MessagePrinter::select() for a message that is already parsed, with the same
// tests in the same order. No deadline or stop flag is handed to the filters here.
Result<bool> select_message(const FollowOptions& options, std::uint64_t time_ns, const nlohmann::json& message) {
  if (options.since && time_ns < *options.since) return false;
  if (sent_by_me(options.me, message)) return false;
  if (!json_has_tags(message, options.tags)) return false;
  return jq::apply_where_filters(options.filters, message);
}

// The range is half open. For first = 5 and end = 8 the count is 3, the last seen sequence 4 and
// the next seen 8; a further loss of 10 to 12 before the notice goes out makes the count 5 and the
// next seen 12, while the last seen stays 4.
void DropTracker::note_dropped_range(std::uint64_t first, std::uint64_t end) {
  if (first >= end) return;
  // Recorded before the quiet check, so quiet_drops silences the notice but not the fact of the
  // loss.
  dropped_ = true;
  if (options_->quiet_drops) return;
  if (pending_) {
    dropped_count_ = saturating_add(dropped_count_, end - first);
    next_seen_seq_ = end;
  } else {
    pending_ = true;
    // Sequence 0 has no predecessor, and subtracting would wrap to the largest value.
    last_seen_seq_ = first == 0 ? 0 : first - 1;
    next_seen_seq_ = end;
    dropped_count_ = end - first;
  }
  flush(false);
}

// Unforced calls hold a pending loss back until a second has passed since the last notice, merging
// what arrives meanwhile. After a notice at 10.0 s, a loss at 10.4 s is told by the first flush at
// 11.0 s or later. The first notice of a run has nothing to wait for.
void DropTracker::flush(bool forced) {
  // Called after every message: nothing pending costs no clock read.
  if (!pending_) return;
  const std::uint64_t now = platform::monotonic_now_ns();
  if (!forced && last_notice_ns_ && saturating_add(*last_notice_ns_, kNoticeIntervalNs) > now) return;
  // Cleared before the notice is built, so if the wall clock fails this loss is not retried at the
  // next flush, and last_notice_ns_ stays as it was.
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
  // encoder_ is reused between calls and holds the payload until the append below. An encoding
  // error returns before the pool is touched.
  if (auto encoded = encode_message_payload_text(tags, data_json, encoder_); !encoded) return encoded;
  auto appended = append_lite3_payload(*pool_, encoder_.payload(), durability_);
  if (!appended) return fail(std::move(appended.error()));
  return {};
}

namespace {

// The engine's notices go to the loss accounting; before a wait the printed
// messages go out.
class FollowPrinterHooks final : public FollowHooks {
 public:
  FollowPrinterHooks(DropTracker& drops, MessagePrinter& printer) : drops_(&drops), printer_(&printer) {}
  void on_lost(std::uint64_t first, std::uint64_t end) override { drops_->note_dropped_range(first, end); }
  Status before_wait() override {
    // Messages go out ahead of the drop notice, and a failed write is returned before any notice
    // is told.
    if (auto written = printer_->flush(); !written) return written;
    drops_->flush(false);
    return {};
  }

 private:
  DropTracker* drops_;
  MessagePrinter* printer_;
};

}  // namespace

FollowSettings follow_settings(const FollowOptions& options) {
  FollowSettings settings;
  settings.history = options.since.has_value();
  settings.tail = options.tail;
  // A replay counts as finite even when no_follow is not set.
  settings.finite = options.no_follow || options.replay.has_value();
  settings.replay = options.replay;
  if (options.timeout) settings.timeout_ns = static_cast<std::uint64_t>(options.timeout->count()) * kNsPerMs;
  settings.stop = options.stop;
  return settings;
}

// Measured from the moment of the call on the monotonic clock, so calling it again restarts the
// timeout. A negative timeout counts as zero and is due at once.
std::optional<std::uint64_t> inactivity_deadline(const FollowOptions& options) {
  if (!options.timeout) return std::nullopt;
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(options.timeout->count(), 0));
  // The division checks the product before it is made: 1'500 ms becomes 1'500'000'000 ns, while
  // anything above 18'446'744'073'709 ms becomes kMaxU64.
  return saturating_add(platform::monotonic_now_ns(), ms > kMaxU64 / kNsPerMs ? kMaxU64 : ms * kNsPerMs);
}

platform::LockWait follow_open_wait(const FollowOptions& options) {
  platform::LockWait wait;
  // A plain pointer, so the options must keep the stop flag alive for as long as the wait is used.
  wait.cancel = options.stop.get();
  wait.deadline_ns = inactivity_deadline(options);
  return wait;
}

// Maps a wait that ended early to an exit code, 124 for the deadline and 0 otherwise; other errors
// are passed on.
Result<int> follow_open_failed(Error error) {
  // Cut short by the stop flag, nothing was read, so nothing was lost.
  if (auto ended = lock_wait_event(error)) return *ended == FollowEvent::TimedOut ? 124 : 0;
  return fail(std::move(error));
}

Result<int> follow_local(const Pool& pool, std::string_view pool_text, const FollowOptions& options,
                         platform::Clock& clock) {
  PoolFollowSource source(pool, true);
  FollowEngine engine(source, follow_settings(options), clock);
  if (auto started = engine.start(); !started) return fail(std::move(started.error()));
  DropTracker drops(options, std::string(pool_text), lossy_utf8(pool.path().native()));
  MessagePrinter printer(options);
  FollowPrinterHooks hooks(drops, printer);

  // Every way out writes the batched output first; a failed write wins over
  // the reason for leaving, as it did when each message was written alone.
  auto leave = [&](FollowEvent why) -> Result<int> {
    if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
    drops.flush(true);
    return why == FollowEvent::TimedOut ? 124 : drops.finite_read_code();
  };
  auto bail = [&](Error error) -> Result<int> {
    if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
    return fail(std::move(error));
  };

  for (;;) {
    auto event = engine.next(hooks);
    if (!event) return bail(std::move(event.error()));
    if (*event != FollowEvent::Message) return leave(*event);
    const FrameView& frame = engine.frame();

    auto selected = printer.select(frame, engine.deadline());
    // Taken before the verdict is checked, so the reasons are told even when select() failed.
    for (auto& text : printer.take_filter_notices()) emit_filter_notice(options, pool_text, std::move(text));
    if (!selected) return bail(std::move(selected.error()));
    if (*selected == jq::Verdict::DeadlinePassed) return leave(FollowEvent::TimedOut);
    if (*selected == jq::Verdict::Cancelled) return leave(FollowEvent::End);
    // A rejected message skips delivered() and does not satisfy `one`.
    if (*selected != jq::Verdict::Pass) {
      drops.flush(false);
      continue;
    }

    auto due = engine.pace();
    if (!due) return bail(std::move(due.error()));
    if (*due != FollowEvent::Message) return leave(*due);
    // Checked again after filtering and pacing, so a message whose deadline passed or whose run
    // was stopped meanwhile is not printed.
    if (engine.timed_out()) return leave(FollowEvent::TimedOut);
    if (engine.stopped()) return leave(FollowEvent::End);

    if (auto written = printer.emit(frame); !written) return fail(std::move(written.error()));
    // A paced replay shows each message at its time.
    if (engine.paced()) {
      if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
    }
    engine.delivered();
    if (options.one) return leave(FollowEvent::End);
    drops.flush(false);
  }
}

}  // namespace tarnwick::cli

namespace tarnwick::cli {

namespace {

// The longest single wait, so a raised stop flag is noticed within about 50 ms even on a silent
// stream.
constexpr std::uint64_t kUdpWaitNs = 50 * kNsPerMs;

// A range the server skipped or the client found missing, told on standard error.
void emit_udp_gap_notice(const FollowOptions& options, std::string_view pool, const api::UdpSkipEvent& skip) {
  Notice notice;
  notice.kind = "udp-gap";
  notice.time = now_rfc3339().value_or("");
  notice.cmd = "follow";
  notice.pool = std::string(pool);
  notice.message = "UDP skipped sequences " + std::to_string(skip.first) + " through " + std::to_string(skip.last);
  notice.details = nlohmann::json{{"first_seq", skip.first},
                                  {"last_seq", skip.last},
                                  {"reason", std::string(udp_wire::skip_reason_name(skip.reason))}};
  emit_notice(notice, options.color, options.format);
}

// `since` wins over `tail` when both are set; with neither, the follow starts at new messages.
api::Start udp_start_of(const FollowOptions& options) {
  if (options.since) return api::Start{api::StartKind::Since, *options.since};
  if (options.tail > 0) return api::Start{api::StartKind::Last, options.tail};
  return api::Start{api::StartKind::New, 0};
}

}  // namespace

Result<int> follow_udp(std::string_view endpoint, std::string_view pool_name, const FollowOptions& options,
                       const api::UdpFollowSettings& settings) {
  if (options.replay || !options.notify) {
    return fail(Error(ErrorKind::Usage).with_message("UDP follow does not support --replay or --no-notify"));
  }
  auto client = api::open_udp_client(endpoint);
  if (!client) return fail(std::move(client.error()));
  auto pool = api::open_udp_pool(std::move(*client), PoolTarget::name(std::string(pool_name)));
  if (!pool) return fail(std::move(pool.error()));
  // The caller's settings are const, so the stop flag goes into a copy.
  api::UdpFollowSettings with_stop = settings;
  with_stop.stop = options.stop.get();
  // Declared after pool, so the follow is destroyed before the pool it was started on.
  auto started = api::start_udp_follow(*pool, udp_start_of(options), !options.no_follow, with_stop);
  // Stopped while the server had not answered yet: nothing was read.
  if (!started && options.stop && options.stop->load()) return 0;
  if (!started) return fail(std::move(started.error()));
  // The follow closes (one Close to the server) however the loop leaves.
  api::UdpFollow& follow = **started;

  // The timeout counts from the accepted subscription, not from the start-up.
  std::optional<std::uint64_t> deadline = inactivity_deadline(options);
  // These only grow during the run and decide the exit code once the follow has finished.
  bool retention = false;
  bool gap = false;
  MessagePrinter printer(options);
  auto leave = [&](int code) -> Result<int> {
    if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
    return code;
  };
  auto bail = [&](Error error) -> Result<int> {
    if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
    return fail(std::move(error));
  };

  for (;;) {
    if (options.stop && options.stop->load()) return leave(0);
    std::uint64_t wait = kUdpWaitNs;
    if (deadline) {
      const std::uint64_t now = platform::monotonic_now_ns();
      if (now >= *deadline) return leave(124);
      // With 20 ms left the wait is 20 ms instead of 50, so the timeout is not overshot by a whole
      // slice.
      wait = std::min(wait, *deadline - now);
    }
    // What was printed goes out before the loop may wait.
    if (!follow.has_events()) {
      if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
    }
    auto event = api::next_udp_follow_event(follow, std::chrono::nanoseconds(wait));
    if (!event) return bail(std::move(event.error()));
    if (!*event) {
      // No event means either the end or just an elapsed slice. At the end, a retention loss gives
      // 9 and takes precedence over another gap, which gives 1; a complete read gives 0.
      if (follow.finished()) return leave(retention ? 9 : gap ? 1 : 0);
      continue;
    }
    if (const auto* progress = std::get_if<api::UdpProgressEvent>(&**event)) {
      // Sets both flags, without a notice.
      if (progress->retention_gap) retention = gap = true;
      continue;
    }
    if (const auto* skip = std::get_if<api::UdpSkipEvent>(&**event)) {
      if (skip->reason == api::SkipReason::Retention) retention = true;
      if (!options.quiet_drops) {
        // Earlier messages leave the batch first, so the notice follows them in order.
        if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
        emit_udp_gap_notice(options, pool_name, *skip);
      }
      // Set even with quiet_drops, so silencing notices does not change the exit code.
      gap = true;
      continue;
    }
    // Progress and skip events were handled above; std::get would throw on any alternative other
    // than data.
    const auto& data = std::get<api::UdpDataEvent>(**event);
    const FrameView frame{data.payload, data.seq, data.time_ns, 0};
    auto selected = printer.select(frame, deadline);
    for (auto& text : printer.take_filter_notices()) emit_filter_notice(options, pool_name, std::move(text));
    if (!selected) return bail(std::move(selected.error()));
    if (*selected == jq::Verdict::DeadlinePassed) return leave(124);
    if (*selected == jq::Verdict::Cancelled) return leave(0);
    if (*selected != jq::Verdict::Pass) continue;
    // Filtering may have used up the remaining time, and a message judged too late is not printed.
    if (deadline && platform::monotonic_now_ns() >= *deadline) return leave(124);
    if (auto written = printer.emit(frame); !written) return fail(std::move(written.error()));
    // Only a printed message restarts the timeout; rejected messages, progress and skips let it
    // run on.
    deadline = inactivity_deadline(options);
    if (options.one) return leave(0);
  }
}

}  // namespace tarnwick::cli
