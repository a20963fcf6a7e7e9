/*
 * Tests read_json_messages, which splits a stream of JSON objects into messages and hands them to
 * a sink. Bytes go from a ScriptedSource through an InputReader to the reader, and the sink
 * records what arrives, so a test can compare messages, returned count and error. Several tests
 * feed the same bytes both whole and one at a time, because the outcome must not depend on where a
 * read ends. Messages handed over before a fault stay delivered, so failing streams are checked at
 * the sink as well as by their error.
 */
#include "fixtures.hpp"

#include <random>

namespace tarnwick::cli {
using core::CauseType;
using core::ErrorKind;
using core::Result;

namespace {

using testing::bytewise;
using testing::Collected;
using testing::collecting;
using testing::message_of;
using testing::ScriptedSource;

struct Run {
  Result<std::uint64_t> result;
  Collected seen;
};

// The sink keeps a reference to r.seen, so `r` exists before the call and is filled in place.
// After a failure it still holds the messages delivered before the error.
Run run_json(std::vector<std::optional<std::string>> chunks, bool first_brace = false, StreamLimits limits = {}) {
  ScriptedSource src(std::move(chunks));
  InputReader in(src);
  Run r{std::uint64_t{0}, {}};
  r.result = read_json_messages(in, first_brace, collecting(r.seen), limits);
  return r;
}

// Puts depth - 1 arrays inside one object: nested(3) gives {"a":[[1]]}. With an empty `innermost`
// the deepest array is itself empty, which reaches the same depth with no value inside. That form
// needs a depth of at least 2, since nested(1, "") would be {"a":}, which is not JSON.
std::string nested(int depth, const char* innermost = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += i == 0 ? "{\"a\":" : "[";
  s += innermost;
  for (int i = 1; i < depth; ++i) s += "]";
  return s + "}";
}

// `messages` holds compact JSON, because `collecting` parses each text item and dumps it again
// before storing it.
struct GoodCase {
  const char* name;
  std::string input;
  std::vector<std::string> messages;
};

TEST(JsonStream, SplitsObjectsWhateverTheChunking) {
  // The string cases hold braces that must not count as structure: in "\"}" the quote is escaped
  // and the string goes on, while in "\\" the backslash is the escaped one and the next quote ends
  // the string. The depth of 127 is the last one accepted; the refusal test below starts at 128.
  const std::vector<GoodCase> cases = {
      {"empty", "", {}},
      {"whitespace only", " \t\r\n\f", {}},
      {"one empty object", "{}", {"{}"}},
      {"no separator", "{}{}", {"{}", "{}"}},
      {"space and crlf", "{\"a\":1} {\"b\":2}\r\n{\"c\":3}", {R"({"a":1})", R"({"b":2})", R"({"c":3})"}},
      {"brace inside string", R"({"a":"}"})", {R"({"a":"}"})"}},
      {"escaped quote then brace", R"({"a":"\"}"})", {R"({"a":"\"}"})"}},
      {"escaped backslash ends string", R"({"a":"\\"}{})", {R"({"a":"\\"})", "{}"}},
      {"nesting", R"({"a":{"b":[1,{"c":[]}]}})", {R"({"a":{"b":[1,{"c":[]}]}})"}},
      {"repeated key keeps last", R"({"k":1,"k":2})", {R"({"k":2})"}},
      {"nesting 127 deep", nested(127), {nlohmann::json::parse(nested(127)).dump()}},
      {"nesting 127 deep, innermost empty", nested(127, ""), {nlohmann::json::parse(nested(127, "")).dump()}},
  };
  for (const auto& c : cases) {
    for (bool one_byte_reads : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (one_byte_reads ? " (bytewise)" : ""));
      // For the empty input the two forms differ: bytewise gives no chunks, the other gives one
      // empty chunk. The source answers 0 to the first read either way.
      auto r = run_json(one_byte_reads ? bytewise(c.input) : std::vector<std::optional<std::string>>{c.input});
      ASSERT_TRUE(r.result) << r.result.error().display();
      EXPECT_EQ(*r.result, c.messages.size());
      EXPECT_EQ(r.seen.json, c.messages);
    }
  }
}

