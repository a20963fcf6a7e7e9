/*
 * Checks the step that turns one input item into payload bytes, and the one that turns stored time
 * text into nanoseconds. An item arrives as JSON text, as a parsed value or as a finished Lite3
 * payload. build_message_payload takes it as a complete message or, in data mode, wraps it as the
 * data of a new message with the given tags. Results are read back through payload_json, so the
 * tables can state what was stored as plain JSON. A seq or time in the input is checked but not
 * carried into the payload. Failures are compared by kind, message, hint and cause.
 */
#include "core/lite3/lite3.hpp"
#include "fixtures.hpp"

namespace tarnwick::cli {
using core::ErrorKind;
using core::Lite3View;
using core::Result;
using core::Status;
using core::fail;
using core::lite3_to_json_text;

using api::MessageWire;

namespace {

using testing::message_of;

// Reads a payload back as JSON text. If that fails it returns the error text in angle brackets, so
// the comparison in the test fails and shows the reason. The word count is rounded up, so 5 bytes
// take 2 words.
std::string payload_json(const std::vector<std::uint8_t>& payload) {
  // Copied to a 4-aligned buffer, as every payload reader expects.
  std::vector<std::uint32_t> aligned((payload.size() + 3) / 4);
  std::memcpy(aligned.data(), payload.data(), payload.size());
  // The view gets the payload's own size, not the rounded one, so the padding bytes are not part
  // of it.
  auto text = lite3_to_json_text(Lite3View(reinterpret_cast<const std::uint8_t*>(aligned.data()), payload.size()), 0);
  return text ? *text : "<" + text.error().display() + ">";
}

Result<std::vector<std::uint8_t>> from_text(std::string_view text, bool data_mode = false,
                                            std::vector<std::string> tags = {}) {
  return build_message_payload(JsonTextInput{text}, data_mode, tags);
}

TEST(InputRecords, CompleteMessagesBecomeTheirEnvelope) {
  // Message and meta may also be written as arrays, with fields taken by position. In `[["x"]]`
  // the first field of meta, its tags, is `["x"]`, and `[]` leaves the tags at their empty
  // default. When a name is repeated, the last value wins, also when one spelling uses an escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"data":{"a":1}})", R"({"data":{"a":1},"meta":{"tags":[]}})"},
      {R"({"meta":{},"data":{"a":1}})", R"({"data":{"a":1},"meta":{"tags":[]}})"},
      {R"({"meta":[],"data":{"a":1}})", R"({"data":{"a":1},"meta":{"tags":[]}})"},
      {R"({"meta":[["x"]],"data":{}})", R"({"data":{},"meta":{"tags":["x"]}})"},
      {R"({"seq":7,"time":"2020-01-01T00:00:00Z","meta":{"tags":["x"]},"data":{}})",
       R"({"data":{},"meta":{"tags":["x"]}})"},
      {R"({"time":"2020-01-01T00:00:00+02:00","data":{}})", R"({"data":{},"meta":{"tags":[]}})"},
      {R"({"seq":18446744073709551615,"data":{}})", R"({"data":{},"meta":{"tags":[]}})"},
      // Well-formed but outside the message times: never stored, so accepted.
      {R"({"time":"1969-07-20T20:17:40Z","data":{}})", R"({"data":{},"meta":{"tags":[]}})"},
      {R"({"time":"9999-12-31T23:59:59.5-01:00","data":{}})", R"({"data":{},"meta":{"tags":[]}})"},
      {R"({"data":{"y":1,"x":{"b":"\u00e9","a":[1.5,null]}},"meta":{"tags":["a","a","\"q\""]}})",
       R"({"data":{"x":{"a":[1.5,null],"b":"é"},"y":1},"meta":{"tags":["a","a","\"q\""]}})"},
      {R"({"data":{"k":1},"data":{"k":2}})", R"({"data":{"k":2},"meta":{"tags":[]}})"},
      {R"([1,"2020-01-01T00:00:00Z",{"tags":["t"]},{"k":1}])", R"({"data":{"k":1},"meta":{"tags":["t"]}})"},
      // The data text is taken as written: strings holding brackets and
      // quotes, space everywhere, a key spelled with an escape.
      {R"({"data":{"s":"}{\"]","t":["{",{"u":"\\"}]},"seq":1})",
       R"({"data":{"s":"}{\"]","t":["{",{"u":"\\"}]},"meta":{"tags":[]}})"},
      {" {\n \"data\" :\t{ \"a\" : [ 1 , 2 ] } ,\r\n \"meta\" : { \"tags\" : [ ] } } ",
       R"({"data":{"a":[1,2]},"meta":{"tags":[]}})"},
      {R"({"d\u0061ta":{"k":1}})", R"({"data":{"k":1},"meta":{"tags":[]}})"},
      {R"({"data":{"k":1},"d\u0061ta":{"k":2}})", R"({"data":{"k":2},"meta":{"tags":[]}})"},
      {R"({"data":{"k":1},"meta":{"tags":["data"]},"data":{"k":3}})", R"({"data":{"k":3},"meta":{"tags":["data"]}})"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    auto p = from_text(input);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(payload_json(*p), want);
    // Inputs in array form stop here, because the stream reader accepts only objects as JSON
    // messages.
    if (input[0] != '{' && input[0] != ' ') continue;
    // The same object through the stream reader, whose parsed document
    // the payload step reuses, gives the same bytes.
    testing::ScriptedSource src({input});
    InputReader in(src);
    std::vector<std::vector<std::uint8_t>> built;
    // Builds the payload inside the callback, as a sink would, and hands a build failure back as
    // the callback's status so that it reaches `n`.
    auto n = read_json_messages(in, false, [&](InputMessage&& m) -> Status {
      auto payload = build_message_payload(std::move(m), false, {});
      if (!payload) return fail(std::move(payload.error()));
      built.push_back(std::move(*payload));
      return {};
    });
    ASSERT_TRUE(n) << n.error().display();
    ASSERT_EQ(built.size(), 1u);
    // Compared as bytes and not as JSON, so the two routes must agree on the layout as well as on
    // the content.
    EXPECT_EQ(built[0], *p);
  }
}

