// Messages as the rest of the system sees them: the JSON records of the HTTP
// interface, the message time text, and the stored payload envelope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/json_record.hpp"
#include "api/pool_info_wire.hpp"
#include "core/error.hpp"
#include "core/json_string.hpp"
#include "core/lite3/lite3.hpp"
#include "core/rfc3339.hpp"

namespace simdjson::dom {
class element;
}

namespace tarnwick::api {

// ---------------------------------------------------------------------------
// Wire records. Writers give nlohmann::json values (members sorted by key);
// readers take whole JSON bodies (strict: one document, duplicates refused,
// nesting at most 127 levels) or, for tail lines, an already parsed value.

struct MessageMetaWire {
  std::vector<std::string> tags;
  bool operator==(const MessageMetaWire&) const = default;
};

struct MessageWire {
  std::uint64_t seq = 0;
  std::string time;
  MessageMetaWire meta;
  nlohmann::json data;
  bool operator==(const MessageWire&) const = default;
};

struct MessageEnvelope {
  MessageWire message;
  bool operator==(const MessageEnvelope&) const = default;
};

struct PoolEnvelope {
  PoolInfoWire pool;
  bool operator==(const PoolEnvelope&) const = default;
};

struct PoolsEnvelope {
  std::vector<PoolInfoWire> pools;
  bool operator==(const PoolsEnvelope&) const = default;
};

struct RemoteError {
  std::string kind;
  std::optional<std::string> message;
  std::optional<std::string> hint;
  std::optional<std::string> path;
  std::optional<std::uint64_t> seq;
  std::optional<std::uint64_t> offset;
  bool operator==(const RemoteError&) const = default;
};

struct ErrorEnvelope {
  RemoteError error;
  bool operator==(const ErrorEnvelope&) const = default;
};

struct AccessCheckResponse {
  bool accepted = false;
  bool operator==(const AccessCheckResponse&) const = default;
};

// Failure reply of the UDP transport; unlike the HTTP records its reader
// refuses members it does not list.
struct Failure {
  std::string kind;
  std::string message;
  bool operator==(const Failure&) const = default;
};

nlohmann::json serialize_message_wire(const MessageWire& wire);
nlohmann::json serialize_message_meta_wire(const MessageMetaWire& meta);
nlohmann::json serialize_pool_info_wire(const PoolInfoWire& wire);
nlohmann::json serialize_bounds_wire(const BoundsWire& bounds);
nlohmann::json serialize_pool_metrics_wire(const PoolMetricsWire& metrics);
nlohmann::json serialize_pool_utilization_wire(const PoolUtilizationWire& utilization);
nlohmann::json serialize_pool_age_wire(const PoolAgeWire& age);

// Whole reply bodies.
WireResult<AccessCheckResponse> access_check_response_from_json(std::string_view text);
WireResult<PoolEnvelope> pool_envelope_from_json(std::string_view text);
WireResult<PoolsEnvelope> pools_envelope_from_json(std::string_view text);
WireResult<MessageEnvelope> message_envelope_from_json(std::string_view text);
WireResult<ErrorEnvelope> error_envelope_from_json(std::string_view text);
WireResult<MessageWire> message_wire_from_json(std::string_view text);
WireResult<RemoteError> remote_error_from_json(std::string_view text);
WireResult<PoolInfoWire> pool_info_wire_from_json(std::string_view text);
WireResult<BoundsWire> bounds_wire_from_json(std::string_view text);
WireResult<PoolMetricsWire> pool_metrics_wire_from_json(std::string_view text);
WireResult<PoolUtilizationWire> pool_utilization_wire_from_json(std::string_view text);
WireResult<PoolAgeWire> pool_age_wire_from_json(std::string_view text);
WireResult<Failure> failure_from_json(std::string_view text);

// One tail line already read as a value (repeated keys kept their last value).
WireResult<MessageWire> message_wire_from_value(const nlohmann::json& value);
WireResult<MessageMetaWire> message_meta_wire_from_value(const nlohmann::json& value);
WireResult<ErrorEnvelope> error_envelope_from_value(const nlohmann::json& value);
WireResult<RemoteError> remote_error_from_value(const nlohmann::json& value);

// Reads one whole JSON document into a value under the body rules (one
// document, whitespace around it, nesting at most 127 levels; repeated keys
// keep their last value; -0 reads as a float).
WireResult<nlohmann::json> parse_json_document(std::string_view text);

// ---------------------------------------------------------------------------
// Message JSON text without a JSON value: the output of follow and tails.

// Appends {"data":…,"meta":{"tags":[…]},"seq":…,"time":"…"}: the compact
// text of a MessageWire. `data_json` is compact JSON with sorted members.
// `dates`, here and below, is the caller's cache of the time's date text.
void append_message_json(std::string& out, std::uint64_t seq, std::uint64_t time_nanos,
                         std::span<const std::string_view> tags, std::string_view data_json,
                         core::Rfc3339DateCache* dates = nullptr);
// Its text up to the seq, {"data":…,"meta":{"tags":[…], for a caller that
// knows the seq and time only later; detail::append_message_text_end
// writes the rest.
void append_message_json_head(std::string& out, std::span<const std::string_view> tags, std::string_view data_json);

// ---------------------------------------------------------------------------
// The stored payload: a Lite3 document {"meta":{"tags":[...]},"data":{...}}.

struct ParsedPayload {
  std::vector<std::string> tags;
  nlohmann::json data;
};

// Builds stored payloads. Data is stored in one form whatever the input
// wrote: object members in ascending byte order of their names, each name
// once with its last value, the number -0 as the float -0.0. Keeps its
// reader, member and document buffers between messages, so encoding
// allocates nothing once warm; one per thread that encodes.
class PayloadEncoder {
 public:
  PayloadEncoder();
  ~PayloadEncoder();
  PayloadEncoder(PayloadEncoder&&) noexcept;
  PayloadEncoder& operator=(PayloadEncoder&&) noexcept;

