// The tape reader against simdjson's parser: every text the reader takes
// gives the parser's document word for word and byte for byte, and the
// payload and echo made from it are the parser's; every text the parser
// refuses, the reader refuses too.
#include <simdjson.h>

#include <random>

#include "core/lite3_codec/json_tape.hpp"
#include "fixtures.hpp"
#include "support/message_corpus.hpp"

namespace tarnwick::cli {
namespace {

using core::JsonTapeReader;

// Words of the tape, the root words included.
std::size_t tape_words(const simdjson::dom::document& doc) {
  return static_cast<std::size_t>(doc.tape[0] & simdjson::internal::JSON_VALUE_MASK);
}

// The first difference between two documents of the same text, or "".
std::string document_difference(const simdjson::dom::document& want, const simdjson::dom::document& got) {
  const std::size_t n = tape_words(want);
  if (tape_words(got) != n) return "tape length " + std::to_string(tape_words(got)) + ", want " + std::to_string(n);
  std::size_t strings = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (want.tape[i] != got.tape[i]) return "tape word " + std::to_string(i);
    const auto type = static_cast<char>(want.tape[i] >> 56);
    if (type == 'l' || type == 'u' || type == 'd') {
      ++i;
      if (i < n && want.tape[i] != got.tape[i]) return "number word " + std::to_string(i);
    } else if (type == '"') {
      const std::size_t at = want.tape[i] & simdjson::internal::JSON_VALUE_MASK;
      std::uint32_t len = 0;
      std::memcpy(&len, want.string_buf.get() + at, 4);
      strings = std::max(strings, at + 4 + len + 1);
    }
  }
  // The strings follow one another: the buffer up to the end of the last.
  if (std::memcmp(want.string_buf.get(), got.string_buf.get(), strings) != 0) return "string buffer";
  return "";
}

struct Reading {
  bool taken = false;        // the tape reader took the text
  bool parser_took = false;  // the parser read it without error
  std::string difference;    // between the two documents, when both read it
};

struct Readers {
  simdjson::dom::parser parser;
  JsonTapeReader tape;
  std::string padded;

