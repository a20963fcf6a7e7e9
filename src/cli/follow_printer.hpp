// What a follow shows: the choice of each message by the options, and its
// printing in the output format, batched into few writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/message.hpp"
#include "cli/follow_notices.hpp"
#include "cli/follow_options.hpp"
#include "cli/output.hpp"
#include "cli/output_message.hpp"
#include "core/error.hpp"
#include "core/follow.hpp"
#include "core/json_string.hpp"
#include "core/lite3/lite3.hpp"
#include "core/rfc3339.hpp"
#include "jq_filter/where.hpp"

namespace tarnwick::cli {

// Self-suppression of duplex: data.from equal to `me`.
bool sent_by_me(const std::optional<std::string>& me, const nlohmann::json& message);

// Whether a message (its MessageWire value) is shown; a filter that yields a
// non-boolean is an error.
core::Result<bool> select_message(const FollowOptions& options, std::uint64_t time_ns, const nlohmann::json& message);

// JSON lines are gathered up to about this size before one write.
inline constexpr std::size_t kOutputBatchBytes = 64 * 1024;

// The per-message work of one loop run: buffers reused across messages so a
// stream of similar messages is printed without building a JSON value. JSON
// lines and Lite3 frames are batched here, written in place; the other
// formats go to standard output, which the loop holds back with
// StdoutBuffering. The loop calls flush() before it waits, before a notice
// and before it ends.
class MessagePrinter {
 public:
  explicit MessagePrinter(const FollowOptions& options) : options_(options) {
    // Decided once: standard output does not change during a run.
    color_ = color_enabled(options.color, options.color == ColorMode::Auto && stdout_is_terminal()) ? ColorMode::Always
                                                                                                    : ColorMode::Never;
    decode_ = !is_lite3_format(options.format) || options.me || !options.tags.empty() || !options.filters.empty();
    if (options.me) {
      me_member_ = "\"from\":";
      core::append_json_string(me_member_, *options.me);
    }
  }

  core::Result<jq_filter::Verdict> select(const core::FrameView& frame, const std::optional<std::uint64_t>& deadline) {
    unstage();
    if (options_.since && frame.time < *options_.since) return jq_filter::Verdict::NoMatch;
    if (!decode_) return jq_filter::Verdict::Pass;
    const core::Lite3View view(frame.payload);
    text_.clear();
    // Filters read the payload in place, so the text is written only for a
    // message that is shown; the checks of the writer come first all the
    // same, so a payload it cannot write fails here as before. Without
    // filters, JSON lines are written straight into the batch, where emit
    // keeps them.
    have_text_ = options_.filters.empty() || options_.me;
    if (have_text_) {
      staged_ = options_.format == OutputFormat::Json && !options_.me;
      std::string& into = staged_ ? batch_ : text_;
      staged_at_ = batch_.size();
      if (auto written = api::append_payload_message_json(into, frame.seq, frame.time, view, &dates_); !written) {
        staged_ = false;
        return core::fail(std::move(written.error()));
      }
    }
    auto verdict = judge(frame, view, deadline);
    if (!verdict || *verdict != jq_filter::Verdict::Pass) unstage();
    return verdict;
  }

  // Tells the bounds of the filter engine hit since the last call, each
  // once, after the messages printed before them.
  core::Status tell_filter_notices(std::string_view pool) {
    auto notices = reader_.notices().take();
    if (notices.empty()) return {};
    if (auto written = flush(); !written) return written;
    for (auto& text : notices) {
      if (auto told = emit_filter_notice(options_, pool, std::move(text)); !told) return told;
    }
    return {};
  }

  core::Status emit(const core::FrameView& frame) {
    switch (options_.format) {
      case OutputFormat::Lite3:
      case OutputFormat::Lite3Raw:
        if (auto added = append_lite3_stdout(batch_, frame.seq, frame.time, frame.payload, options_.format); !added) {
          return added;
        }
        return batch_.size() >= kOutputBatchBytes ? flush() : core::Status{};
      case OutputFormat::Json:
        if (staged_) {
          staged_ = false;
        } else if (have_text_) {
          batch_.append(text_);
        } else if (auto written = api::append_payload_message_json(batch_, frame.seq, frame.time,
                                                                   core::Lite3View(frame.payload), parts_, &dates_);
                   !written) {
          return written;
        }
        batch_.push_back('\n');
        return batch_.size() >= kOutputBatchBytes ? flush() : core::Status{};
      case OutputFormat::Pretty:
      case OutputFormat::Yaml:
        break;
    }
    auto wire = api::payload_to_message_wire(frame.seq, frame.time, core::Lite3View(frame.payload));
    if (!wire) return core::fail(std::move(wire.error()));
    return emit_message(api::serialize_message_wire(*wire), options_.format, color_);
  }

  // Writes out the batch and what standard output holds back. A JSON line
  // that select wrote into the batch and emit did not keep is dropped: the
  // loop leaves without showing that message.
  [[gnu::hot]] core::Status flush() {
    unstage();
    if (!batch_.empty()) {
      core::Status written = write_stdout(batch_);
      batch_.clear();
      if (!written) return written;
    }
    return flush_stdout();
  }

 private:
  [[gnu::hot]] void unstage() {
    if (staged_) batch_.resize(staged_at_);
    staged_ = false;
  }

  // The choice by data.from, tags and filters, once the text (when wanted)
  // is written.
  core::Result<jq_filter::Verdict> judge(const core::FrameView& frame, const core::Lite3View& view,
                                         const std::optional<std::uint64_t>& deadline) {
    if (!options_.filters.empty()) {
      auto checked = api::check_payload_message_json(view);
      if (!checked) return core::fail(std::move(checked.error()));
      parts_ = *checked;
    }
    // The compact text holds data.from equal to `me` only if it holds that
    // member's exact text, so most messages are never parsed here.
    if (options_.me && text_.find(me_member_) != std::string::npos) {
      auto value = nlohmann::json::parse(text_, nullptr, false);
      if (sent_by_me(options_.me, value)) return jq_filter::Verdict::NoMatch;
    }
    if (!options_.tags.empty()) {
      auto tagged = api::payload_has_tags(view, options_.tags);
      if (!tagged) return core::fail(std::move(tagged.error()));
      if (!*tagged) return jq_filter::Verdict::NoMatch;
    }
    if (options_.filters.empty()) return jq_filter::Verdict::Pass;
    // A filter stops at the loop's deadline and at the stop flag, as the
    // loop itself would.
    jq_filter::RunLimits limits;
    limits.deadline = deadline;
    limits.cancel = options_.stop.get();
    char time[core::kTimestampTextMax];
    const char* time_end = core::write_timestamp_text(time, frame.time, &dates_);
    const jq_filter::PayloadMessage message{view.data, static_cast<std::uint32_t>(view.size), parts_.data, parts_.tags,
                                            frame.seq, std::string_view(time, static_cast<std::size_t>(time_end - time))};
    return jq_filter::judge_where_filters_on_payload(options_.filters, reader_, message, limits);
  }

  const FollowOptions& options_;
  ColorMode color_ = ColorMode::Never;
  bool decode_ = true;
  // Whether the message's text is written: in text_, or with staged_ at
  // the end of batch_ from staged_at_ (otherwise emit writes it).
  bool have_text_ = false;
  bool staged_ = false;
  std::size_t staged_at_ = 0;
  // Where the checked payload of the selected message keeps its parts.
  api::PayloadParts parts_;
  std::string text_;
  std::string me_member_;
  std::string batch_;
  core::Rfc3339DateCache dates_;
  jq_filter::MessageValueReader reader_;
};

}  // namespace tarnwick::cli
