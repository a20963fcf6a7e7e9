// The stored form of a message does not depend on how the input wrote it:
// member order, repeated names, the spelling -0, JSON or YAML.
#include <algorithm>

#include "api/message.hpp"
#include "core/lite3/lite3.hpp"
#include "core/lite3_codec/json.hpp"
#include "fixtures.hpp"

namespace tarnwick::cli {
using core::ErrorKind;
using core::Lite3View;
using core::Result;
using core::Status;
using core::encode_json_as_lite3;
using core::fail;
using core::lite3_negative_zero_as_float;

using api::append_message_json;
using api::append_payload_message_json;
using api::parse_json_document;

namespace {

using testing::message_of;
using testing::ScriptedSource;
using Bytes = std::vector<std::uint8_t>;

// The second tag holds a quote, so a path that copies tags into JSON text without escaping them
// produces broken text or different bytes.
const std::vector<std::string> kTags = {"t", "u\"v"};

// The data read as a JSON value (members sorted, the last of a repeated
// name, -0 a float), written as the compact text of the whole payload and
// that text encoded member by member in text order.
Bytes reference_payload(std::string_view data_text) {
  auto data = parse_json_document(data_text);
  EXPECT_TRUE(data) << data_text;
  // Fatal assertions need a function that returns void, so a failure is recorded with EXPECT and
  // empty bytes are returned, which then differ from the payload under test.
  if (!data) return {};
  const std::string text =
      R"({"meta":{"tags":)" + nlohmann::json(kTags).dump() + R"(},"data":)" + data->dump() + "}";
  auto doc = encode_json_as_lite3(text);
  EXPECT_TRUE(doc) << text;
  if (!doc) return {};
  // Copies the bytes out, because `doc` ends with this function.
  return {doc->bytes().begin(), doc->bytes().end()};
}

// Puts the data text in as written, so member order, repeated names and the spelling -0 reach the
// code under test. Parsing it here would already sort and merge them.
std::string complete_message(std::string_view data_text) {
  return R"({"meta":{"tags":)" + nlohmann::json(kTags).dump() + R"(},"data":)" + std::string(data_text) + "}";
}

// Every payload a stream yields, built as the feed sink builds them.
Result<std::vector<Bytes>> stream_payloads(std::string input, InputFormat format) {
  ScriptedSource src({std::move(input)});
  InputReader in(src);
  // One builder serves the whole stream, so anything left over from one message would show up in
  // the payload of the next.
  PayloadBuilder builder;
  std::vector<Bytes> out;
  auto n = read_messages(
      in, format,
      [&](InputMessage&& m) -> Status {
        auto payload = builder.build(m, false, {}, true);
        if (!payload) return fail(std::move(payload.error()));
        // Copied at once, before the builder is used for the next message.
        out.emplace_back(payload->begin(), payload->end());
        return {};
      },
      check_input_payload);
  // A failure drops the payloads gathered so far; callers get either the whole stream or the
  // error.
  if (!n) return fail(std::move(n.error()));
  return out;
}

struct DataCase {
  const char* name;
  std::string data;
  bool yaml = true;  // also expressible as YAML (which refuses repeated keys)
};

std::vector<DataCase> data_cases() {
  std::string many = "{";
  // Writes twenty members from "m19" down to "m0", with a comma before each but the first. Sorting
  // as bytes gives m0, m1, m10, m11 and so on, which is neither the written order nor the numeric
  // one.
  for (int i = 19; i >= 0; --i) many += (i == 19 ? "" : ",") + std::string("\"m") + std::to_string(i) + "\":" + std::to_string(i);
  many += "}";
  return {
      {"empty", "{}"},
      {"members out of order", R"({"b":1,"a":2,"ab":3,"B":4})"},
      {"names compared as bytes", R"({"\u00e9":1,"z":2,"Z":3,"":4})"},
      {"nested objects sorted too", R"({"z":[{"b":true,"a":null}],"y":{"d":{"f":1,"e":2},"c":"x"}})"},
      {"repeated name keeps its last value", R"({"k":1,"j":0,"k":2})", false},
      {"repeated name with containers", R"({"k":{"x":1,"y":[1]},"k":{"y":[{"q":0,"p":1}]},"a":1})", false},
      {"repeated name nested", R"({"o":{"n":"a","n":"b","m":[1,2]}})", false},
      {"minus zero is a float", R"({"n":-0,"m":[-0,0,-0.0,1e-0,-0e5,-0E1],"s":"-0 x-0","t":{"-0":-0}})"},
      {"numbers", R"({"big":18446744073709551615,"neg":-9223372036854775808,"f":1.5e300,"g":0.1,"i":100,"h":2.0})"},
      {"escapes", R"({"s":"q\"b\\n\nt\t\u0001\u001f\u007f\u00e9\ud83d\ude00","\n":"\u0000"})", false},
      {"more members than a node holds", many},
  };
}

// Each case goes in by four routes: streamed, as text, in data mode and as a parsed value. All
// must give the reference bytes, so a change to one route that alters the layout shows up against
// the others.
TEST(StoredForm, JsonInputIsStoredAsTheSortedText) {
  for (const auto& c : data_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes want = reference_payload(c.data);
    // A complete message through the stream reader, whose document the
    // builder reuses, and one handed over as text alone.
    auto streamed = stream_payloads(complete_message(c.data), InputFormat::Json);
    ASSERT_TRUE(streamed) << streamed.error().display();
    ASSERT_EQ(streamed->size(), 1u);
    EXPECT_EQ((*streamed)[0], want);
    const std::string text = complete_message(c.data);
    auto alone = build_message_payload(JsonTextInput{text}, false, {});
    ASSERT_TRUE(alone) << alone.error().display();
    EXPECT_EQ(*alone, want);
    // --data: the item is the data.
    auto data_mode = build_message_payload(JsonTextInput{c.data}, true, kTags);
    // The tags come from the argument here and from meta in the complete message, yet the stored
    // bytes must be the same.
    ASSERT_TRUE(data_mode) << data_mode.error().display();
    EXPECT_EQ(*data_mode, want);
    // The data text of a value tree (the YAML reader's items).
    auto value = build_message_payload(JsonValueInput{*parse_json_document(text)}, false, {});
    ASSERT_TRUE(value) << value.error().display();
    EXPECT_EQ(*value, want);
  }
}

TEST(StoredForm, YamlAndJsonOfTheSameDataStoreTheSameBytes) {
  std::string json_stream, yaml_stream;
  std::vector<Bytes> want;
  for (const auto& c : data_cases()) {
    // Skipped before anything is appended, so the two streams and `want` stay in step and hold the
    // same messages at the same index.
    if (!c.yaml) continue;
    want.push_back(reference_payload(c.data));
    json_stream += complete_message(c.data) + "\n";
    // A JSON text is a YAML flow document.
    yaml_stream += "---\n" + complete_message(c.data) + "\n...\n";
  }
  // The block style as well.
  want.push_back(reference_payload(R"({"b":-0,"a":{"d":[1,"x"],"c":null}})"));
  // Here data comes before meta in the JSON and after it in the YAML, and the data members are out
  // of order in both. In the YAML, `~` stands for null and the unquoted `x` is a string.
  json_stream += R"({"data":{"b":-0,"a":{"d":[1,"x"],"c":null}},"meta":{"tags":["t","u\"v"]}})";
  yaml_stream += "---\nmeta:\n  tags: [t, 'u\"v']\ndata:\n  b: -0\n  a:\n    d: [1, x]\n    c: ~\n...\n";

  // Auto is enough for both streams: one starts with a brace and the other with three dashes.
  auto from_json = stream_payloads(json_stream, InputFormat::Auto);
  ASSERT_TRUE(from_json) << from_json.error().display();
  auto from_yaml = stream_payloads(yaml_stream, InputFormat::Auto);
  ASSERT_TRUE(from_yaml) << from_yaml.error().display();
  EXPECT_EQ(*from_json, want);
  EXPECT_EQ(*from_yaml, want);
}

