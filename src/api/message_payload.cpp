// The stored message payload {"meta":{"tags":[...]},"data":{...}}: building
// it, checking payloads from outside, and reading it back as a record or as
// message JSON text.
#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "api/message.hpp"
#include "api/message_text.hpp"
#include "core/lite3_codec/format.hpp"
#include "core/lite3_codec/json.hpp"
#include "core/utf8.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::AlignedLite3;
using core::Lite3Doc;
using core::Lite3Type;
using core::Lite3View;
using core::Result;
using core::Status;
using core::append_json_string;
using core::append_lite3_json_text;
using core::array_element_kind;
using core::array_element_string;
using core::array_len;
using core::fail;
using core::format_timestamp_nanos;
using core::is_valid_utf8;
using core::kLite3InvalidArgument;
using core::kLite3MaxJsonText;
using core::kLite3MinBuffer;
using core::kLite3NoBufferSpace;
using core::lite3_element_text;
using core::lite3_error_cause;
using core::lite3_init_object;
using core::lite3_member_kind;
using core::lite3_negative_zero_as_float;
using core::lite3_push_string_element;
using core::lite3_put_array_member;
using core::lite3_put_object_member;
using core::lite3_root_kind;
using core::lite3_to_json_text;
using core::member_offset;
using core::root_member_offset;

namespace {

Error corrupt_payload(std::string_view message) { return Error(ErrorKind::Corrupt).with_message(message); }

// Steps shared by the record reader and the text writer: find meta.tags,
// hand each tag to `visit`, and give the offset of `data`. One lookup per
// part, as the follower runs this for every message.
template <typename Visit>
Result<std::uint32_t> read_payload_parts(Lite3View view, Visit&& visit, std::uint32_t* tags_at = nullptr) {
  const std::uint8_t* buf = view.data;
  const std::size_t len = view.size;
  std::size_t meta = 0;
  if (core::lite3_find_member(buf, len, 0, "meta", &meta) != 0) return fail(corrupt_payload("missing meta"));
  if (buf[meta] != static_cast<std::uint8_t>(Lite3Type::Object)) return fail(corrupt_payload("meta is not object"));
  std::size_t tags = 0;
  if (core::lite3_find_member(buf, len, meta, "tags", &tags) != 0) return fail(corrupt_payload("missing meta.tags"));
  if (tags_at) *tags_at = static_cast<std::uint32_t>(tags);
  std::uint32_t count = 0;
  if (core::lite3_container_len(buf, len, tags, &count) != 0 || count > len) {
    return fail(corrupt_payload("meta.tags must be array"));
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const char* text = nullptr;
    std::size_t n = 0;
    if (lite3_element_text(buf, len, tags, i, &text, &n) != 0 || !is_valid_utf8(std::string_view(text, n))) {
      return fail(corrupt_payload("meta.tags must be string array"));
    }
    visit(std::string_view(text, n));
  }
  std::size_t data = 0;
  if (core::lite3_find_member(buf, len, 0, "data", &data) != 0) return fail(corrupt_payload("missing data"));
  return static_cast<std::uint32_t>(data);
}

}  // namespace

struct PayloadEncoder::Reader {
  simdjson::dom::parser parser;
  std::string padded;
};

PayloadEncoder::PayloadEncoder() : reader_(std::make_unique<Reader>()) {}
PayloadEncoder::~PayloadEncoder() = default;
PayloadEncoder::PayloadEncoder(PayloadEncoder&&) noexcept = default;
PayloadEncoder& PayloadEncoder::operator=(PayloadEncoder&&) noexcept = default;

namespace {

Error encode_failure(int code) {
  return Error(ErrorKind::Usage).with_message("failed to encode json as lite3").with_io_source(lite3_error_cause(code));
}

// Levels of objects and arrays a message's data may hold, the data object
// itself counted: the payload root takes the first of the codec's levels.
constexpr int kDataMaxNesting = core::kLite3MaxNesting - 1;

// Levels of objects and arrays in `e`, itself counted (a scalar has none).
// The reader's own depth limit bounds the recursion.
int nesting_depth(const simdjson::dom::element& e) {
  int below = 0;
  simdjson::dom::object object;
  simdjson::dom::array array;
  if (!e.get_object().get(object)) {
    for (auto field : object) below = std::max(below, nesting_depth(field.value));
  } else if (!e.get_array().get(array)) {
    for (auto item : array) below = std::max(below, nesting_depth(item));
  } else {
    return 0;
  }
  return below + 1;
}

Error nesting_failure(int depth) {
  const std::string limit = std::to_string(kDataMaxNesting);
  return Error(ErrorKind::Usage)
      .with_message("failed to encode json as lite3: data nests " + std::to_string(depth) +
                    " levels deep, past the limit of " + limit)
      .with_hint("Flatten the data to at most " + limit +
                 " levels of objects and arrays, counting the data object itself (a deeper part can be stored as a "
                 "JSON string).");
}

// The containers of every payload: the root, meta, its tags and the data.
constexpr std::size_t kEnvelopeNodes = 4;

// Length of the compact text {"meta":{"tags":[...]},"data":...} as the
// limits of the codec count it, with the data as long as its input text.
template <typename Tag>
std::size_t envelope_text_size(std::span<const Tag> tags, std::size_t data_size) {
  std::size_t n = sizeof(R"({"meta":{"tags":[]},"data":})") - 1 + data_size;
  for (const auto& t : tags) n += std::string_view(t).size() + 3;
  return n;
}

}  // namespace

