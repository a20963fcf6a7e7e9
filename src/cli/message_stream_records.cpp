// Input records: what a JSON item must look like to be a complete message,
// and the stored payload it becomes. Items are read with the fast reader;
// no value tree is built on this path.
#include <simdjson.h>

#include <fmt/format.h>

#include "api/message.hpp"
#include "cli/json_documents.hpp"
#include "cli/message_stream.hpp"
#include "core/lite3/lite3.hpp"

namespace tarnwick::cli {
using core::CauseType;
using core::Error;
using core::ErrorKind;
using core::Result;
using core::TextCause;
using core::fail;
using core::lite3_negative_zero_as_float;
using core::parse_timestamp_nanos;

using api::MessageWire;

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// A record error: the cause of "expected a complete message ...".
struct RecordError {
  // Becomes the JSON source of the usage error that build_json returns.
  std::string text;
};

// Names a value for an error text. Numbers and booleans are shown in backticks, strings are
// written back as JSON so quotes and escapes stay visible, and containers are named by kind alone,
// which keeps a large array out of the message.
std::string describe(element v) {
  switch (v.type()) {
    case element_type::NULL_VALUE:
      return "null";
    case element_type::BOOL:
      return fmt::format("boolean `{}`", v.get_bool().value());
    case element_type::INT64:
      return fmt::format("integer `{}`", v.get_int64().value());
    case element_type::UINT64:
      return fmt::format("integer `{}`", v.get_uint64().value());
    case element_type::DOUBLE:
      return fmt::format("floating point `{}`", v.get_double().value());
    case element_type::STRING:
      return fmt::format("string {}", simdjson::minify(v));
    case element_type::ARRAY:
      return "sequence";
    case element_type::OBJECT:
      return "map";
  }
  return "value";
}

// A `seq` of "x" gives: invalid type: string "x", expected u64.
RecordError invalid_type(element v, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}

// What read_message_input keeps of a record. `time` and `data` refer into the parsed document, so
// they must be used before that document is replaced by another parse.
struct CompleteMessage {
  bool have_time = false;
  std::string_view time;
  element data;
};

// Checks the number and drops it, as CompleteMessage has no place for a seq. An empty result means
// the value was accepted.
std::optional<RecordError> read_seq(element v) {
  // The parser reports an integer as UINT64 when it does not fit in int64, as 9223372036854775808
  // does. A smaller one such as 7 comes as INT64, so both types have to be accepted.
  if (v.type() == element_type::UINT64) return std::nullopt;
  if (v.type() == element_type::INT64 && v.get_int64().value() >= 0) return std::nullopt;
  if (v.type() == element_type::INT64) {
    return RecordError{fmt::format("invalid value: integer `{}`, expected u64", v.get_int64().value())};
  }
  return invalid_type(v, "u64");
}

// Takes the text as it is. Its form is checked in build_json once the whole record has been read,
// so a bad field elsewhere is reported first, and of a repeated `time` the last one is checked.
std::optional<RecordError> read_time(element v, CompleteMessage& out) {
  if (v.type() != element_type::STRING) return invalid_type(v, "a string");
  out.have_time = true;
  out.time = v.get_string().value();
  return std::nullopt;
}

// Collects views into the document, not copies. On failure `tags` still holds the strings before
// the bad one, so the caller has to drop the record.
std::optional<RecordError> read_tags(element v, std::vector<std::string_view>& tags) {
  if (v.type() != element_type::ARRAY) return invalid_type(v, "a sequence");
  // A repeated `tags` key replaces the earlier list: ["a"] followed by ["b"] leaves just b.
  tags.clear();
  simdjson::dom::array arr = v.get_array().value();
  for (element t : arr) {
    if (t.type() != element_type::STRING) return invalid_type(t, "a string");
    tags.push_back(t.get_string().value());
  }
  return std::nullopt;
}

// Accepts an object whose one permitted key is `tags`, or the positional form, an array of at most
// one element that is the tag list. Empty containers of either kind mean no tags.
std::optional<RecordError> read_meta(element v, std::vector<std::string_view>& tags) {
  // A later `meta` starts over, so {"tags":["a"]} followed by an empty object ends with no tags.
  tags.clear();
  if (v.type() == element_type::OBJECT) {
    simdjson::dom::object obj = v.get_object().value();
    for (auto field : obj) {
      if (field.key != "tags") return RecordError{fmt::format("unknown field `{}`, expected `tags`", field.key)};
      if (auto e = read_tags(field.value, tags)) return e;
    }
    return std::nullopt;
  }
  if (v.type() == element_type::ARRAY) {
    simdjson::dom::array arr = v.get_array().value();
    std::size_t n = arr.size();
    if (n > 1) return RecordError{fmt::format("invalid length {}, expected fewer elements in array", n)};
    if (n == 1) return read_tags(arr.at(0).value(), tags);
    return std::nullopt;
  }
  return invalid_type(v, "struct MessageMeta");
}

// The tags go to `tags` (the caller's buffer, reused between messages).
std::expected<CompleteMessage, RecordError> read_message_input(element v, std::vector<std::string_view>& tags) {
  CompleteMessage out;
  tags.clear();
  // Two shapes are accepted: an object with its keys in any order, or an array of exactly four
  // elements in the order seq, time, meta, data.
  if (v.type() == element_type::OBJECT) {
    // Tracks presence and not content: a `data` of null counts as present here and goes on to the
    // encoder.
    bool have_data = false;
    // Every key is read in turn, so a repeated one keeps its last value.
    simdjson::dom::object obj = v.get_object().value();
    for (auto field : obj) {
      std::optional<RecordError> e;
      if (field.key == "seq") {
        e = read_seq(field.value);
      } else if (field.key == "time") {
        e = read_time(field.value, out);
      } else if (field.key == "meta") {
        e = read_meta(field.value, tags);
      } else if (field.key == "data") {
        out.data = field.value;
        have_data = true;
      } else {
        e = RecordError{fmt::format("unknown field `{}`, expected one of `seq`, `time`, `meta`, `data`", field.key)};
      }
      // The first fault in document order ends the read, so {"x":1} reports the unknown field and
      // not the missing `data`.
      if (e) return std::unexpected(std::move(*e));
    }
    if (!have_data) return std::unexpected(RecordError{"missing field `data`"});
    return out;
  }
  if (v.type() == element_type::ARRAY) {
    simdjson::dom::array arr = v.get_array().value();
    std::size_t n = arr.size();
    if (n < 4) {
      return std::unexpected(
          RecordError{fmt::format("invalid length {}, expected struct MessageInput with 4 elements", n)});
    }
    if (n > 4) return std::unexpected(RecordError{fmt::format("invalid length {}, expected fewer elements in array", n)});
    // Each element is read only if those before it were accepted, so the leftmost fault is the one
    // reported. Unlike the object form, this one cannot leave out seq, time or meta.
    std::optional<RecordError> e = read_seq(arr.at(0).value());
    if (!e) e = read_time(arr.at(1).value(), out);
    if (!e) e = read_meta(arr.at(2).value(), tags);
    if (e) return std::unexpected(std::move(*e));
    out.data = arr.at(3).value();
    return out;
  }
  return std::unexpected(invalid_type(v, "struct MessageInput"));
}

// Malformed text, as opposed to a well-formed time outside the range.
bool is_time_parse_failure(const Error& e) { return e.source() && e.source()->type() == CauseType::TimeParse; }

// Adds the general hint only where the error has none, so a more exact hint from the encoder
// survives.
Error put_in_object(Error e) {
  if (e.hint()) return e;
  return std::move(e).with_hint("Put message contents in an object.");
}

// Lite3 bytes bypass the encoder, so there is no step at which new data or tags could be worked
// in. Both build and build_message_payload refuse with this error.
Error lite3_with_data_or_tags() {
  return usage_error("Lite3 already contains a complete message").with_hint("Remove --data and --tag for Lite3 input.");
}

}  // namespace

