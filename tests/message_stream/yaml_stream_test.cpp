/*
 * Checks the YAML reader at two levels. `parse_yaml_message` turns one document into a JSON value,
 * with the rules for scalars, names and refusals; `read_yaml_messages` cuts a byte stream into
 * documents by its marker lines, hands the results to a callback and enforces the size limits. The
 * stream tests pair a ScriptedSource, which decides how the bytes are split over reads, with a
 * Collected that keeps what was delivered, so messages seen before an error can be checked as well
 * as the error.
 */
#include "fixtures.hpp"

namespace tarnwick::cli {
using core::CauseType;
using core::ErrorKind;

namespace {

using testing::bytewise;
using testing::Collected;
using testing::collecting;
using testing::message_of;
using testing::ScriptedSource;

// Unquoted text becomes a number, boolean or null where the core schema says so, and quotes keep
// it a string: `v: 1` gives 1, `v: '1'` gives "1". `yes` stays text, since the core schema has no
// such boolean.
TEST(YamlMessage, PlainScalarsFollowTheCoreSchemaAndQuotedOnesStayText) {
  const std::vector<std::pair<std::string, nlohmann::json>> cases = {
      {"v: 1", 1u},
      {"v: -5", -5},
      {"v: +7", 7u},
      {"v: 0x1F", 31u},
      {"v: 0o17", 15u},
      {"v: 18446744073709551615", 18446744073709551615ull},
      {"v: -9223372036854775808", INT64_MIN},
      {"v: 1.5", 1.5},
      {"v: 1e3", 1000.0},
      {"v: .5", 0.5},
      {"v: true", true},
      {"v: False", false},
      {"v: ~", nullptr},
      {"v: null", nullptr},
      {"v:", nullptr},
      {"v: yes", "yes"},
      {"v: '1'", "1"},
      {"v: \"true\"", "true"},
      {"v: \"null\"", "null"},
      {"v: 1.2.3", "1.2.3"},
      {"v: |\n  two\n  lines\n", "two\nlines\n"},
      {"v: [1, a, {b: c}]", nlohmann::json::parse(R"([1,"a",{"b":"c"}])")},
      {"v: &x 3", 3u},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto v = parse_yaml_message(text);
    ASSERT_TRUE(v) << v.error().display() << " " << (v.error().source() ? v.error().source()->display() : "");
    // Compared as text because nlohmann::json finds 1 and 1.0 equal, while their dumps differ.
    EXPECT_EQ(v->dump(), nlohmann::json({{"v", want}}).dump());
  }
}

TEST(YamlMessage, ReadsAnyTopLevelValue) {
  EXPECT_EQ(parse_yaml_message("hello")->dump(), "\"hello\"");
  EXPECT_EQ(parse_yaml_message("- 1\n- 2\n")->dump(), "[1,2]");
  // A marked but empty document is null; input without a document is refused, as the next test
  // shows for a lone comment.
  EXPECT_EQ(parse_yaml_message("---\n...\n")->dump(), "null");
  // Keys that the core schema reads as text when quoted.
  EXPECT_EQ(parse_yaml_message("'1': a\n\"true\": b\n")->dump(), R"({"1":"a","true":"b"})");
}

// The cases pin the message as well as the refusal, so they also fix which fault is reported when
// a document has several.
TEST(YamlMessage, RefusesWhatAMessageCannotHold) {
  const char* unsupported = "invalid or unsupported YAML message";
  const char* invalid = "invalid YAML message";
  const char* keys = "YAML object keys must be strings";
  const char* finite = "YAML contains a non-finite number";
  const char* tags = "YAML tags are not supported";
  // Nesting of 128 is accepted and 129 refused, the two sides of the limit.
  std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  std::string deep_bad = std::string(129, '[') + std::string(129, ']');
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"a: &x 1\nb: *x\n", unsupported},
      {"a: [1\n", unsupported},
      {"a: 1\n---\nb: 2\n", unsupported},
      {"a: \"\xC3\x28\"\n", unsupported},
      {"# only a comment\n", unsupported},
      {deep_bad, unsupported},
      {"a: 1\na: 2\n", invalid},
      {"1: a\n", keys},
      {"true: a\n", keys},
      {"null: a\n", keys},
      {"~: a\n", keys},
      {"? [a]\n: b\n", keys},
      {"a: .inf\n", finite},
      {"a: -.Inf\n", finite},
      {"a: .nan\n", finite},
      {"a: 1e400\n", finite},
      {"a: !!str 1\n", tags},
      {"a: !custom {b: 1}\n", tags},
      {"!!map {a: 1}\n", tags},
      // A two-pass reader checks limits before it looks at keys: the alias
      // wins over the repeated key before it.
      {"a: 1\na: &y 2\nb: *y\n", unsupported},
      // A repeated key is a reading failure, before any conversion failure.
      {"1: x\nb: 1\nb: 2\n", invalid},
      // Conversion goes in document order.
      {"a: .nan\n1: b\n", finite},
      {"1: b\na: .nan\n", keys},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto v = parse_yaml_message(text);
    ASSERT_FALSE(v) << v->dump();
    EXPECT_EQ(v.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(message_of(v.error()), message);
  }
  EXPECT_TRUE(parse_yaml_message(deep_ok));
}

// The short message says what was refused; the place is left to the source, whose text must
// mention a line.
TEST(YamlMessage, ReaderErrorsCarryTheYamlCause) {
  auto v = parse_yaml_message("a: [1\n");
  ASSERT_FALSE(v);
  ASSERT_TRUE(v.error().source());
  EXPECT_EQ(v.error().source()->type(), CauseType::Yaml);
  EXPECT_NE(v.error().source()->display().find("line"), std::string::npos);
}

// `messages` lists what is delivered before the end or the error, as compact JSON.
struct StreamCase {
  const char* name;
  std::string input;
  std::vector<std::string> messages;
  const char* error;  // nullptr: success
};

// A stream is either one unmarked document up to the end of input, or documents each between `---`
// and `...`. The first line that is not blank decides which. Marker lines inside an unmarked
// document are an error, and after a marked one just blank lines or another `---` may follow.
TEST(YamlStream, MarkerStateMachine) {
  const std::vector<StreamCase> cases = {
      {"empty", "", {}, nullptr},
      {"blank lines only", "\n  \n\t\r\n", {}, nullptr},
      {"two marked", "---\na: 1\n...\n---\nb: 2\n...\n", {R"({"a":1})", R"({"b":2})"}, nullptr},
      {"blank lines between", "\n---\na: 1\n...\n\n\n---\nb: 2\n...\n\n", {R"({"a":1})", R"({"b":2})"}, nullptr},
      {"crlf and trailing spaces", "---  \r\na: 1\r\n... \r\n", {R"({"a":1})"}, nullptr},
      {"last line without newline", "---\na: 1\n...", {R"({"a":1})"}, nullptr},
      {"blank line inside", "---\na: 1\n\nb: 2\n...\n", {R"({"a":1,"b":2})"}, nullptr},
      {"unmarked document", "a: 1\nb: [x]\n", {R"({"a":1,"b":["x"]})"}, nullptr},
      {"start marker with content is text", "--- a\n", {R"("a")"}, nullptr},
      {"indented start marker begins unmarked", " ---\na: 1\n...\n", {},
       "YAML messages require explicit document boundaries"},
      {"comment then start marker", "# c\n---\na: 1\n...\n", {}, "YAML messages require explicit document boundaries"},
      {"missing end marker", "---\na: 1\n...\n---\nb: 2\n", {R"({"a":1})"}, "YAML document is missing its ... end marker"},
      {"two start markers", "---\n---\n", {}, "YAML messages require explicit document boundaries"},
      {"end marker first", "\n...\n", {}, "unexpected YAML end marker"},
      {"unmarked after marked", "---\na: 1\n...\nb: 2\n", {R"({"a":1})"}, "YAML messages require a --- start marker"},
      {"end marker after marked", "---\na: 1\n...\n...\n", {R"({"a":1})"}, "YAML messages require a --- start marker"},
      {"bad document stops the stream", "---\na: 1\n...\n---\na: *x\n...\n---\nc: 3\n...\n", {R"({"a":1})"},
       "invalid or unsupported YAML message"},
  };
  for (const auto& c : cases) {
    // Read whole and then byte by byte: a marker or a line ending split over two reads must not
    // change the outcome.
    for (bool one_byte_reads : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (one_byte_reads ? " (bytewise)" : ""));
      ScriptedSource src(one_byte_reads ? bytewise(c.input) : std::vector<std::optional<std::string>>{c.input});
      InputReader in(src);
      Collected seen;
      auto r = read_yaml_messages(in, collecting(seen));
      // Checked on failure too, since messages ahead of a bad document are still delivered.
      EXPECT_EQ(seen.json, c.messages);
      if (c.error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Usage);
        EXPECT_EQ(message_of(r.error()), c.error);
      } else {
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, c.messages.size());
      }
    }
  }
}