TEST(InputRecords, ItemsThatAreNoCompleteMessage) {
  struct Case {
    std::string input;
    const char* message;
    const char* hint;
    const char* cause;  // a part of the cause text, or nullptr for none
  };
  const char* expected = "expected a complete message with an object data field";
  const char* use_data = "Use --data to create messages from application JSON.";
  const char* in_object = "Put message contents in an object.";
  const char* bad_time = "Use an RFC 3339 timestamp or omit time.";
  // The failures fall into three groups: a wrong shape, a time string that is no RFC 3339
  // timestamp, and data that is present but not an object. So `"time":null` is a shape error while
  // `"time":"yesterday"` is a time error, and leaving data out is a shape error while
  // `"data":null` is not.
  const std::vector<Case> cases = {
      {R"({"time":null,"data":{}})", expected, use_data, "null"},
      {R"({"seq":-1,"data":{}})", expected, use_data, "-1"},
      {R"({"seq":1.5,"data":{}})", expected, use_data, "floating point"},
      {R"({"seq":"1","data":{}})", expected, use_data, "string"},
      {R"({"meta":null,"data":{}})", expected, use_data, "struct MessageMeta"},
      {R"({"data":{},"extra":1})", expected, use_data, "`extra`, expected one of `seq`, `time`, `meta`, `data`"},
      {R"({"meta":{"tags":[],"color":"red"},"data":{}})", expected, use_data, "`color`, expected `tags`"},
      {R"({"meta":{"tags":["a",1]},"data":{}})", expected, use_data, "integer `1`"},
      {R"({"meta":{"tags":null},"data":{}})", expected, use_data, "null"},
      {R"({"meta":[["a"],["b"]],"data":{}})", expected, use_data, "fewer elements in array"},
      {R"({"meta":{"tags":["a"]}})", expected, use_data, "missing field `data`"},
      {R"([1,"2020-01-01T00:00:00Z",{"tags":["t"]}])", expected, use_data,
       "invalid length 3, expected struct MessageInput with 4 elements"},
      {R"([1,"2020-01-01T00:00:00Z",{},{},5])", expected, use_data, "fewer elements in array"},
      {R"("text")", expected, use_data, "expected struct MessageInput"},
      {R"({"time":"yesterday","data":{}})", "invalid source message time", bad_time, "yesterday"},
      {R"({"time":"2020-01-01 00:00:00Z","data":{}})", "invalid source message time", bad_time, "2020-01-01"},
      {R"({"time":"2020-02-30T00:00:00Z","data":{}})", "invalid source message time", bad_time, "2020-02-30"},
      {R"({"time":"2020-01-01T00:00:00","data":{}})", "invalid source message time", bad_time, "2020-01-01"},
      {R"([1,"noon",{},{}])", "invalid source message time", bad_time, "noon"},
      {R"({"data":5})", "data must be object", in_object, nullptr},
      {R"({"data":null})", "data must be object", in_object, nullptr},
      {R"({"data":[1]})", "data must be object", in_object, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto p = from_text(c.input);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(message_of(p.error()), c.message);
    EXPECT_EQ(p.error().hint(), c.hint);
    // The cause is matched by a telling part only, so the rest of its wording may change. Data of
    // the wrong type has no underlying error to report, hence no source.
    if (c.cause) {
      ASSERT_TRUE(p.error().source());
      EXPECT_NE(p.error().source()->display().find(c.cause), std::string::npos) << p.error().source()->display();
    } else {
      EXPECT_FALSE(p.error().source());
    }
  }
}

TEST(InputRecords, DataModeWrapsTheWholeValue) {
  // In data mode `time` and `meta` are ordinary members. The values "late" and 5, which a complete
  // message would be refused for, are stored as they are, and the tags come from the argument
  // alone.
  auto p = from_text(R"({"x":1,"time":"late","meta":5})", true, {"a", "b"});
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(payload_json(*p), R"({"data":{"meta":5,"time":"late","x":1},"meta":{"tags":["a","b"]}})");

  // Wrapping does not lift the rule that data is an object, so a bare string is refused just as
  // `{"data":5}` is.
  auto scalar = build_message_payload(JsonValueInput{"just text"}, true, {});
  ASSERT_FALSE(scalar);
  EXPECT_EQ(message_of(scalar.error()), "data must be object");
  EXPECT_EQ(scalar.error().hint(), "Put message contents in an object.");
}

TEST(InputRecords, YamlValuesReadLikeJson) {
  // A YAML sequence is read by position like a JSON array: seq, time, meta, data. The timestamp is
  // unquoted here and must still come through as a value the time check accepts.
  auto seq = parse_yaml_message("- 1\n- 2020-01-01T00:00:00Z\n- tags: [t]\n- k: 1\n");
  ASSERT_TRUE(seq);
  auto p = build_message_payload(JsonValueInput{std::move(*seq)}, false, {});
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(payload_json(*p), R"({"data":{"k":1},"meta":{"tags":["t"]}})");
}

TEST(InputRecords, ANestingTooDeepNamesTheLimitAndTheDepth) {
  // 31 container levels in data is the deepest a payload holds.
  auto nest = [](int levels) {
    // Each level adds one object inside data, so `nest(2)` gives `{"data":{"a":{"a":1}}}`. The
    // outer message object is not counted.
    std::string s = R"({"data":)";
    for (int i = 0; i < levels; ++i) s += R"({"a":)";
    s += "1";
    for (int i = 0; i < levels; ++i) s += "}";
    return s + "}";
  };
  // 31 and 32 sit on either side of the limit, so a count that is off by one fails one of the two
  // checks.
  EXPECT_TRUE(from_text(nest(31)));
  auto deep = from_text(nest(32));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), ErrorKind::Usage);
  EXPECT_EQ(message_of(deep.error()), "failed to encode json as lite3: data nests 32 levels deep, past the limit of 31");
  EXPECT_EQ(deep.error().hint(), "Flatten the data to at most 31 levels of objects and arrays, counting the data "
                                 "object itself (a deeper part can be stored as a JSON string).");
}