TEST(StoredForm, EchoIsWhatThePayloadReadsBackAs) {
  for (const auto& c : data_cases()) {
    SCOPED_TRACE(c.name);
    for (bool data_mode : {false, true}) {
      const std::string text = data_mode ? c.data : complete_message(c.data);
      PayloadBuilder builder;
      InputMessage m = JsonTextInput{text};
      const std::vector<std::string> none;
      // A complete message brings its own tags, so the list is empty for it; in data mode the same
      // tags are passed in. Both modes therefore end up with the same message.
      auto payload = builder.build(m, data_mode, data_mode ? kTags : none, true);
      ASSERT_TRUE(payload) << payload.error().display();
      ASSERT_TRUE(builder.has_echo());
      std::string want, got;
      // `want` is written by decoding the finished payload and `got` from the tags and data text
      // the builder kept. Both use seq 7 and a time of 1.5 seconds after the epoch, so a
      // difference can come only from tags or data.
      ASSERT_TRUE(append_payload_message_json(want, 7, 1'500'000'000, Lite3View(payload->data(), payload->size())));
      append_message_json(got, 7, 1'500'000'000, builder.echo_tags(), builder.echo_data());
      EXPECT_EQ(got, want);
    }
  }
  // Lite3 input leaves no echo: it is written from the payload.
  PayloadBuilder builder;
  auto doc = encode_json_as_lite3(complete_message("{}"));
  InputMessage lite3 = Lite3Input{Bytes(doc->bytes().begin(), doc->bytes().end())};
  // The echo is asked for in the same way as above, and still none is kept.
  ASSERT_TRUE(builder.build(lite3, false, {}, true));
  EXPECT_FALSE(builder.has_echo());
}

TEST(StoredForm, NulInAMemberNameIsRefused) {
  // The NUL is in a top-level name first and then in one nested inside an object and an array, so
  // the check has to reach every depth.
  const std::vector<std::string> inputs = {
      R"({"data":{"a\u0000b":1,"a":2}})",
      R"({"data":{"x":{"y":[{"\u0000":1}]}}})",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    auto p = build_message_payload(JsonTextInput{input}, false, {});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(message_of(p.error()), "key contains null");
    EXPECT_EQ(p.error().hint(), "Remove the NUL character (\\u0000) from member names.");
    ASSERT_TRUE(p.error().source());
    EXPECT_NE(p.error().source()->display().find("position: "), std::string::npos);
  }
  // YAML spells the NUL as `\0` within double quotes. It must end in the same error as the JSON
  // spelling.
  auto yaml = stream_payloads("---\ndata: {\"a\\0b\": 1}\n...\n", InputFormat::Yaml);
  ASSERT_FALSE(yaml);
  EXPECT_EQ(message_of(yaml.error()), "key contains null");
  // A NUL in a value is kept.
  auto value = build_message_payload(JsonTextInput{R"({"a":"x\u0000y"})"}, true, kTags);
  ASSERT_TRUE(value) << value.error().display();
  EXPECT_EQ(*value, reference_payload(R"({"a":"x\u0000y"})"));
}

TEST(StoredForm, MinusZeroIsRespelledOnlyWhereItIsANumber) {
  // An empty second entry means that the text needs no change. A -0 followed by a point, an
  // exponent or another digit is left alone, as is one that is itself an exponent, like the end of
  // `1e-0`. Inside a string an escaped quote does not end the string, so the -0 after it is still
  // text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":-0})", R"({"a":-0.0})"},
      {R"([-0,-0 ,-0],-0)", R"([-0.0,-0.0 ,-0.0],-0.0)"},
      {R"({"a":"-0","b\"-0":"\\"})", ""},
      {R"({"a":"\"-0"})", ""},
      {R"([-0.5,-0e1,-01,1e-0,2E-0,-10])", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // The starting value shows whether `out` was written: when the function returns false, it must
    // still read "untouched".
    std::string out = "untouched";
    const bool changed = lite3_negative_zero_as_float(text, out);
    EXPECT_EQ(changed, !want.empty());
    EXPECT_EQ(out, want.empty() ? "untouched" : want);
  }
}

}  // namespace
}  // namespace tarnwick::cli