// Random objects whose strings hold brackets, quotes and runs of
// backslashes at every offset of the splitter's 64-byte blocks.
std::string random_object(std::mt19937_64& rng, int depth = 0) {
  // Each piece is a complete character or escape, so any sequence of them stays inside the string.
  // The longest escape piece is an escaped backslash followed by an escaped quote, which a scan
  // that only looks one byte back would misread.
  static const std::vector<std::string> pieces = {"a", "{", "}", "[", "]", "\\\"", "\\\\", "\\\\\\\"", "\\n", "é", " "};
  auto text = [&] {
    std::string t = "\"";
    for (std::size_t n = rng() % 90; n > 0; --n) t += pieces[rng() % pieces.size()];
    return t + "\"";
  };
  std::string out = "{";
  for (std::size_t n = rng() % 5; n > 0; --n) {
    if (out.size() > 1) out += ",";
    out += text() + ":";
    // From depth 4 on only strings are generated, which ends the recursion. The deepest result has
    // 9 levels, five objects with four arrays between them, far below the nesting limit.
    switch (depth < 4 ? rng() % 4 : 0) {
      case 0: out += text(); break;
      case 1: out += random_object(rng, depth + 1); break;
      // The trailing [] adds an empty container right after a nested object closes.
      case 2: out += "[" + text() + "," + random_object(rng, depth + 1) + ",[]]"; break;
      default: out += std::string(rng() % 70, ' ') + "12.5"; break;
    }
  }
  return out + "}";
}

// What the sink is handed, byte for byte.
std::vector<std::string> texts_of(std::vector<std::optional<std::string>> chunks, Result<std::uint64_t>& result) {
  ScriptedSource src(std::move(chunks));
  InputReader in(src);
  std::vector<std::string> texts;
  // Copies the text as handed over instead of using `collecting`, whose parse and dump would hide
  // a difference in whitespace or a repeated key. std::get throws if the reader hands over
  // anything but a text item.
  result = read_json_messages(in, false, [&](InputMessage&& m) -> core::Status {
    texts.emplace_back(std::get<JsonTextInput>(m).text);
    return {};
  });
  return texts;
}

// Whole blocks are split a block at a time, a byte-wise read never is:
// both must find the same objects, and the same fault.
TEST(JsonStream, BlockSplitterFindsWhatTheByteScanFinds) {
  // The fixed seed makes every run use the same inputs, so a failing round can be repeated.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::string input;
    // Two of three objects follow the previous one or precede the next with no separator, so
    // boundaries must be found from the braces alone.
    for (int i = 0; i < 20; ++i) input += random_object(rng) + (i % 3 == 0 ? "\r\n" : "");
    if (round % 10 == 9) input += "{\"cut\":\"" + std::string(100, 'x');  // never closed
    if (round % 10 == 8) {  // one level too deep
      // The object is one level and the arrays are 127, which makes 128.
      input += "{\"deep\":\"" + std::string(50, 'y') + "\",\"d\":" + std::string(127, '[') + std::string(127, ']') + "}";
    }
    SCOPED_TRACE("round " + std::to_string(round));
    Result<std::uint64_t> plain = 0, whole = 0, chunked = 0;
    const auto want = texts_of(bytewise(input), plain);
    EXPECT_EQ(texts_of({input}, whole), want);
    std::vector<std::optional<std::string>> pieces;
    for (std::size_t at = 0; at < input.size();) {
      // Between 1 and 300 bytes, cut to what is left. A piece is never empty: the loop would not
      // advance, and the source would return 0 for it, just as it does at its end.
      const std::size_t n = std::min<std::size_t>(1 + rng() % 300, input.size() - at);
      pieces.emplace_back(input.substr(at, n));
      at += n;
    }
    EXPECT_EQ(texts_of(pieces, chunked), want);
    // The byte-wise run is the reference. Both others must agree with it on success or failure,
    // then on the count or the error message.
    for (const Result<std::uint64_t>* r : {&whole, &chunked}) {
      ASSERT_EQ(r->has_value(), plain.has_value());
      if (plain) {
        EXPECT_EQ(**r, *plain);
      } else {
        EXPECT_EQ(message_of(r->error()), message_of(plain.error()));
      }
    }
    if (round % 10 == 9) {
      EXPECT_EQ(message_of(plain.error()), "incomplete JSON message");
    } else if (round % 10 == 8) {
      EXPECT_EQ(message_of(plain.error()), "invalid JSON message");
    } else {
      EXPECT_EQ(want.size(), 20u);
    }
  }
}