  // The payload of `tags` and `data`, a parsed JSON value read from
  // `text_size` bytes of input. With `echo`, data_json() then holds the
  // compact JSON text that the stored data reads back as. Usage "data must
  // be object" for another value, "key contains null" for a member name
  // holding NUL; else the codec's errors. The payload is empty on failure.
  core::Status encode(std::span<const std::string_view> tags, const simdjson::dom::element& data, std::size_t text_size,
                bool echo = false);
  core::Status encode(std::span<const std::string> tags, const simdjson::dom::element& data, std::size_t text_size,
                bool echo = false);
  // The same from the JSON text of the data object, parsed here.
  core::Status encode_text(std::span<const std::string> tags, std::string_view data_json);

  std::span<const std::uint8_t> payload() const { return doc_.bytes(); }
  const core::Lite3Doc& doc() const { return doc_; }
  // Hands the payload over; the next encoding starts with a new buffer.
  core::Lite3Doc release() { return std::exchange(doc_, core::Lite3Doc()); }
  std::string_view data_json() const { return json_; }

 private:
  template <typename Tag>
  core::Status encode_parsed(std::span<const Tag> tags, const simdjson::dom::element& data, std::size_t text_size,
                       bool echo);

  core::Lite3Doc doc_;
  core::Lite3SortedWriter writer_;
  std::string json_;
  std::string text_;  // data text with -0 respelled
  struct Reader;
  std::unique_ptr<Reader> reader_;
};

// Usage "data must be object" unless `data` is an object; else the codec's errors.
core::Result<core::Lite3Doc> encode_message_payload(std::span<const std::string> tags, const nlohmann::json& data);
// The same from data text (an object, as read from input) with the
// caller's encoder; the payload is the encoder's.
core::Status encode_message_payload_text(std::span<const std::string> tags, std::string_view data_json,
                                   PayloadEncoder& encoder);
// Corrupt unless the bytes are a stored message: root, meta and data objects,
// meta.tags an array of UTF-8 strings, data convertible to JSON.
core::Status validate_message_payload(core::Lite3View view);
// The same with the caller's buffer for the data text it writes and drops.
core::Status validate_message_payload(core::Lite3View view, std::string& scratch);
// The same over any bytes (copied first when not 4-aligned).
core::Status validate_message_payload_bytes(std::span<const std::uint8_t> bytes);
// The same for a payload given as input (a Lite3 stream, an append's body,
// a datagram to send): one that is not a stored message is the input's
// fault, so the finding comes as Usage, not as a damaged pool's Corrupt.
core::Status validate_input_payload_bytes(std::span<const std::uint8_t> bytes);
// True when every required tag is a string element of the payload's
// meta.tags (compared as exact bytes), read in place without decoding data.
core::Result<bool> payload_has_tags(core::Lite3View payload, std::span<const std::string> tags);
// Tags and data of a payload, read in place (Corrupt on a bad payload; any
// data value is accepted here).
core::Result<ParsedPayload> parse_payload_json(core::Lite3View view);
// A stored message as its record: the payload read, the time formatted.
core::Result<MessageWire> payload_to_message_wire(std::uint64_t seq, std::uint64_t time_nanos, core::Lite3View payload);
// A message that came from the network: copied, validated, then read.
core::Result<MessageWire> decode_message_parts(std::uint64_t seq, std::uint64_t time_nanos,
                                         std::span<const std::uint8_t> payload);
// The same for a payload given as input to be stored: its faults as Usage.
core::Result<MessageWire> decode_input_message(std::uint64_t seq, std::uint64_t time_nanos,
                                               std::span<const std::uint8_t> payload);
// The follower's path: appends the compact text of the message record
// straight from the payload (sorted members, no JSON value). Same failures
// as parse_payload_json; `out` is unchanged on failure.
core::Status append_payload_message_json(std::string& out, std::uint64_t seq, std::uint64_t time_nanos,
                                   core::Lite3View payload, core::Rfc3339DateCache* dates = nullptr);
// Where the data object and the meta.tags array of a payload lie.
struct PayloadParts {
  std::uint32_t data = 0;
  std::uint32_t tags = 0;
};
// The checks of append_payload_message_json without the text: its error
// when it would fail, else the parts, for readers of the payload in place.
core::Result<PayloadParts> check_payload_message_json(core::Lite3View payload);
// The text of a payload that check_payload_message_json passed, from the
// parts it gave, without looking them up again.
core::Status append_payload_message_json(std::string& out, std::uint64_t seq, std::uint64_t time_nanos,
                                         core::Lite3View payload, const PayloadParts& parts,
                                         core::Rfc3339DateCache* dates = nullptr);

}  // namespace tarnwick::api