  Reading read(std::string_view text) {
    Reading r;
    simdjson::dom::element root;
    r.taken = tape.parse(text, root);
    padded.assign(text);
    padded.reserve(padded.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::element want;
    r.parser_took = !parser.parse(padded.data(), padded.size(), false).get(want);
    if (r.taken && r.parser_took) r.difference = document_difference(parser.doc, tape.document());
    return r;
  }
};

// What the test asks of every text: taken only when the parser reads it
// too, and then to the same document.
void expect_same_document(Readers& readers, std::string_view text) {
  const Reading r = readers.read(text);
  if (!r.taken) return;
  EXPECT_TRUE(r.parser_took) << "the tape reader took what the parser refuses: " << text;
  EXPECT_EQ(r.difference, "") << text;
}

// `inner` inside `levels` objects and arrays in turn, an object outermost.
std::string levels_deep(int levels, std::string_view inner) {
  std::string out(inner);
  for (int i = levels - 1; i >= 0; --i) out = (i % 2 ? "[" : "{\"k\":") + out + (i % 2 ? "]" : "}");
  return out;
}

TEST(JsonTape, TakesTheCorpusAndReadsItAsTheParserDoes) {
  Readers readers;
  std::size_t taken = 0, total = 0;
  for (const auto& e : tarnwick::testing::message_corpus()) {
    SCOPED_TRACE(e.label);
    const Reading r = readers.read(e.text);
    ++total;
    taken += r.taken;
    if (r.taken) {
      EXPECT_TRUE(r.parser_took);
      EXPECT_EQ(r.difference, "");
    }
  }
  // The corpus holds some texts the reader leaves to the parser (integers
  // past the signed range, reals of many digits, subnormals); the rest it
  // must take, or the one-shot path would not be taken at all.
  EXPECT_GT(taken * 10, total * 8) << taken << " of " << total;
}

// The edges of JSON and of the two readers' agreement: whether the tape
// reader takes each text, and that it reads the ones it takes as the parser.
TEST(JsonTape, OddTextsAreTakenOnlyWhereTheReadersAgree) {
  const struct {
    std::string text;
    bool taken;
  } cases[] = {
      {"{}", true},
      {"[]", true},
      {" \t\r\n{ \"a\" : 1 , \"b\" :\t[ 1 ,2 ] , \"c\":{ } }\r\n ", true},
      {"{\f}", false},
      {"{\"a\":1,\"a\":2,\"a\":{\"a\":3}}", true},  // repeated names stay on the tape
      {R"({"":0,"\u0000":1})", true},
      {R"({"n":[0,-1,7,-9223372036854775808,9223372036854775807]})", true},
      {R"({"n":9223372036854775808})", false},  // the parser's unsigned integer
      {R"({"n":-9223372036854775809})", false},
      {R"({"n":18446744073709551616})", false},
      {R"({"n":-0})", false},  // read again as -0.0 by the parser's callers
      {R"({"n":[-0.0,0.0,0e7,0.000e-3,-0e0]})", true},
      {R"({"n":[1.5,-1.5,1e5,1E5,1e+5,1e-5,1.0e2,0.394823,123456.789e-3]})", true},
      {R"({"n":[1.7976931348623157e308,2.2250738585072014e-308,4.9406564584124654e-300]})", true},
      {R"({"n":1.7976931348623159e308})", false},  // beyond the largest double
      {R"({"n":1e309})", false},
      {R"({"n":2.225e-308})", false},  // subnormal
      {R"({"n":5e-324})", false},
      {R"({"n":1e-400})", false},
      {R"({"n":1e999})", false},
      {R"({"n":1e0999})", false},  // four exponent digits
      {R"({"n":1.234567890123456789})", true},  // 19 digits
      {R"({"n":1.2345678901234567890})", false},  // 20
      {R"({"n":12345678901234567890.5})", false},
      {R"({"n":9007199254740993.0})", true},  // halfway, rounds to even
      {R"({"n":0.1e1,"m":100e-2,"o":7e22,"p":8.589973e9})", true},
      {R"({"n":01})", false},
      {R"({"n":1.})", false},
      {R"({"n":.5})", false},
      {R"({"n":-})", false},
      {R"({"n":+1})", false},
      {R"({"n":1e})", false},
      {R"({"n":1e+})", false},
      {R"({"n":-01})", false},
      {R"({"n":0x10})", false},
      {R"({"n":Infinity})", false},
      {R"({"n":NaN})", false},
      {R"({"b":[true,false,null]})", true},
      {R"({"b":tru})", false},
      {R"({"b":truex})", false},
      {R"({"b":nul})", false},
      {R"({"b":True})", false},
      {R"({"s":"\"\\\/\b\f\n\r\t"})", true},
      {R"({"s":"\u00e9\u20AC\uD83D\uDE00\ud83d\ude00\u0000\u007f"})", true},
      {R"({"s":"\uD800"})", false},
      {R"({"s":"\uDC00"})", false},
      {R"({"s":"\uD800\u0041"})", false},
      {R"({"s":"\uD800x"})", false},
      {R"({"s":"\u12G4"})", false},
      {R"({"s":"\u12"})", false},
      {R"({"s":"\x"})", false},
      {R"({"s":"\'"})", false},
      {"{\"s\":\"a\x01\"}", false},
      {"{\"s\":\"a\tb\"}", false},
      {"{\"s\":\"\x7f\"}", true},
      {"{\"s\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}", true},
      {"{\"s\":\"\xc0\x80\"}", false},          // overlong
      {"{\"s\":\"\xed\xa0\x80\"}", false},      // a surrogate
      {"{\"s\":\"\xf4\x90\x80\x80\"}", false},  // past U+10FFFF
      {"{\"s\":\"\xe2\x82\"}", false},          // cut
      {"{\"s\":\"\xff\"}", false},
      {"{\"\xc3\xa9\\n\":1}", true},
      {R"({"s":"unterminated})", false},
      {R"({"a":1,})", false},
      {R"({"a":[1,]})", false},
      {R"({"a" 1})", false},
      {R"({"a":})", false},
      {R"({1:2})", false},
      {R"({"a":1}{})", false},
      {R"({"a":1} x)", false},
      {R"({"a":1)", false},
      {R"(["a"])", true},
      {"1", false},  // the parser's scalar roots are left to it
      {R"("s")", false},
      {"", false},
      {"   ", false},
      {levels_deep(127, "1"), true},
      {levels_deep(128, "1"), false},
      {levels_deep(127, "[]"), false},
  };
  Readers readers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Reading r = readers.read(c.text);
    EXPECT_EQ(r.taken, c.taken);
    if (r.taken) {
      EXPECT_TRUE(r.parser_took);
      EXPECT_EQ(r.difference, "");
    }
  }
}