TEST(JsonStream, StartsInsideTheFirstObjectWhenItsBraceWasTaken) {
  // The input lacks its first opening brace, as if the caller had already read it to detect the
  // format. The reader must supply it, so the lone closing brace completes {}.
  auto r = run_json({"}{\"a\":1}"}, true);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.seen.json, (std::vector<std::string>{"{}", R"({"a":1})"}));
}

// `delivered` counts the messages the sink must have received before the fault.
struct BadCase {
  const char* name;
  std::string input;
  std::size_t delivered;
  const char* message;
};

TEST(JsonStream, RefusesMalformedInputAfterKeepingEarlierMessages) {
  // Three messages tell the faults apart. Anything but whitespace or an opening brace between
  // messages is not an object; input that ends inside an object is incomplete, as in the unclosed
  // string, where the last brace is still string content; the rest is invalid. The trailing comma
  // case has balanced braces and is still refused, after the {} before it was delivered. In the
  // UTF-8 case 0xC3 needs a continuation byte and 0x28 is not one.
  const std::vector<BadCase> cases = {
      {"array of objects", "[{}]", 0, "JSON input requires message objects"},
      {"byte-order mark", "\xEF\xBB\xBF{}", 0, "JSON input requires message objects"},
      {"vertical tab between objects", "{}\v{}", 1, "JSON input requires message objects"},
      {"letter after object", "{}x", 1, "JSON input requires message objects"},
      {"lone brace", "{", 0, "incomplete JSON message"},
      {"unclosed string", "{\"a\":\"}", 0, "incomplete JSON message"},
      {"brace closed by bracket", "{]", 0, "invalid JSON message"},
      {"trailing comma", "{}{\"a\":1,}", 1, "invalid JSON message"},
      {"nesting 128 deep", nested(128), 0, "invalid JSON message"},
      {"nesting 128 deep, innermost empty", nested(128, ""), 0, "invalid JSON message"},
      {"nesting 128 deep after a message", "{} " + nested(128, ""), 1, "invalid JSON message"},
      {"invalid utf-8 in string", "{\"a\":\"\xC3\x28\"}", 0, "invalid JSON message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_json({c.input});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(message_of(r.result.error()), c.message);
    EXPECT_EQ(r.seen.total(), c.delivered);
  }
}

TEST(JsonStream, PoolLimitRefusesALongerRecordWhileItIsRead) {
  StreamLimits limits;
  limits.pool_payload = 10;
  const std::string exact = R"({"a":"12"})";  // 10 bytes
  auto ok = run_json({exact}, false, limits);
  ASSERT_TRUE(ok.result) << ok.result.error().display();
  EXPECT_EQ(*ok.result, 1u);
  // The reader stops at the limit: the rest of the stream is never read.
  const std::string over = R"({"a":"123"})";
  // The first chunk alone is 11 bytes, one over the limit, so the error must come before the
  // megabyte of spaces is requested.
  testing::ScriptedSource src({over, std::string(1 << 20, ' '), "}"});
  InputReader in(src);
  testing::Collected seen;
  auto bad = read_json_messages(in, false, testing::collecting(seen), limits);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Usage);
  EXPECT_EQ(message_of(bad.error()), "message is larger than the pool can store");
  // The hint must carry the configured limit, here the 10 set above.
  EXPECT_EQ(bad.error().hint(), "Messages in this pool can be at most 10 bytes as stored (data and tags as Lite3, "
                                "usually longer than the JSON text). Send smaller messages, or create a larger pool "
                                "with pool create --size.");
  EXPECT_EQ(src.reads, 1u);
  EXPECT_EQ(seen.total(), 0u);
}