template <typename Tag>
Status PayloadEncoder::encode_parsed(std::span<const Tag> tags, const simdjson::dom::element& data,
                                     std::size_t text_size, bool echo) {
  doc_.discard(doc_.size());
  json_.clear();
  if (data.type() != simdjson::dom::element_type::OBJECT) return fail(ErrorKind::Usage, "data must be object");
  const std::size_t text_len = envelope_text_size(tags, text_size);
  if (text_len > kLite3MaxJsonText) return fail(ErrorKind::Usage, "lite3 buffer exceeded max size");
  const std::size_t need = std::max(kLite3MinBuffer, 2 * text_len);
  std::size_t cap = std::max(need, doc_.capacity());
  // The first try also has room for the envelope's four containers (the
  // root, meta, tags and data nodes), so a small message is written at once
  // instead of failing at the minimum and being written again. What fits
  // in it fits in a later try, which follows whenever the first fails
  // within the limit: what is stored or refused is the same. The room an
  // earlier message left counts toward it: added to that room, the buffer
  // would grow with every message.
  std::size_t room_wanted = cap <= kLite3MaxJsonText ? std::max(cap, need + kEnvelopeNodes * core::kLite3NodeSize) : cap;
  for (;;) {
    std::uint8_t* buf = doc_.reset(room_wanted);
    if (!buf) return fail(ErrorKind::Usage, "lite3 buffer exceeded max size");
    const std::size_t room = doc_.capacity();
    std::size_t used = 0;
    // The order of {"meta":{"tags":[...]},"data":{...}}, written as text.
    std::size_t meta = 0, list = 0, body = 0;
    int code = lite3_init_object(buf, &used, room);
    if (code == 0) code = lite3_put_object_member(buf, &used, 0, room, "meta", &meta);
    if (code == 0) code = lite3_put_array_member(buf, &used, meta, room, "tags", &list);
    for (std::size_t i = 0; code == 0 && i < tags.size(); ++i) {
      code = lite3_push_string_element(buf, &used, list, room, std::string_view(tags[i]));
    }
    if (code == 0) code = lite3_put_object_member(buf, &used, 0, room, "data", &body);
    if (code == 0) code = writer_.write_children(buf, &used, body, room, 2, data, echo ? &json_ : nullptr);
    if (code == 0) {
      doc_.set_size(used);
      return {};
    }
    doc_.discard(used);
    json_.clear();
    if (code == kLite3NoBufferSpace) {
      if (cap > kLite3MaxJsonText) return fail(ErrorKind::Usage, "lite3 buffer exceeded max size");
      cap *= 2;
      room_wanted = cap;
      continue;
    }
    if (!writer_.nul_name().empty()) {
      return fail(Error(ErrorKind::Usage)
                      .with_message("key contains null")
                      .with_hint("Remove the NUL character (\\u0000) from member names.")
                      .with_nul_source("nul byte found in member name at position: " +
                                       std::to_string(writer_.nul_at())));
    }
    // The codec refuses a level too deep as an invalid argument; only the
    // data can be that deep.
    if (code == kLite3InvalidArgument) {
      if (const int depth = nesting_depth(data); depth > kDataMaxNesting) return fail(nesting_failure(depth));
    }
    return fail(encode_failure(code));
  }
}

Status PayloadEncoder::encode(std::span<const std::string_view> tags, const simdjson::dom::element& data,
                              std::size_t text_size, bool echo) {
  return encode_parsed(tags, data, text_size, echo);
}

Status PayloadEncoder::encode(std::span<const std::string> tags, const simdjson::dom::element& data,
                              std::size_t text_size, bool echo) {
  return encode_parsed(tags, data, text_size, echo);
}

