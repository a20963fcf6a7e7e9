// The --where message filters: compiled once per command, applied to each
// candidate message.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "jq_filter/program.hpp"
#include "jq_filter/value.hpp"

namespace tarnwick::jq_filter {

struct WhereFilter {
  std::string expression;  // exactly as typed
  Program filter;
};

core::Result<WhereFilter> compile_where_filter(std::string_view expression);
core::Result<std::vector<WhereFilter>> compile_where_filters(const std::vector<std::string>& expressions);

// Remembers which bounds of the engine (nesting, memory) each filter of a
// loop has hit, so the cause is told once and not once per message.
class BoundNotices {
 public:
  // Records that `filter` failed because of `outcome` (TooDeep or
  // OutOfMemory); a cause seen before is not queued again.
  void note(const WhereFilter& filter, Program::Outcome outcome);
  // The texts queued since the last call, oldest first.
  std::vector<std::string> take();

 private:
  std::vector<std::pair<std::string, Program::Outcome>> told_;
  std::vector<std::string> pending_;
};

// How the filters decided one message. DeadlinePassed and Cancelled: the
// limits of the run ended an evaluation before it decided.
enum class Verdict : std::uint8_t { Pass, NoMatch, DeadlinePassed, Cancelled };

// True when every filter yields at least one true and only booleans; a
// run-time error in a filter means false. The message value is only read,
// so one value serves every filter. A bound of the engine hit by a filter
// also means false, and is noted in `notices` when given.
core::Result<Verdict> judge_where_filters(const std::vector<WhereFilter>& filters, const JqValue& message,
                                    const RunLimits& limits, BoundNotices* notices);
core::Result<bool> apply_where_filters(const std::vector<WhereFilter>& filters, const JqValue& message);
// The same from the message's MessageWire JSON value.
core::Result<bool> apply_where_filters(const std::vector<WhereFilter>& filters, const nlohmann::json& message);

// A stored message as the filters read it: its Lite3 payload in place
// (`data` the data object, `tags` the meta.tags array of strings, both
// offsets in a payload that passed the checks of the JSON writer) beside
// its sequence number and RFC 3339 time text.
struct PayloadMessage {
  const std::uint8_t* payload = nullptr;
  std::uint32_t size = 0;
  std::uint32_t data = 0;
  std::uint32_t tags = 0;
  std::uint64_t seq = 0;
  std::string_view time;
};

// Builds filter input values from message JSON text. Keep one per follow
// loop: the parser's buffers and the value's storage are reused, so a
// stream of similar messages converts without allocating.
class MessageValueReader {
 public:
  MessageValueReader();
  ~MessageValueReader();
  MessageValueReader(const MessageValueReader&) = delete;
  MessageValueReader& operator=(const MessageValueReader&) = delete;

  // Parses `json` into the reader's value, valid until the next call.
  // Fails (Corrupt) on text that is not JSON or nests too deeply.
  core::Result<const JqValue*> read(std::string_view json);
  // The value of the message text that `message` would be written as,
  // reading the payload in place: valid until the next call, and while the
  // payload lives.
  const JqValue& read(const PayloadMessage& message);
  // The error `read` gives for a message nested too deeply.
  static core::Error too_deep();
  // The bounds the filters applied through this reader have hit.
  BoundNotices& notices();

 private:
  friend core::Result<Verdict> judge_where_filters_on_text(const std::vector<WhereFilter>&, MessageValueReader&,
                                                          std::string_view, const RunLimits&);
  enum class Fault : std::uint8_t { NotJson, TooDeep };
  struct Impl;
  std::expected<const JqValue*, Fault> parse(std::string_view json);
  core::Error not_json() const;
  std::unique_ptr<Impl> impl_;
};

// Reads `json` with `reader` and applies the filters under `limits`,
// noting bounds hit in the reader's notices. A message nested too deeply to
// convert does not pass; other unreadable text is an error.
core::Result<Verdict> judge_where_filters_on_text(const std::vector<WhereFilter>& filters, MessageValueReader& reader,
                                            std::string_view json, const RunLimits& limits = {});
// The same over a stored message read in place: the same verdicts, errors
// and notices as over the text it would be written as.
core::Result<Verdict> judge_where_filters_on_payload(const std::vector<WhereFilter>& filters,
                                                     MessageValueReader& reader, const PayloadMessage& message,
                                                     const RunLimits& limits = {});
// The same without limits, as a plain yes or no.
core::Result<bool> apply_where_filters_to_text(const std::vector<WhereFilter>& filters, MessageValueReader& reader,
                                         std::string_view json);

}  // namespace tarnwick::jq_filter
