/*
 * Pins down the JSON form of the API records, mostly by exact text for the writers and by parts of
 * error messages for the readers. Records can be read from text or from an already parsed value,
 * and as keyed objects or positional arrays; the text form also reports positions and repeated
 * keys. The last tests hold the direct text writer to the same output as the record writer, so the
 * two have to change together.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/message.hpp"

namespace tarnwick {
using api::BoundsWire;
using api::Failure;
using api::MessageWire;
using api::PoolAgeWire;
using api::PoolInfoWire;
using api::PoolMetricsWire;
using api::PoolUtilizationWire;
using api::RemoteError;
using api::access_check_response_from_json;
using api::bounds_wire_from_json;
using api::error_envelope_from_json;
using api::error_envelope_from_value;
using api::failure_from_json;
using api::message_envelope_from_json;
using api::message_meta_wire_from_value;
using api::message_wire_from_json;
using api::message_wire_from_value;
using api::parse_json_document;
using api::pool_age_wire_from_json;
using api::pool_envelope_from_json;
using api::pool_info_wire_from_json;
using api::pool_metrics_wire_from_json;
using api::pool_utilization_wire_from_json;
using api::pools_envelope_from_json;
using api::remote_error_from_json;
using api::remote_error_from_value;
using api::serialize_message_wire;
using api::serialize_pool_info_wire;
using api::serialize_pool_utilization_wire;

namespace {

using ::testing::HasSubstr;
using nlohmann::json;

TEST(WireWriters, MessageListsMembersInKeyOrderWithTagsAlwaysPresent) {
  // The keys of data are sorted at each depth too: a comes before b, and inside it c before d.
  MessageWire m{7, "1970-01-01T00:00:00Z", {}, json::parse(R"({"b":1,"a":{"d":2,"c":3}})")};
  EXPECT_EQ(serialize_message_wire(m).dump(),
            R"({"data":{"a":{"c":3,"d":2},"b":1},"meta":{"tags":[]},"seq":7,"time":"1970-01-01T00:00:00Z"})");
  // Tags are a list and keep the order they were given in; only object keys are sorted.
  m.meta.tags = {"z", "a"};
  EXPECT_EQ(serialize_message_wire(m)["meta"].dump(), R"({"tags":["z","a"]})");
}

TEST(WireWriters, PoolInfoLeavesOutAbsentMembersAndNullsAbsentAges) {
  // Name and metrics disappear when absent, but bounds stays as an empty object and the numbers
  // are written as 0.
  PoolInfoWire empty;
  empty.path = "/p/a.tarnwick";
  EXPECT_EQ(serialize_pool_info_wire(empty).dump(),
            R"({"bounds":{},"file_size":0,"index_capacity":0,"index_offset":0,"index_size_bytes":0,)"
            R"("path":"/p/a.tarnwick","ring_offset":0,"ring_size":0})");

  PoolInfoWire full = empty;
  full.name = "a";
  full.bounds = {1, 9};
  // The empty last member is the age. Once metrics exist, its four keys are written as null and
  // not left out.
  full.metrics = PoolMetricsWire{9, 9, {10, 20, 33.33}, {}};
  EXPECT_EQ(serialize_pool_info_wire(full).dump(),
            R"({"bounds":{"newest":9,"oldest":1},"file_size":0,"index_capacity":0,"index_offset":0,)"
            R"("index_size_bytes":0,"metrics":{"age":{"newest_age_ms":null,"newest_time":null,)"
            R"("oldest_age_ms":null,"oldest_time":null},"message_count":9,"seq_span":9,)"
            R"("utilization":{"free_bytes":20,"used_bytes":10,"used_percent":33.33}},"name":"a",)"
            R"("path":"/p/a.tarnwick","ring_offset":0,"ring_size":0})");
}

TEST(WireWriters, NonFiniteUsedPercentIsNull) {
  // JSON has no notation for NaN, so the key stays and its value becomes null.
  PoolUtilizationWire u{1, 2, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(serialize_pool_utilization_wire(u).dump(), R"({"free_bytes":2,"used_bytes":1,"used_percent":null})");
}

TEST(WireReaders, MessageInKeyedAndPositionalForms) {
  // Members may come in any order, and unknown ones are skipped both in the record and inside
  // meta.
  auto keyed = message_wire_from_json(
      R"( {"time":"t","extra":[1,{"x":1}],"seq":5,"meta":{"tags":["a"],"other":1},"data":{"b":1,"a":2}} )");
  ASSERT_TRUE(keyed) << keyed.error().message;
  EXPECT_EQ(keyed->seq, 5u);
  EXPECT_EQ(keyed->time, "t");
  EXPECT_EQ(keyed->meta.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(keyed->data.dump(), R"({"a":2,"b":1})");

  // The positional form is an array in the order seq, time, meta, data. The meta inside it may
  // still be a keyed object.
  auto positional = message_wire_from_json(R"([5,"t",{"tags":[]},{}])");
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(*positional, (MessageWire{5, "t", {}, json::object()}));

  // The data member takes any JSON value. Null counts as present here and does not lead to a
  // missing field.
  for (const char* data : {"null", "5", "\"s\"", "[1]"}) {
    auto m = message_wire_from_json(std::string(R"({"seq":1,"time":"t","meta":{"tags":[]},"data":)") + data + "}");
    ASSERT_TRUE(m) << data << ": " << m.error().message;
    EXPECT_EQ(m->data, json::parse(data));
  }
}

struct ReadFailure {
  const char* text;
  // A part of the message, not the whole, since many errors go on with a line and column.
  const char* expected;
};

TEST(WireReaders, MessageFailuresNameTheFaultAndThePlace) {
  const ReadFailure cases[] = {
      {R"({"seq":1,"time":"t","data":{}})", "missing field `meta` at line 1 column 30"},
      {R"({"seq":1,"time":"t","meta":{},"data":{}})", "missing field `tags`"},
      {R"({"seq":1,"seq":2,"time":"t","meta":{"tags":[]},"data":{}})", "duplicate field `seq` at line 1 column 14"},
      {R"({"seq":1,"time":"t","meta":{"tags":[1]},"data":{}})", "invalid type: integer `1`, expected a string"},
      {R"({"seq":-1,"time":"t","meta":{"tags":[]},"data":{}})", "invalid value: integer `-1`, expected u64"},
      {R"({"seq":1.5,"time":"t","meta":{"tags":[]},"data":{}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"seq":null,"time":"t","meta":{"tags":[]},"data":{}})", "invalid type: null, expected u64"},
      {R"([5,"t",{"tags":[]}])", "invalid length 3, expected struct MessageWire with 4 elements"},
      {R"([5,"t",{"tags":[]},{},1])", "trailing characters"},
      {R"("x")", "invalid type: string \"x\", expected struct MessageWire"},
      {R"({"seq":1,"time":"t","meta":5,"data":{}})", "expected struct MessageMetaWire"},
      {R"({"seq":1,"time":"t","meta":[],"data":{}})", "invalid length 0, expected struct MessageMetaWire with 1 element"},
      {R"({"seq":1,"time":"t","meta":{"tags":[]},"data":{}} {})", "trailing characters at line 1 column"},
      {R"({"seq":1,"time":"t","meta":{"tags":[]},"data":{}} x)", "trailing characters"},
      {"{\n\"seq\":1,\n\"seq\":2}", "duplicate field `seq` at line 3 column 5"},
      {"", "parse error"},
      {R"({"seq":1,)", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = message_wire_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().message, HasSubstr(c.expected)) << c.text;
  }
}

std::string nested(std::size_t levels) {
  // Gives arrays inside one another, so nested(3) is [[[]]].
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(WireReaders, NestingStopsAt127LevelsCountingTheOutermost) {
  // The record itself is level 1 and `data` level 2.
  auto data = [](std::size_t levels) {
    return R"({"seq":1,"time":"t","meta":{"tags":[]},"data":)" + nested(levels) + "}";
  };
  // The record adds one level to those of data: 1 + 126 = 127 passes and 1 + 127 = 128 fails. The
  // bare arrays below meet the same limit without that extra level.
  EXPECT_TRUE(message_wire_from_json(data(126)));
  auto deep = message_wire_from_json(data(127));
  ASSERT_FALSE(deep);
  EXPECT_THAT(deep.error().message, HasSubstr("recursion limit exceeded"));
  EXPECT_TRUE(parse_json_document(nested(127)));
  EXPECT_FALSE(parse_json_document(nested(128)));
}

TEST(WireReaders, ValueReaderKeepsLastRepeatedKeyAndRefusesLongArrays) {
  // The value form has no duplicates left to see.
  auto line = parse_json_document(R"({"seq":1,"seq":2,"time":"t","meta":{"tags":[]},"data":{}})");
  ASSERT_TRUE(line);
  // Parsing to a value has already kept the second seq, so 2 is read. The text reader refuses such
  // a line as a duplicate field.
  auto m = message_wire_from_value(*line);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->seq, 2u);

  // The text reader calls the same surplus element trailing characters; from a value the whole
  // length is known, so the error gives it.
  auto long_array = message_wire_from_value(json::parse(R"([5,"t",{"tags":[]},{},1])"));
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error().message, "invalid length 5, expected fewer elements in array");
  // An empty object is refused because tags has no default, even though an empty list of tags is
  // valid.
  EXPECT_FALSE(message_meta_wire_from_value(json::object()));
  EXPECT_TRUE(message_meta_wire_from_value(json::parse(R"({"tags":["a"]})")));
}

TEST(WireReaders, NegativeZeroReadsAsFloat) {
  // An integer cannot hold a negative zero, so -0 is kept as a float and dumps as -0.0. A plain 0
  // and the zero in 10 must stay integers, and the rule holds inside arrays and at the top level
  // too.
  auto doc = parse_json_document(R"({"a":-0,"b":0,"c":[-0],"d":-0.0,"e":10})");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->dump(), R"({"a":-0.0,"b":0,"c":[-0.0],"d":-0.0,"e":10})");
  auto top = parse_json_document("-0");
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->is_number_float());
}

TEST(WireReaders, PoolInfoDefaultsAndNulls) {
  // These four members are the required ones. The index figures default to 0, bounds to empty, and
  // name and metrics to absent.
  auto minimal = pool_info_wire_from_json(R"({"path":"p","file_size":10,"ring_offset":4,"ring_size":6})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(*minimal, (PoolInfoWire{std::nullopt, "p", 10, 0, 0, 0, 4, 6, {}, std::nullopt}));

  // For name and metrics, null means the same as leaving the key out.
  auto nulls = pool_info_wire_from_json(
      R"({"name":null,"metrics":null,"path":"p","file_size":1,"ring_offset":0,"ring_size":0})");
  ASSERT_TRUE(nulls) << nulls.error().message;
  EXPECT_FALSE(nulls->name);
  EXPECT_FALSE(nulls->metrics);

  // Bounds and index_offset may be left out but may not be null. 4294967296 is 2^32, the first
  // value too large for the 32-bit capacity.
  const ReadFailure cases[] = {
      {R"({"bounds":null,"path":"p","file_size":1,"ring_offset":0,"ring_size":0})",
       "invalid type: null, expected struct BoundsWire"},
      {R"({"index_offset":null,"path":"p","file_size":1,"ring_offset":0,"ring_size":0})",
       "invalid type: null, expected u64"},
      {R"({"index_capacity":4294967296,"path":"p","file_size":1,"ring_offset":0,"ring_size":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"path":"p","file_size":1,"ring_offset":0})", "missing field `ring_size`"},
      {R"([null,"p",1,0,0,0,0])", "invalid length 7, expected struct PoolInfoWire with 10 elements"},
  };
  for (const auto& c : cases) {
    auto r = pool_info_wire_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().message, HasSubstr(c.expected)) << c.text;
  }

  auto cap = pool_info_wire_from_json(
      R"({"index_capacity":4294967295,"path":"p","file_size":1,"ring_offset":0,"ring_size":0})");
  ASSERT_TRUE(cap);
  // 2^32 - 1 is the largest capacity that fits, one less than the refused value above.
  EXPECT_EQ(cap->index_capacity, 4294967295u);

  // A positional record may stop after ring_size, the eighth element, since bounds and metrics
  // have defaults. Seven elements fail because ring_size itself is then missing.
  auto eight = pool_info_wire_from_json(R"([null,"p",1,2,3,48,64,100])");
  ASSERT_TRUE(eight) << eight.error().message;
  EXPECT_EQ(eight->ring_size, 100u);
  EXPECT_EQ(eight->bounds, BoundsWire{});
}

TEST(WireReaders, MetricsRoundTripAndIntegerPercent) {
  PoolInfoWire w;
  w.name = "n";
  w.path = "p";
  w.bounds = {3, 4};
  // The missing last age is written as null and has to come back as absent for the two records to
  // compare equal.
  w.metrics = PoolMetricsWire{2, 2, {5, 6, 12.0}, {"a", "b", 7, std::nullopt}};
  auto text = serialize_pool_info_wire(w).dump();
  auto back = pool_info_wire_from_json(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, w);

  // A percent without a fraction is an integer in JSON, and the reader must still take it for a
  // double.
  auto u = pool_utilization_wire_from_json(R"({"used_bytes":1,"free_bytes":2,"used_percent":12})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->used_percent, 12.0);
  // Every age member is optional in the keyed form, so an empty object is a complete record.
  auto age = pool_age_wire_from_json("{}");
  ASSERT_TRUE(age);
  EXPECT_EQ(*age, PoolAgeWire{});
  EXPECT_FALSE(pool_age_wire_from_json("[]"));  // positional needs every member
  auto bounds = bounds_wire_from_json(R"({"oldest":null})");
  ASSERT_TRUE(bounds);
  EXPECT_EQ(*bounds, BoundsWire{});
  // The other metrics have no defaults, so a message count alone is not enough.
  EXPECT_FALSE(pool_metrics_wire_from_json(R"({"message_count":1})"));
}

TEST(WireReaders, Envelopes) {
  auto pools = pools_envelope_from_json(R"({"pools":[{"path":"p","file_size":1,"ring_offset":0,"ring_size":0}]})");
  ASSERT_TRUE(pools) << pools.error().message;
  ASSERT_EQ(pools->pools.size(), 1u);
  // An empty list is a valid answer; an object in its place is not.
  EXPECT_TRUE(pools_envelope_from_json(R"({"pools":[]})"));
  EXPECT_THAT(pools_envelope_from_json(R"({"pools":{}})").error().message, HasSubstr("expected a sequence"));

  auto pool = pool_envelope_from_json(R"({"pool":{"path":"p","file_size":1,"ring_offset":0,"ring_size":0}})");
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->pool.path, "p");
  // An array is read as the positional form, so the complaint is about its length and not its
  // type.
  EXPECT_THAT(pool_envelope_from_json("[]").error().message,
              HasSubstr("invalid length 0, expected struct PoolEnvelope with 1 element"));

  auto msg = message_envelope_from_json(R"({"message":{"seq":3,"time":"t","meta":{"tags":[]},"data":{}}})");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->message.seq, 3u);
  EXPECT_THAT(message_envelope_from_json("{}").error().message, HasSubstr("missing field `message`"));

  auto ok = access_check_response_from_json(R"({"accepted":true})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->accepted);
  // Numbers are not converted: 1 does not stand in for true.
  EXPECT_THAT(access_check_response_from_json(R"({"accepted":1})").error().message,
              HasSubstr("expected a boolean"));
}

TEST(WireReaders, ErrorsAndFailures) {
  // Only kind is required. The unknown causes member is dropped, which the comparison with a
  // record holding nothing but the kind confirms.
  auto only_kind = error_envelope_from_json(R"({"error":{"kind":"Busy","causes":["x"]}})");
  ASSERT_TRUE(only_kind) << only_kind.error().message;
  RemoteError busy;
  busy.kind = "Busy";
  EXPECT_EQ(only_kind->error, busy);

  auto full = remote_error_from_json(R"({"kind":"Corrupt","message":"m","hint":null,"path":"p","seq":4,"offset":8})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (RemoteError{"Corrupt", "m", std::nullopt, "p", 4, 8}));
  EXPECT_THAT(remote_error_from_json(R"({"message":"m"})").error().message, HasSubstr("missing field `kind`"));
  // The positional form needs all six elements, although the keyed form gets by with kind alone.
  EXPECT_THAT(remote_error_from_json(R"(["Busy"])").error().message,
              HasSubstr("expected struct RemoteError with 6 elements"));

  auto line = error_envelope_from_value(json::parse(R"({"error":{"kind":"Io","message":"m"}})"));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->error.message, "m");
  EXPECT_TRUE(remote_error_from_value(json::parse(R"({"kind":"Io"})")));

  auto f = failure_from_json(R"({"kind":"Usage","message":"bad"})");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (Failure{"Usage", "bad"}));
  // This record is strict: an unknown member is an error here, whereas the message and remote
  // error readers skip it.
  EXPECT_THAT(failure_from_json(R"({"kind":"Usage","message":"bad","x":1})").error().message,
              HasSubstr("unknown field `x`, expected `kind` or `message`"));
  EXPECT_THAT(failure_from_json(R"(["Usage"])").error().message, HasSubstr("struct Failure with 2 elements"));
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
using core::append_json_string;

using api::MessageWire;
using api::append_message_json;
using api::serialize_message_wire;

namespace {

TEST(MessageText, StringEscapesMatchTheJsonWriter) {
  // Holds each ASCII byte from 1 to 127, which takes in the control characters, the quote and the
  // backslash. NUL is tested apart, in a string built with an explicit length because the
  // constructor would otherwise stop at it.
  std::string all;
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  for (const std::string& s : {std::string(), all, std::string("caf\xC3\xA9 \xF0\x9F\x98\x80"), std::string("a\0b", 3)}) {
    std::string out;
    append_json_string(out, s);
    EXPECT_EQ(out, nlohmann::json(s).dump());
  }
}

TEST(MessageText, EnvelopeEqualsTheWriterOfTheRecord) {
  const std::string_view tags[] = {"b", "a\"q"};
  std::string out = "prefix";
  // The data text is already compact with sorted keys, the form the record writer gives, so the
  // two outputs can match byte for byte. The quote in the second tag shows that tags are escaped.
  append_message_json(out, 42, 1'500'000'000, tags, R"({"x":[1,2.5],"y":null})");
  MessageWire wire{42, "1970-01-01T00:00:01.5Z", {{"b", "a\"q"}}, nlohmann::json::parse(R"({"x":[1,2.5],"y":null})")};
  // The prefix must survive, since the function appends to the string and does not replace it.
  EXPECT_EQ(out, "prefix" + serialize_message_wire(wire).dump());

  out.clear();
  append_message_json(out, 0, 0, {}, "{}");
  EXPECT_EQ(out, R"({"data":{},"meta":{"tags":[]},"seq":0,"time":"1970-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace tarnwick