Status PayloadEncoder::encode_text(std::span<const std::string> tags, std::string_view data_json) {
  doc_.discard(doc_.size());
  json_.clear();
  const auto first = data_json.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || data_json[first] != '{') return fail(ErrorKind::Usage, "data must be object");
  if (const void* p = std::memchr(data_json.data(), 0, data_json.size())) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("json contains null")
                    .with_nul_source("nul byte found in provided data at position: " +
                                     std::to_string(static_cast<const char*>(p) - data_json.data())));
  }
  std::string_view text = data_json;
  if (lite3_negative_zero_as_float(text, text_)) text = text_;
  Reader& r = *reader_;
  r.padded.assign(text);
  r.padded.reserve(r.padded.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  if (r.parser.parse(r.padded.data(), r.padded.size(), false).get(root)) return fail(encode_failure(kLite3InvalidArgument));
  return encode_parsed(tags, root, data_json.size(), false);
}

Status encode_message_payload_text(std::span<const std::string> tags, std::string_view data_json,
                                   PayloadEncoder& encoder) {
  return encoder.encode_text(tags, data_json);
}

Result<Lite3Doc> encode_message_payload(std::span<const std::string> tags, const nlohmann::json& data) {
  if (!data.is_object()) return fail(ErrorKind::Usage, "data must be object");
  std::string data_text;
  try {
    data_text = data.dump();
  } catch (const nlohmann::json::exception& ex) {
    return fail(Error(ErrorKind::Usage).with_message("failed to serialize json").with_json_source(ex.what()));
  }
  PayloadEncoder encoder;
  if (auto s = encoder.encode_text(tags, data_text); !s) return fail(std::move(s.error()));
  return encoder.release();
}

Status validate_message_payload(Lite3View view, std::string& scratch) {
  const std::uint8_t* buf = view.data;
  const std::size_t len = view.size;
  if (buf == nullptr || lite3_root_kind(buf, len) != Lite3Type::Object) return fail(corrupt_payload("root is not object"));
  if (lite3_member_kind(buf, len, 0, "meta") != Lite3Type::Object) return fail(corrupt_payload("meta is not object"));
  if (lite3_member_kind(buf, len, 0, "data") != Lite3Type::Object) return fail(corrupt_payload("data is not object"));
  auto meta = root_member_offset(view, "meta");
  if (!meta) return fail(std::move(meta.error()).with_message("missing meta"));
  if (lite3_member_kind(buf, len, *meta, "tags") != Lite3Type::Array) return fail(corrupt_payload("meta.tags must be array"));
  auto tags = member_offset(view, *meta, "tags");
  if (!tags) return fail(std::move(tags.error()).with_message("missing meta.tags"));
  auto count = array_len(view, *tags);
  if (!count) return fail(std::move(count.error()));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto tag = array_element_string(view, *tags, i);
    if (!tag) return fail(std::move(tag.error()).with_message("meta.tags must be string array"));
  }
  auto data = root_member_offset(view, "data");
  if (!data) return fail(std::move(data.error()));
  // Writing the data as JSON checks the whole subtree; the text is dropped.
  scratch.clear();
  if (auto s = append_lite3_json_text(view, *data, scratch); !s) return fail(std::move(s.error()));
  return {};
}

Status validate_message_payload(Lite3View view) {
  std::string scratch;
  return validate_message_payload(view, scratch);
}

Status validate_message_payload_bytes(std::span<const std::uint8_t> bytes) {
  AlignedLite3 aligned;
  return validate_message_payload(aligned.view(bytes));
}

namespace {

// The payload readers report what they find as Corrupt, which is right for
// stored bytes; in bytes given as input the same finding is the input's.
Error input_fault(Error error) {
  if (error.kind() != ErrorKind::Corrupt) return error;
  return std::move(error).with_kind(ErrorKind::Usage);
}

}  // namespace

Status validate_input_payload_bytes(std::span<const std::uint8_t> bytes) {
  if (auto valid = validate_message_payload_bytes(bytes); !valid) return fail(input_fault(std::move(valid.error())));
  return {};
}

Result<ParsedPayload> parse_payload_json(Lite3View view) {
  ParsedPayload parsed;
  auto data = read_payload_parts(view, [&](std::string_view tag) { parsed.tags.emplace_back(tag); });
  if (!data) return fail(std::move(data.error()));
  auto text = lite3_to_json_text(view, *data);
  if (!text) return fail(std::move(text.error()));
  auto value = parse_json_document(*text);
  if (!value) {
    return fail(Error(ErrorKind::Corrupt).with_message("invalid payload json").with_json_source(value.error().message));
  }
  parsed.data = std::move(*value);
  return parsed;
}