TEST(JsonStream, InvalidJsonNamesLineAndColumn) {
  auto r = run_json({"{\n\"a\": tru}"});
  ASSERT_FALSE(r.result);
  ASSERT_TRUE(r.result.error().source());
  EXPECT_EQ(r.result.error().source()->type(), CauseType::Json);
  EXPECT_NE(r.result.error().source()->display().find("line 2"), std::string::npos)
      << r.result.error().source()->display();
}

TEST(JsonStream, RecordLimitCountsBracesAndFailsWhenTheNextByteArrives) {
  StreamLimits limits;
  limits.text_record = 10;
  const std::string exact = R"({"a":"12"})";  // 10 bytes
  ASSERT_EQ(exact.size(), 10u);
  for (bool one_byte_reads : {false, true}) {
    // The 20 bytes pass under a limit of 10 because the limit applies to each object and starts
    // again after it.
    auto ok = run_json(one_byte_reads ? bytewise(exact + exact) : std::vector<std::optional<std::string>>{exact + exact},
                       false, limits);
    ASSERT_TRUE(ok.result);
    EXPECT_EQ(*ok.result, 2u);

    const std::string over = R"({"a":"123"})";
    auto bad = run_json(one_byte_reads ? bytewise(over) : std::vector<std::optional<std::string>>{over}, false, limits);
    ASSERT_FALSE(bad.result);
    EXPECT_EQ(message_of(bad.result.error()), "text message exceeds the record limit");
  }
  // A stream that stops at the limit is incomplete, not oversized.
  auto cut = run_json({R"({"a":"1234)"}, false, limits);
  // The cut text is exactly 10 bytes. No eleventh byte arrives to exceed the limit, so the end of
  // input decides the error.
  ASSERT_FALSE(cut.result);
  EXPECT_EQ(message_of(cut.result.error()), "incomplete JSON message");
}

TEST(JsonStream, DeliversEachObjectBeforeAskingForMoreInput) {
  Collected seen;
  std::vector<std::size_t> delivered_at_read;
  ScriptedSource src({R"({"a":1})", " {\"b\"", ":2}", std::nullopt});
  // Runs before each read returns its bytes, so it records the count the sink had reached when the
  // reader asked again.
  src.before_read = [&] { delivered_at_read.push_back(seen.total()); };
  InputReader in(src);
  auto r = read_json_messages(in, false, collecting(seen));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(message_of(r.error()), "failed to read message input");
  ASSERT_TRUE(r.error().source());
  EXPECT_EQ(r.error().source()->type(), CauseType::Io);
  // Reads 2, 3 and 4 came only after the messages before them were handed over.
  EXPECT_EQ(delivered_at_read, (std::vector<std::size_t>{0, 1, 1, 2}));
  EXPECT_EQ(seen.json, (std::vector<std::string>{R"({"a":1})", R"({"b":2})"}));
}

TEST(JsonStream, SinkFailureEndsTheStreamUnchanged) {
  Collected seen;
  ScriptedSource src({"{}{}", "{}{}"});
  InputReader in(src);
  // The sink refuses when its total plus one equals 2, so it stores the first message and fails on
  // the second.
  auto r = read_json_messages(in, false, collecting(seen, 2));
  ASSERT_FALSE(r);
  // The sink's own kind and message come back, not wrapped in a stream error, and the second chunk
  // is never requested.
  EXPECT_EQ(r.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(message_of(r.error()), "sink refused");
  EXPECT_EQ(seen.total(), 1u);
  EXPECT_EQ(src.reads, 1u);
}

}  // namespace
}  // namespace tarnwick::cli