// Texts of many short strings and numbers fill the tape and the string
// buffer to the parser's own bounds.
TEST(JsonTape, DenseTextsFitTheRoomTheyAreGiven) {
  Readers readers;
  for (std::size_t n : {1u, 2u, 3u, 64u, 1000u, 5000u}) {
    std::string strings = "[", keys = "{", numbers = "[", empties = "[";
    for (std::size_t i = 0; i < n; ++i) {
      const char* sep = i ? "," : "";
      strings += std::string(sep) + "\"\"";
      keys += std::string(sep) + "\"\":\"\"";
      numbers += std::string(sep) + "0";
      empties += std::string(sep) + "[]";
    }
    for (std::string text : {strings + "]", keys + "}", numbers + "]", empties + "]"}) {
      SCOPED_TRACE(text.substr(0, 20) + " of " + std::to_string(n));
      const Reading r = readers.read(text);
      EXPECT_TRUE(r.taken);
      EXPECT_EQ(r.difference, "");
    }
  }
}

// Damaged texts: every byte of corpus messages replaced, dropped or
// doubled in turn, and random bytes put in, are taken only when the
// parser reads them too, and then as it does.
TEST(JsonTape, DamagedTextsAreTakenOnlyWhereTheParserReadsThemTheSame) {
  Readers readers;
  const std::string seeds[] = {
      R"({"data":{"n":1,"kind":"tick","host":"web-04","v":0.394823,"ok":true},"meta":{"tags":["t"]}})",
      R"({"data":{"s":"\u00e9\n\ud83d\ude00","a":[-12,3.5e-7,null,{}]},"seq":4})",
  };
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '-', '0', '9', '.', 'e', 'u', ' ', '\x01',
                               '\x80', '\xc3', '\xff'};
  for (const std::string& seed : seeds) {
    for (std::size_t i = 0; i < seed.size(); ++i) {
      for (char c : replacements) {
        std::string t = seed;
        t[i] = c;
        expect_same_document(readers, t);
      }
      expect_same_document(readers, seed.substr(0, i) + seed.substr(i + 1));
      expect_same_document(readers, seed.substr(0, i + 1) + seed.substr(i));
    }
  }
  std::mt19937_64 rng(60);
  for (int round = 0; round < 3000; ++round) {
    std::string t = seeds[round % 2];
    for (int k = 0; k < 3; ++k) t[rng() % t.size()] = static_cast<char>(rng());
    expect_same_document(readers, t);
  }
}

