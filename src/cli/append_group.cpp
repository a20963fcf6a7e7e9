/*
 * Messages pass from the input reader through add, which builds each payload and copies it behind
 * those already kept, to store, which hands the kept run to commit for appending and echoing. Kept
 * payloads, echo texts and tags are held as offsets into shared buffers; spans and views are
 * formed only when a group is stored, after the buffers have stopped growing.
 * read_message_stream_grouped drives this and calls store before each refill and again at the end,
 * so a small group does not wait for more input.
 */
#include "cli/append_group.hpp"

#include "cli/output.hpp"

namespace tarnwick::cli {
using core::Durability;
using core::ErrorKind;
using api::GroupFrame;
using core::Pool;
using core::Result;
using core::Status;
using core::fail;

AppendGroup::AppendGroup(const MessageStreamOptions& options, Pool& pool, Durability durability,
                         std::optional<RetryPolicy> retry)
    : options_(options), pool_(pool), durability_(durability), retry_(retry) {}

Status AppendGroup::add(InputMessage&& message) {
  const bool json_echo = options_.echo && options_.format == OutputFormat::Json;
  auto payload = scratch_.builder.build(message, options_.data_mode, options_.tags, json_echo);
  if (!payload) return fail(std::move(payload.error()));
  // After a stop request messages are still read and counted, never stored.
  if (options_.stop && options_.stop->load(std::memory_order_relaxed)) return {};
  const PayloadBuilder& built = scratch_.builder;
  if (payload->size() > kGroupBytes) {
    // Stored alone from the builder's buffer, after the messages before it.
    if (auto ok = store(); !ok) return ok;
    frames_.assign(1, GroupFrame{.payload = *payload});
    const EchoParts parts{built.echo_tags(), built.echo_data()};
    return commit(true, built.has_echo() ? &parts : nullptr);
  }
  if (kept_.empty()) first_read_ = std::chrono::steady_clock::now();
  // Rounds the end of the buffer up to a multiple of 8, so 13 bytes become 16 and 16 stay 16. The
  // padding counts towards the kGroupBytes bound.
  payloads_.resize((payloads_.size() + 7) & ~std::size_t{7});
  Kept kept{.payload_at = payloads_.size(), .payload_size = payload->size()};
  payloads_.insert(payloads_.end(), payload->begin(), payload->end());
  if (built.has_echo()) {
    kept.has_echo = true;
    kept.data_at = echo_texts_.size();
    kept.data_size = built.echo_data().size();
    echo_texts_.append(built.echo_data());
    kept.tags_at = tag_spans_.size();
    kept.tag_count = built.echo_tags().size();
    for (std::string_view tag : built.echo_tags()) {
      tag_spans_.emplace_back(echo_texts_.size(), tag.size());
      echo_texts_.append(tag);
    }
  }
  kept_.push_back(kept);
  // Tested after the message is kept, so a group can pass the byte bound by its last payload: 200
  // KiB held and 100 KiB added are stored together as 300 KiB.
  if (kept_.size() >= kGroupMessages || payloads_.size() >= kGroupBytes ||
      (kept_.size() % kGroupClockEvery == 0 && std::chrono::steady_clock::now() - first_read_ >= kGroupTime)) {
    return store();
  }
  return {};
}

Status AppendGroup::store() {
  if (kept_.empty()) return {};
  frames_.clear();
  for (const Kept& kept : kept_) {
    frames_.push_back(GroupFrame{.payload = std::span(payloads_.data() + kept.payload_at, kept.payload_size)});
  }
  Status stored = commit(false, nullptr);
  // Cleared on failure too, so the last store() of read_message_stream_grouped finds nothing to
  // append a second time, and the result of the read is what the caller gets.
  kept_.clear();
  payloads_.clear();
  echo_texts_.clear();
  tag_spans_.clear();
  return stored;
}

Status AppendGroup::commit(bool alone, const EchoParts* alone_parts) {
  const std::span<GroupFrame> frames(frames_);
  std::size_t from = 0;
  while (from < frames.size()) {
    // A failure after some frames were stored is met again as the first
    // of the next round (a Busy one then gets its own retries).
    Status later;
    // Only a failure with nothing stored is given to the retry; a partial success counts as
    // success and keeps its error in `later`. With five frames of which three are stored before a
    // Busy, those three are echoed, `from` becomes 3, and the next round starts on the last two
    // with a fresh retry count.
    auto stored = with_busy_retry<std::size_t>(retry_, [&]() -> Result<std::size_t> {
      auto done = api::append_lite3_payloads(pool_, frames.subspan(from), durability_);
      if (done.stored == 0 && !done.status) return fail(std::move(done.status.error()));
      later = std::move(done.status);
      return done.stored;
    });
    if (!stored) return fail(std::move(stored.error()));
    for (std::size_t i = from; i < from + *stored; ++i) {
      if (auto ok = echo(i, frames[i], alone, alone_parts); !ok) return ok;
    }
    from += *stored;
    if (!later && later.error().kind() != ErrorKind::Busy) return later;
  }
  return {};
}

Status AppendGroup::echo(std::size_t i, const GroupFrame& frame, bool alone, const EchoParts* alone_parts) {
  if (!options_.echo) return {};
  StoredMessage stored;
  stored.seq = frame.seq;
  stored.time_ns = frame.time_ns;
  EchoParts parts;
  const EchoParts* given = alone ? alone_parts : nullptr;
  if (!alone && kept_[i].has_echo) {
    const Kept& kept = kept_[i];
    tag_views_.clear();
    for (std::size_t t = kept.tags_at; t < kept.tags_at + kept.tag_count; ++t) {
      tag_views_.emplace_back(echo_texts_.data() + tag_spans_[t].first, tag_spans_[t].second);
    }
    parts = EchoParts{tag_views_, std::string_view(echo_texts_).substr(kept.data_at, kept.data_size)};
    given = &parts;
  }
  return echo_stored(options_, stored, frame.payload, given, scratch_);
}

Result<std::uint64_t> read_message_stream_grouped(ByteSource& source, const MessageStreamOptions& options, Pool& pool,
                                                  Durability durability, std::optional<RetryPolicy> retry,
                                                  const StreamLimits& limits) {
  StdoutBuffering held;
  InputReader in(source);
  AppendGroup group(options, pool, durability, retry);
  in.before_refill([&]() -> Status {
    // Storing comes first because it writes the echoes that the flush then sends out before the
    // reader waits.
    if (auto ok = group.store(); !ok) return ok;
    return flush_stdout();
  });
  MessageSink sink = [&](InputMessage&& m) { return group.add(std::move(m)); };
  auto read = read_messages(in, options.input_format, sink, check_input_payload, limits);
  // The messages read before the end, or before a fault of the input, are
  // stored and echoed before that fault is told.
  if (auto ok = group.store(); !ok) return fail(std::move(ok.error()));
  // A failure to store or flush wins over whatever the read returned.
  if (auto ok = flush_stdout(); !ok) return fail(std::move(ok.error()));
  return read;
}

}  // namespace tarnwick::cli