// Texts that arrive without the stream reader's document (YAML values,
// one-off callers) are read here.
struct PayloadBuilder::Reader {
  JsonDocuments documents;
  // The parser's input with the spare capacity it needs. PayloadBuilder::build also writes a
  // value's JSON text straight into it.
  std::string padded;
  std::string text;  // a value tree's text; -0 respelled

  // Parses a text that may already lie in `padded`. An element refers into its parsed document, so
  // the result must be used before the next call.
  Result<element> parse(std::string_view input) {
    // The respelled text goes to a buffer of its own because `input` may be a view of `padded`.
    if (lite3_negative_zero_as_float(input, text)) input = text;
    // Equal pointers mean the text is already in place and the copy is skipped. The length is not
    // compared, so a caller that passes a view of `padded` must pass all of it.
    if (input.data() != padded.data()) padded.assign(input);
    // simdjson may read past the end of the text by up to this padding, so the memory must exist
    // although the size stays the same. The call can move the buffer: do not touch `input` after
    // it, and note that build_json uses just the size of its `text` from here on.
    padded.reserve(padded.size() + simdjson::SIMDJSON_PADDING);
    element root;
    if (auto err = documents.parse(padded, root)) {
      // A parser that could not be set up says nothing about the input, so it is kept apart from
      // the usage error for malformed JSON.
      if (documents.setup_failed()) return fail(json_setup_failure(err));
      return fail(usage_error("invalid JSON message").with_json_source(simdjson::error_message(err)));
    }
    return root;
  }
};

PayloadBuilder::PayloadBuilder() : reader_(std::make_unique<Reader>()) {}
// Defined here, where Reader is a complete type, because the unique_ptr needs that to delete it.
PayloadBuilder::~PayloadBuilder() = default;
// A moved-from builder has no reader, so it cannot parse JSON until another builder is assigned to
// it.
PayloadBuilder::PayloadBuilder(PayloadBuilder&&) noexcept = default;
PayloadBuilder& PayloadBuilder::operator=(PayloadBuilder&&) noexcept = default;