// A random JSON value: numbers of every form (integers near the edges of
// the signed range, reals of 1 to 21 digits with and without exponents),
// strings with escapes and multi-byte characters, and nesting.
std::string random_json(std::mt19937_64& rng, int depth) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto digits = [&](std::size_t n) {
    std::string d;
    for (std::size_t i = 0; i < n; ++i) d += static_cast<char>('0' + pick(10));
    return d;
  };
  switch (depth > 3 ? pick(6) : pick(8)) {
    case 0: return pick(2) ? "true" : (pick(2) ? "false" : "null");
    case 1: {
      static const char* edges[] = {"9223372036854775807", "-9223372036854775808", "9223372036854775806", "0", "-1"};
      if (pick(4) == 0) return edges[pick(5)];
      std::string n = pick(3) ? "" : "-";
      const std::string d = digits(1 + pick(19));
      return n + (d[0] == '0' ? "1" + d.substr(1) : d);
    }
    case 2:
    case 3: {
      std::string n = pick(3) ? "" : "-";
      n += pick(3) ? std::to_string(pick(1000)) : "0";
      if (pick(4)) n += "." + digits(1 + pick(18));
      if (pick(3) == 0) {
        n += pick(2) ? "e" : "E";
        if (pick(2)) n += pick(2) ? "-" : "+";
        n += std::to_string(pick(330));
      }
      return n;
    }
    case 4:
    case 5: {
      static const char* pieces[] = {"a", "Z", " ", R"(\\)", R"(\")", R"(\/)", R"(\b)", R"(\f)", R"(\n)", R"(\r)",
                                     R"(\t)", R"(\u0000)", R"(\u001f)", R"(\u00e9)", R"(\u20ac)", R"(\ud83d\ude00)",
                                     R"(\uDBFF\uDFFF)", R"(\uFFFF)", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                     "\x7f", "~"};
      std::string str = "\"";
      for (std::size_t i = pick(12); i > 0; --i) str += pieces[pick(std::size(pieces))];
      return str + "\"";
    }
    case 6: {
      std::string a = "[";
      for (std::size_t i = pick(5); i > 0; --i) a += random_json(rng, depth + 1) + (i > 1 ? "," : "");
      return a + "]";
    }
    default: {
      std::string o = "{";
      for (std::size_t i = pick(5); i > 0; --i) {
        o += "\"k" + std::to_string(pick(4)) + "\":" + random_json(rng, depth + 1) + (i > 1 ? "," : "");
      }
      return o + "}";
    }
  }
}

TEST(JsonTape, RandomDocumentsAreReadAsTheParserReadsThem) {
  Readers readers;
  std::mt19937_64 rng(62);
  std::size_t taken = 0;
  constexpr int kDocuments = 20000;
  for (int i = 0; i < kDocuments; ++i) {
    const std::string text = "{\"data\":" + random_json(rng, 0) + "}";
    const Reading r = readers.read(text);
    taken += r.taken;
    if (r.taken) {
      EXPECT_TRUE(r.parser_took) << text;
      EXPECT_EQ(r.difference, "") << text;
    }
  }
  EXPECT_GT(taken, kDocuments / 4u);
}

// The payloads the feed path makes, and the echo of their data, are the
// same from either reader's document, as complete messages and as --data.
TEST(JsonTape, PayloadsAndEchoesAreTheParsersByteForByte) {
  Readers readers;
  std::size_t compared = 0;
  for (const auto& e : tarnwick::testing::message_corpus()) {
    SCOPED_TRACE(e.label);
    simdjson::dom::element from_tape;
    if (!readers.tape.parse(e.text, from_tape)) continue;
    readers.padded.assign(e.text);
    readers.padded.reserve(readers.padded.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::element from_parser;
    ASSERT_FALSE(readers.parser.parse(readers.padded.data(), readers.padded.size(), false).get(from_parser));
    for (bool data_mode : {false, true}) {
      PayloadBuilder want_builder, got_builder;
      const std::vector<std::string> tags = {"x"};
      JsonTextInput want_in{e.text, &from_parser}, got_in{e.text, &from_tape};
      InputMessage want_message = want_in, got_message = got_in;
      auto want = want_builder.build(want_message, data_mode, tags, true);
      auto got = got_builder.build(got_message, data_mode, tags, true);
      ASSERT_EQ(want.has_value(), got.has_value());
      if (!want) {
        EXPECT_EQ(want.error().display(), got.error().display());
        continue;
      }
      EXPECT_TRUE(std::equal(want->begin(), want->end(), got->begin(), got->end()));
      EXPECT_EQ(want_builder.echo_data(), got_builder.echo_data());
      ++compared;
    }
  }
  EXPECT_GT(compared, 20u);
}

}  // namespace
}  // namespace tarnwick::cli