namespace {

// A stored message that cannot be read names itself; seq 0 is a payload
// not yet stored.
Error of_message(Error error, std::uint64_t seq) {
  if (seq == 0 || error.seq()) return error;
  return std::move(error).with_seq(seq);
}

}  // namespace

Result<MessageWire> payload_to_message_wire(std::uint64_t seq, std::uint64_t time_nanos, Lite3View payload) {
  auto parsed = parse_payload_json(payload);
  if (!parsed) return fail(of_message(std::move(parsed.error()), seq));
  auto time = format_timestamp_nanos(time_nanos);
  if (!time) return fail(std::move(time.error()));
  return MessageWire{seq, std::move(*time), MessageMetaWire{std::move(parsed->tags)}, std::move(parsed->data)};
}

Result<MessageWire> decode_message_parts(std::uint64_t seq, std::uint64_t time_nanos,
                                         std::span<const std::uint8_t> payload) {
  AlignedLite3 aligned;
  const Lite3View view = aligned.view(payload);
  if (auto s = validate_message_payload(view); !s) return fail(std::move(s.error()));
  return payload_to_message_wire(seq, time_nanos, view);
}

Result<MessageWire> decode_input_message(std::uint64_t seq, std::uint64_t time_nanos,
                                         std::span<const std::uint8_t> payload) {
  auto wire = decode_message_parts(seq, time_nanos, payload);
  if (!wire) return fail(input_fault(std::move(wire.error())));
  return wire;
}

namespace {

// {"data":…,"meta":{"tags":[…]},"seq":…,"time":"…"} with the data at
// `data` and the tags from `each_tag(write)`; `out` is unchanged on failure.
template <typename EachTag>
Status append_message_text(std::string& out, std::uint64_t seq, std::uint64_t time_nanos, Lite3View payload,
                           std::uint32_t data, core::Rfc3339DateCache* dates, EachTag&& each_tag) {
  const std::size_t start = out.size();
  out.append("{\"data\":");
  if (auto s = append_lite3_json_text(payload, data, out); !s) {
    out.resize(start);
    return fail(std::move(s.error()));
  }
  out.append(",\"meta\":{\"tags\":[");
  bool first = true;
  each_tag([&](std::string_view tag) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, tag);
  });
  detail::append_message_text_end(out, seq, time_nanos, dates);
  return {};
}

}  // namespace

Status append_payload_message_json(std::string& out, std::uint64_t seq, std::uint64_t time_nanos,
                                   Lite3View payload, core::Rfc3339DateCache* dates) {
  // Tags are checked before the data is written, so a payload with several
  // faults reports the same one as the record reader; they are written
  // after it, from the first pass when there are few.
  constexpr std::size_t kKeptTags = 8;
  std::string_view kept[kKeptTags];
  std::size_t count = 0;
  auto data = read_payload_parts(payload, [&](std::string_view tag) {
    if (count < kKeptTags) kept[count] = tag;
    ++count;
  });
  if (!data) return fail(of_message(std::move(data.error()), seq));
  auto written = append_message_text(out, seq, time_nanos, payload, *data, dates, [&](auto write) {
    if (count <= kKeptTags) {
      for (std::size_t i = 0; i < count; ++i) write(kept[i]);
    } else {
      (void)read_payload_parts(payload, write);
    }
  });
  if (!written) return fail(of_message(std::move(written.error()), seq));
  return written;
}

Status append_payload_message_json(std::string& out, std::uint64_t seq, std::uint64_t time_nanos,
                                   Lite3View payload, const PayloadParts& parts, core::Rfc3339DateCache* dates) {
  auto written = append_message_text(out, seq, time_nanos, payload, parts.data, dates, [&](auto write) {
    std::uint32_t count = 0;
    (void)core::lite3_container_len(payload.data, payload.size, parts.tags, &count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const char* text = nullptr;
      std::size_t n = 0;
      if (lite3_element_text(payload.data, payload.size, parts.tags, i, &text, &n) == 0) write({text, n});
    }
  });
  if (!written) return fail(of_message(std::move(written.error()), seq));
  return written;
}

Result<PayloadParts> check_payload_message_json(Lite3View payload) {
  PayloadParts parts;
  auto data = read_payload_parts(payload, [](std::string_view) {}, &parts.tags);
  if (!data) return fail(std::move(data.error()));
  parts.data = *data;
  if (auto s = core::check_lite3_json_text(payload, parts.data); !s) return fail(std::move(s.error()));
  return parts;
}

Result<bool> payload_has_tags(Lite3View payload, std::span<const std::string> tags) {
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

}  // namespace tarnwick::api
