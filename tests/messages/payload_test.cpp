/*
 * Exercises the message payload layer: tags and a JSON data object are encoded into one lite3
 * document, which is then validated, parsed back, or turned into a message record or JSON text.
 * Well-formed input goes through the value encoder and the text encoder, whose bytes must match.
 * Malformed documents are built beneath those encoders, from raw JSON or direct lite3 calls, so
 * that the validator and parser meet shapes the encoders refuse. The last test checks that the
 * record, the appended text and the decoded bytes describe the same message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "api/message.hpp"
#include "core/lite3_codec/format.hpp"

namespace tarnwick {
using core::ErrorKind;
using core::IoCause;
using core::Lite3Doc;
using core::Lite3View;
using core::encode_json_as_lite3;
using core::lite3_init_object;
using core::lite3_put_array_member;
using core::lite3_put_f64_member;
using core::lite3_put_object_member;

using api::PayloadEncoder;
using api::append_payload_message_json;
using api::decode_message_parts;
using api::encode_message_payload;
using api::encode_message_payload_text;
using api::parse_payload_json;
using api::payload_to_message_wire;
using api::serialize_message_wire;
using api::validate_message_payload;
using api::validate_message_payload_bytes;

namespace {

using nlohmann::json;

// Encodes arbitrary JSON without the payload encoder's checks, so a test can build a document
// whose meta, tags or data has the wrong shape.
Lite3Doc doc_of(std::string_view text) {
  auto doc = encode_json_as_lite3(text);
  EXPECT_TRUE(doc) << text;
  return std::move(*doc);
}

TEST(Payload, EncodesTagsInOrderAndDataSorted) {
  const std::vector<std::string> tags = {"a", "b"};
  auto doc = encode_message_payload(tags, json::parse(R"({"y":1,"x":2})"));
  ASSERT_TRUE(doc) << doc.error().display();
  ASSERT_TRUE(validate_message_payload(*doc));
  auto parsed = parse_payload_json(*doc);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->tags, tags);
  EXPECT_EQ(parsed->data.dump(), R"({"x":2,"y":1})");

  // No tags and an empty object still make a valid payload; the parser returns an empty tag list
  // rather than an error.
  auto empty = encode_message_payload({}, json::object());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(validate_message_payload(*empty));
  EXPECT_TRUE(parse_payload_json(*empty)->tags.empty());
}

TEST(Payload, DataMustBeAnObject) {
  // Covers a scalar, an array, null and a string. Both encoders must refuse them with the same
  // message, although one gets a parsed value and the other raw text.
  for (const char* data : {"5", "[1]", "null", "\"s\""}) {
    auto r = encode_message_payload({}, json::parse(data));
    ASSERT_FALSE(r) << data;
    EXPECT_EQ(r.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(r.error().message(), "data must be object");
    PayloadEncoder encoder;
    EXPECT_EQ(encode_message_payload_text({}, data, encoder).error().message(), "data must be object");
  }
}

TEST(Payload, TextEncoderMatchesTheValueEncoder) {
  // The quote inside the tag needs escaping in JSON, and the data text below starts with a space
  // and lists b before a, so the match also covers whitespace and key sorting.
  const std::vector<std::string> tags = {"t\"1"};
  PayloadEncoder encoder;
  ASSERT_TRUE(encode_message_payload_text(tags, R"( {"b":[1,2],"a":"x"})", encoder));
  auto parsed = parse_payload_json(encoder.doc());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->tags, tags);
  EXPECT_EQ(parsed->data, json::parse(R"({"a":"x","b":[1,2]})"));
  // The same bytes as the value encoder's: the text's order is not kept.
  auto value = encode_message_payload(tags, json::parse(R"({"a":"x","b":[1,2]})"));
  ASSERT_TRUE(value);
  EXPECT_TRUE(std::ranges::equal(encoder.payload(), value->bytes()));
}

// An encoder kept for a stream of messages reuses its buffer: the room it
// makes for one message is not added to again for each that follows.
TEST(Payload, AKeptEncoderKeepsTheRoomOfItsLargestMessage) {
  const std::vector<std::string> tags = {"t"};
  PayloadEncoder encoder;
  const std::string small = R"({"n":7,"kind":"tick","v":0.394823,"ok":true})";
  ASSERT_TRUE(encode_message_payload_text(tags, small, encoder));
  const std::size_t first = encoder.doc().capacity();
  // Copied out because later messages reuse the encoder's buffer.
  const std::vector<std::uint8_t> bytes(encoder.payload().begin(), encoder.payload().end());
  std::string large = R"({"s":")" + std::string(5000, 'x') + R"("})";
  ASSERT_TRUE(encode_message_payload_text(tags, large, encoder));
  const std::size_t largest = encoder.doc().capacity();
  EXPECT_GT(largest, first);
  for (int i = 0; i < 1000; ++i) {
    // Even rounds encode the large message and odd rounds the small one, so capacity must neither
    // grow nor shrink when the size swings either way.
    ASSERT_TRUE(encode_message_payload_text(tags, i % 2 ? small : large, encoder));
    ASSERT_EQ(encoder.doc().capacity(), largest) << "after " << i << " more messages";
  }
  // The small message must give its original bytes even though larger ones have since filled the
  // buffer: nothing left over may leak into the payload.
  ASSERT_TRUE(encode_message_payload_text(tags, small, encoder));
  EXPECT_TRUE(std::ranges::equal(encoder.payload(), bytes));
}

TEST(Payload, NestingLimitOfTheDocument) {
  // Payload root is level 0 and data level 1: data may hold 30 more levels.
  auto deep = [](int extra) {
    // Wraps an empty object extra times: deep(0) is {} and deep(2) is {"k":{"k":{}}}, so the
    // result is extra + 1 objects deep.
    json d = json::object();
    for (int i = 0; i < extra; ++i) d = json{{"k", d}};
    return d;
  };
  EXPECT_TRUE(encode_message_payload({}, deep(30)));
  // The error names the limit and how deep the data goes, however deep.
  for (int extra : {31, 40}) {
    auto r = encode_message_payload({}, deep(extra));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Usage);
    // The count includes the data object itself: extra 31 reports 32 levels and extra 40 reports
    // 41.
    EXPECT_EQ(r.error().message(), "failed to encode json as lite3: data nests " + std::to_string(extra + 1) +
                                       " levels deep, past the limit of 31");
    EXPECT_FALSE(r.error().source());
  }
}

// A malformed document with the message expected from each reader. The two differ because the
// parser tells a missing member from one of the wrong type, while the validator reports both as
// the wrong type.
struct PayloadFault {
  const char* json;
  const char* validate;
  const char* parse;
};

TEST(Payload, FaultsReportTheFirstBrokenRule) {
  const PayloadFault cases[] = {
      {R"({"data":{}})", "meta is not object", "missing meta"},
      {R"({"meta":{"tags":[]}})", "data is not object", "missing data"},
      {R"({"meta":5,"data":{}})", "meta is not object", "meta is not object"},
      {R"({"meta":{},"data":{}})", "meta.tags must be array", "missing meta.tags"},
      {R"({"meta":{"tags":["a",1]},"data":{}})", "meta.tags must be string array", "meta.tags must be string array"},
      {R"({"meta":{"tags":"a"},"data":{}})", "meta.tags must be array", "meta.tags must be array"},
      {R"([1,2])", "root is not object", "missing meta"},
  };
  for (const auto& c : cases) {
    Lite3Doc doc = doc_of(c.json);
    auto v = validate_message_payload(doc);
    ASSERT_FALSE(v) << c.json;
    // Bad stored documents are Corrupt, whereas bad data handed to the encoder is Usage.
    EXPECT_EQ(v.error().kind(), ErrorKind::Corrupt) << c.json;
    EXPECT_EQ(v.error().message(), c.validate) << c.json;
    auto p = parse_payload_json(doc);
    ASSERT_FALSE(p) << c.json;
    EXPECT_EQ(p.error().kind(), ErrorKind::Corrupt) << c.json;
    EXPECT_EQ(p.error().message(), c.parse) << c.json;
    // A failed append must leave the caller's string as it was, with no partial JSON added.
    std::string out = "kept";
    EXPECT_FALSE(append_payload_message_json(out, 1, 0, doc));
    EXPECT_EQ(out, "kept");
  }
  EXPECT_EQ(validate_message_payload(Lite3View()).error().message(), "root is not object");
  const std::uint8_t short_bytes[8] = {};
  EXPECT_EQ(validate_message_payload_bytes(short_bytes).error().message(), "root is not object");
}

TEST(Payload, ParserIsLenientWhereTheValidatorIsNot) {
  // Any data value, and an empty object in place of the tags.
  Lite3Doc doc = doc_of(R"({"meta":{"tags":{}},"data":[1]})");
  // A successful parse therefore doesn't imply a valid payload; code that needs the strict shape
  // must call the validator.
  EXPECT_FALSE(validate_message_payload(doc));
  auto parsed = parse_payload_json(doc);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_TRUE(parsed->tags.empty());
  EXPECT_EQ(parsed->data, json::parse("[1]"));
}

// {"meta":{"tags":[]},"data":{"x":NaN}}, which JSON text cannot express.
void nan_payload(std::vector<std::uint8_t>& buf) {
  // Each put advances used and writes the new container's offset to its last argument. Offset 0 is
  // the root, so meta must exist before tags can go inside it, and data before x.
  buf.assign(4096, 0);
  std::size_t used = 0, meta = 0, tags = 0, data = 0;
  EXPECT_EQ(lite3_init_object(buf.data(), &used, buf.size()), 0);
  EXPECT_EQ(lite3_put_object_member(buf.data(), &used, 0, buf.size(), "meta", &meta), 0);
  EXPECT_EQ(lite3_put_array_member(buf.data(), &used, meta, buf.size(), "tags", &tags), 0);
  EXPECT_EQ(lite3_put_object_member(buf.data(), &used, 0, buf.size(), "data", &data), 0);
  EXPECT_EQ(lite3_put_f64_member(buf.data(), &used, data, buf.size(), "x", std::nan("")), 0);
  // Trims the scratch buffer to the bytes written, so its size is the document's size.
  buf.resize(used);

}

TEST(Payload, NonFiniteDataFailsValidation) {
  std::vector<std::uint8_t> buf;
  nan_payload(buf);
  // The structure is correct here, so the failure comes from the NaN value alone.
  auto v = validate_message_payload_bytes(buf);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "failed to decode lite3");
  EXPECT_FALSE(decode_message_parts(1, 0, buf));
}

TEST(Payload, MessageRecordAndTextAgree) {
  const std::vector<std::string> tags = {"b", "a"};
  // Negative zero, nested unsorted keys, a non-ASCII letter and an escaped newline are places
  // where two JSON writers could easily differ.
  auto doc = encode_message_payload(tags, json::parse(R"({"z":{"q":-0.0,"p":1.5},"n":-3,"s":"é\n"})"));
  ASSERT_TRUE(doc);
  auto wire = payload_to_message_wire(9, 1'700'000'000'123'456'789ull, *doc);
  ASSERT_TRUE(wire) << wire.error().display();
  // The timestamp counts nanoseconds since the Unix epoch: 1,700,000,000 whole seconds give
  // 22:13:20, and the remaining 123,456,789 become the fraction.
  EXPECT_EQ(wire->time, "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(wire->meta.tags, tags);

  // Starts non-empty to show that the text is appended after existing content, not written over
  // it.
  std::string text = "x";
  ASSERT_TRUE(append_payload_message_json(text, 9, 1'700'000'000'123'456'789ull, *doc));
  EXPECT_EQ(text, "x" + serialize_message_wire(*wire).dump());

  // Bytes from the network need not be aligned.
  std::vector<std::uint8_t> shifted(doc->size() + 1);
  // Copying to offset 1 moves the document off its usual alignment; decoding must still yield an
  // identical record.
  std::memcpy(shifted.data() + 1, doc->data(), doc->size());
  auto remote = decode_message_parts(9, 1'700'000'000'123'456'789ull, std::span(shifted).subspan(1));
  ASSERT_TRUE(remote) << remote.error().display();
  EXPECT_EQ(*remote, *wire);
}

}  // namespace
}  // namespace tarnwick