TEST(InputRecords, Lite3ItemsPassByteForByteUnlessDataOrTagsAreGiven) {
  auto built = from_text(R"({"meta":{"tags":["t"]},"data":{"a":1}})");
  ASSERT_TRUE(built);
  Lite3Input item{*built, 5, 6};
  // Passes a copy, since `item` is used again below. The result equals the original payload, so
  // the 5 and 6 given with the item leave no trace in it.
  auto same = build_message_payload(Lite3Input(item), false, {});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *built);
  // Data mode without tags and tags without data mode are tried separately, because either one
  // alone must be refused.
  for (auto [data_mode, tags] : {std::pair{true, std::vector<std::string>{}}, std::pair{false, std::vector<std::string>{"x"}}}) {
    auto refused = build_message_payload(Lite3Input(item), data_mode, tags);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(message_of(refused.error()), "Lite3 already contains a complete message");
    EXPECT_EQ(refused.error().hint(), "Remove --data and --tag for Lite3 input.");
  }
}

TEST(InputRecords, StoredTimeTextToNanoseconds) {
  struct Case {
    const char* time;
    std::optional<std::uint64_t> nanos;
    const char* message;  // when it fails
  };
  // The largest value, 18446744073709551615, is 18446744073 seconds and 709551615 nanoseconds,
  // which is the 2554 time here. One nanosecond more no longer fits, and one nanosecond before
  // 1970 would be negative. The row with +01:00 names the same instant as the row above it, an
  // hour later on the clock.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0, nullptr},
      {"2023-11-14T22:13:20.123456789Z", 1'700'000'000'123'456'789ull, nullptr},
      {"2023-11-14T23:13:20.123456789+01:00", 1'700'000'000'123'456'789ull, nullptr},
      {"2554-07-21T23:34:33.709551615Z", UINT64_MAX, nullptr},
      {"2554-07-21T23:34:33.709551616Z", std::nullopt, "message time is out of range"},
      {"1969-12-31T23:59:59.999999999Z", std::nullopt, "message time is out of range"},
      {"not a time", std::nullopt, "invalid message time"},
      {"", std::nullopt, "invalid message time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    MessageWire wire;
    wire.time = c.time;
    auto n = parse_message_time_nanos(wire);
    if (c.nanos) {
      ASSERT_TRUE(n) << n.error().display();
      EXPECT_EQ(*n, *c.nanos);
      continue;
    }
    ASSERT_FALSE(n);
    // Internal, unlike the Usage error that bad time text in a message gets, and without a hint
    // for the user.
    EXPECT_EQ(n.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(message_of(n.error()), c.message);
    EXPECT_FALSE(n.error().hint());
    ASSERT_TRUE(n.error().source());
    // Only the range failure has its cause text fixed. For text that cannot be parsed it is enough
    // that some cause is attached.
    if (std::string_view(c.message) == "message time is out of range") {
      EXPECT_EQ(n.error().source()->display(), "out of range integral type conversion attempted");
    }
  }
}

}  // namespace
}  // namespace tarnwick::cli
