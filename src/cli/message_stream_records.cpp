// Input records: what a JSON item must look like to be a complete message,
// and the stored payload it becomes. Items are read with the fast reader;
// no value tree is built on this path.
#include <simdjson.h>

#include <fmt/format.h>

#include "cli/message_stream.hpp"
#include "core/lite3/lite3.hpp"

namespace tarnwick::cli {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr std::size_t kJsonMaxDepth = 128;

// A record error: the cause of "expected a complete message ...".
struct RecordError {
  std::string text;
};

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

RecordError invalid_type(element v, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}

struct CompleteMessage {
  std::vector<std::string_view> tags;
  bool have_time = false;
  std::string_view time;
  element data;
};

std::optional<RecordError> read_seq(element v) {
  if (v.type() == element_type::UINT64) return std::nullopt;
  if (v.type() == element_type::INT64 && v.get_int64().value() >= 0) return std::nullopt;
  if (v.type() == element_type::INT64) {
    return RecordError{fmt::format("invalid value: integer `{}`, expected u64", v.get_int64().value())};
  }
  return invalid_type(v, "u64");
}

std::optional<RecordError> read_time(element v, CompleteMessage& out) {
  if (v.type() != element_type::STRING) return invalid_type(v, "a string");
  out.have_time = true;
  out.time = v.get_string().value();
  return std::nullopt;
}

std::optional<RecordError> read_tags(element v, std::vector<std::string_view>& tags) {
  if (v.type() != element_type::ARRAY) return invalid_type(v, "a sequence");
  tags.clear();
  simdjson::dom::array arr = v.get_array().value();
  for (element t : arr) {
    if (t.type() != element_type::STRING) return invalid_type(t, "a string");
    tags.push_back(t.get_string().value());
  }
  return std::nullopt;
}

std::optional<RecordError> read_meta(element v, std::vector<std::string_view>& tags) {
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

std::expected<CompleteMessage, RecordError> read_message_input(element v) {
  CompleteMessage out;
  if (v.type() == element_type::OBJECT) {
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
        e = read_meta(field.value, out.tags);
      } else if (field.key == "data") {
        out.data = field.value;
        have_data = true;
      } else {
        e = RecordError{fmt::format("unknown field `{}`, expected one of `seq`, `time`, `meta`, `data`", field.key)};
      }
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
    std::optional<RecordError> e = read_seq(arr.at(0).value());
    if (!e) e = read_time(arr.at(1).value(), out);
    if (!e) e = read_meta(arr.at(2).value(), out.tags);
    if (e) return std::unexpected(std::move(*e));
    out.data = arr.at(3).value();
    return out;
  }
  return std::unexpected(invalid_type(v, "struct MessageInput"));
}

void append_tags(std::string& out, std::span<const std::string_view> tags) {
  out += R"({"meta":{"tags":[)";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ',';
    out += nlohmann::json(tags[i]).dump();
  }
  out += R"(]},"data":)";
}

Error put_in_object(Error e) { return std::move(e).with_hint("Put message contents in an object."); }

// The stored envelope of `tags` and `data` (compact JSON text of an object).
Result<std::vector<std::uint8_t>> encode_payload(std::span<const std::string_view> tags, element data,
                                                 std::string_view data_text) {
  if (data.type() != element_type::OBJECT) return fail(put_in_object(usage_error("data must be object")));
  thread_local std::string text;
  thread_local Lite3Doc doc;
  text.clear();
  append_tags(text, tags);
  text += data_text;
  text += '}';
  if (auto st = encode_json_as_lite3(text, doc); !st) return fail(put_in_object(std::move(st.error())));
  auto bytes = doc.bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Result<std::vector<std::uint8_t>> build_from_text(std::string_view text, bool data_mode,
                                                  std::span<const std::string> tags) {
  thread_local simdjson::dom::parser parser(simdjson::SIMDJSON_MAXSIZE_BYTES);
  thread_local std::string padded;
  padded.assign(text);
  padded.reserve(padded.size() + simdjson::SIMDJSON_PADDING);
  if (parser.max_depth() != kJsonMaxDepth) {
    if (auto err = parser.allocate(kInputBufferSize, kJsonMaxDepth)) {
      return fail(Error(ErrorKind::Internal).with_message("JSON reader setup failed").with_json_source(simdjson::error_message(err)));
    }
  }
  element root;
  if (auto err = parser.parse(padded.data(), padded.size(), false).get(root)) {
    return fail(usage_error("invalid JSON message").with_json_source(simdjson::error_message(err)));
  }
  if (data_mode) {
    std::vector<std::string_view> views(tags.begin(), tags.end());
    return encode_payload(views, root, text);
  }
  auto record = read_message_input(root);
  if (!record) {
    return fail(usage_error("expected a complete message with an object data field")
                    .with_hint("Use --data to create messages from application JSON.")
                    .with_json_source(record.error().text));
  }
  std::string data_text = record->data.type() == element_type::OBJECT ? simdjson::minify(record->data) : "";
  return encode_payload(record->tags, record->data, data_text);
}

}  // namespace

Result<std::vector<std::uint8_t>> build_message_payload(InputMessage&& message, bool data_mode,
                                                        std::span<const std::string> tags) {
  if (auto* lite3 = std::get_if<Lite3Input>(&message)) {
    if (data_mode || !tags.empty()) {
      return fail(usage_error("Lite3 already contains a complete message").with_hint("Remove --data and --tag for Lite3 input."));
    }
    return std::move(lite3->payload);
  }
  if (auto* value = std::get_if<JsonValueInput>(&message)) {
    return build_from_text(value->value.dump(), data_mode, tags);
  }
  return build_from_text(std::get<JsonTextInput>(message).text, data_mode, tags);
}

}  // namespace tarnwick::cli