std::string_view PayloadBuilder::echo_data() const { return encoder_.data_json(); }

// With `parsed` set the document has been read already and `text` gives just its size; otherwise
// the reader parses `text`. In data mode the whole document is the data and the tags are the
// caller's. Otherwise it must be a complete record with its own tags, and the `tags` argument is
// not read.
Result<std::span<const std::uint8_t>> PayloadBuilder::build_json(std::string_view text, const element* parsed,
                                                                 bool data_mode, std::span<const std::string> tags,
                                                                 bool echo) {
  element root;
  if (parsed) {
    root = *parsed;
  } else {
    auto r = reader_->parse(text);
    if (!r) return fail(std::move(r.error()));
    root = *r;
  }
  tags_.clear();
  if (data_mode) {
    tags_.assign(tags.begin(), tags.end());
    if (auto st = encoder_.encode(tags_, root, text.size(), echo); !st) return fail(put_in_object(std::move(st.error())));
    // Set once encoding has succeeded. As build cleared it beforehand, a failed message leaves no
    // echo to pick up.
    has_echo_ = echo;
    return encoder_.payload();
  }
  auto record = read_message_input(root, tags_);
  if (!record) {
    return fail(usage_error("expected a complete message with an object data field")
                    .with_hint("Use --data to create messages from application JSON.")
                    .with_json_source(record.error().text));
  }
  if (record->have_time) {
    // Only the form is checked: the time never reaches storage, so a valid
    // time outside the range of message times is still accepted.
    auto t = parse_timestamp_nanos(record->time);
    // A failure of another type means a well-formed time outside the range, which passes.
    if (!t && is_time_parse_failure(t.error())) {
      return fail(usage_error("invalid source message time")
                      .with_hint("Use an RFC 3339 timestamp or omit time.")
                      .with_error_source(std::move(t.error())));
    }
  }
  if (auto st = encoder_.encode(tags_, record->data, text.size(), echo); !st) {
    return fail(put_in_object(std::move(st.error())));
  }
  has_echo_ = echo;
  return encoder_.payload();
}

// Turns one input message into payload bytes. The span owns nothing: for Lite3 it points into
// `message`, otherwise it comes from the encoder, so use it before `message` goes away or the next
// build.
Result<std::span<const std::uint8_t>> PayloadBuilder::build(InputMessage& message, bool data_mode,
                                                            std::span<const std::string> tags, bool echo) {
  // Without this reset a Lite3 message that follows a JSON one would be echoed with the earlier
  // message's tags and data.
  has_echo_ = false;
  if (auto* lite3 = std::get_if<Lite3Input>(&message)) {
    if (data_mode || !tags.empty()) return fail(lite3_with_data_or_tags());
    return std::span<const std::uint8_t>(lite3->payload);
  }
  if (auto* value = std::get_if<JsonValueInput>(&message)) {
    // Dumping into the reader's own buffer lets Reader::parse find the text in place and skip a
    // copy.
    std::string& text = reader_->padded;
    // dump throws when a string in the tree is not valid UTF-8.
    try {
      text = value->value.dump();
    } catch (const nlohmann::json::exception& ex) {
      return fail(put_in_object(
          Error(ErrorKind::Usage).with_message("failed to serialize json").with_json_source(ex.what())));
    }
    return build_json(text, nullptr, data_mode, tags, echo);
  }
  // std::get throws if the variant holds another type, so a new kind of input needs its own branch
  // above.
  const auto& text = std::get<JsonTextInput>(message);
  return build_json(text.text, text.parsed, data_mode, tags, echo);
}

Result<std::vector<std::uint8_t>> build_message_payload(InputMessage&& message, bool data_mode,
                                                        std::span<const std::string> tags) {
  if (auto* lite3 = std::get_if<Lite3Input>(&message)) {
    if (data_mode || !tags.empty()) return fail(lite3_with_data_or_tags());
    // The bytes are moved out, which is why this function takes the message as an rvalue.
    return std::move(lite3->payload);
  }
  PayloadBuilder builder;
  auto payload = builder.build(message, data_mode, tags);
  if (!payload) return fail(std::move(payload.error()));
  // Copied because the span must not outlive the local builder.
  return std::vector<std::uint8_t>(payload->begin(), payload->end());
}

// The time read here comes from an append's record and not from the user's input, so a failure is
// an internal error, where build_json reports a usage error for a bad source time.
Result<std::uint64_t> parse_message_time_nanos(const MessageWire& message) {
  auto t = parse_timestamp_nanos(message.time);
  if (t) return *t;
  if (is_time_parse_failure(t.error())) {
    return fail(Error(ErrorKind::Internal).with_message("invalid message time").with_error_source(std::move(t.error())));
  }
  return fail(Error(ErrorKind::Internal)
                  .with_message("message time is out of range")
                  .with_source(std::make_shared<TextCause>(CauseType::Other,
                                                           "out of range integral type conversion attempted")));
}

}  // namespace tarnwick::cli