TEST(YamlStream, DeliversADocumentAsSoonAsItsEndMarkerArrives) {
  Collected seen;
  std::vector<std::size_t> delivered_at_read;
  // The second read fails, so whatever is delivered must come from the first.
  ScriptedSource src({"---\na: 1\n...\n", std::nullopt});
  // Notes how many messages have been delivered each time the reader asks for more.
  src.before_read = [&] { delivered_at_read.push_back(seen.total()); };
  InputReader in(src);
  auto r = read_yaml_messages(in, collecting(seen));
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r.error()), "failed to read message input");
  // None before the first read, one before the second: the message went out before more input was
  // asked for, which matters for a live stream that pauses after `...`.
  EXPECT_EQ(delivered_at_read, (std::vector<std::size_t>{0, 1}));
}

TEST(YamlStream, RecordLimitIncludesMarkerLines) {
  StreamLimits limits;
  limits.text_record = 16;
  const std::string exact = "---\na: 12345\n...\n";  // 4 + 9 + 4 = 17 bytes
  ASSERT_EQ(exact.size(), 17u);
  // One byte below the record's size, and exactly at it.
  for (std::size_t limit : {std::size_t{16}, std::size_t{17}}) {
    limits.text_record = limit;
    // Two records of 17 bytes pass under a limit of 17, so the count has to start again with each
    // document.
    ScriptedSource src({exact + exact});
    InputReader in(src);
    Collected seen;
    auto r = read_yaml_messages(in, collecting(seen), limits);
    if (limit == 17) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, 2u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(message_of(r.error()), "text message exceeds the record limit");
    }
  }
}

// The same 17-byte record as above, now over the pool's limit of 16: the error speaks of the pool,
// and nothing is delivered.
TEST(YamlStream, PoolLimitIsTheRecordLimitWhenSmaller) {
  StreamLimits limits;
  limits.pool_payload = 16;
  ScriptedSource src({"---\na: 12345\n...\n"});  // 17 bytes
  InputReader in(src);
  Collected seen;
  auto r = read_yaml_messages(in, collecting(seen), limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r.error()), "message is larger than the pool can store");
  EXPECT_EQ(seen.total(), 0u);
}

TEST(YamlStream, LongLineFailsBeforeItsEndIsRead) {
  StreamLimits limits;
  // The first line takes 4 bytes and the next chunk brings 100 without a line feed. A further read
  // would give `failed to read message input`, so the limit error shows that the reader stopped
  // before it.
  limits.text_record = 64;
  // The line never ends; the reader must give up once it passes the limit.
  ScriptedSource src({"---\n", std::string(100, 'x'), std::nullopt});
  InputReader in(src);
  Collected seen;
  auto r = read_yaml_messages(in, collecting(seen), limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r.error()), "text message exceeds the record limit");
}

}  // namespace
}  // namespace tarnwick::cli
