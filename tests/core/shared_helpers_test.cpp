/*
 * Checks the text, number, digest and time helpers that the rest of the program shares. Much of it
 * compares two routes to one answer: a fast writer with a general one, a custom JSON escape with
 * nlohmann's, a cached date with an uncached one. Fixed tables cover the edges, and generators
 * with fixed seeds cover the bulk, so a failure comes back on the next run. The append helpers add
 * to the end of the caller's string, and a refused call must leave that string as it was, which is
 * why many tests start from a non-empty output.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/digest.hpp"
#include "core/json_dump.hpp"
#include "core/json_number.hpp"
#include "core/json_string.hpp"
#include "core/rfc3339.hpp"
#include "core/utf8.hpp"
#include "platform/clock.hpp"

namespace tarnwick {
using core::CodePoint;
using core::JsonStringBytes;
using core::append_json_double;
using core::append_json_string;
using core::append_utf8;
using core::format_rfc3339_utc;
using core::is_invalid_step;
using core::is_valid_utf8;
using core::kRfc3339TextMax;
using core::lossy_utf8;
using core::message_time_of;
using core::next_code_point;
using core::parse_rfc3339;
using core::sha256_hex;

namespace {

TEST(JsonNumber, FloatsAreTheirShortestDecimalWithAFraction) {
  // A whole number keeps a ".0" so that it reads back as a float, and negative zero keeps its
  // sign. Positional form runs from 0.0001 up to just below 1e15. Outside that range an exponent
  // with at least two digits is used, as in 1e-05. JSON has no infinity, so it becomes null.
  const std::pair<double, const char*> cases[] = {
      {12.34, "12.34"},         {100.0, "100.0"},   {-0.0, "-0.0"},       {0.0, "0.0"},
      {0.166366, "0.166366"},   {0.1, "0.1"},       {1e300, "1e+300"},    {5e-324, "5e-324"},
      {1e-5, "1e-05"},          {0.0001, "0.0001"}, {1.5e-7, "1.5e-07"},  {1e15, "1e+15"},
      {123456789012345.0, "123456789012345.0"},     {2.5e21, "2.5e+21"},  {-2.5, "-2.5"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},               {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& [v, want] : cases) {
    std::string s;
    append_json_double(s, v);
    EXPECT_EQ(s, want) << v;
  }
  // Any double reads back from its text, which has no more digits than the
  // shortest form.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double v;
    // Random bits reach subnormals and extreme exponents that random decimals would rarely hit.
    // NaN and infinity are skipped because they have no decimal to read back.
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string s;
    append_json_double(s, v);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    char sci[64];
    // Without a precision, to_chars gives the fewest digits that read back to the same double,
    // which makes it the reference for length.
    const std::string shortest(sci, std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr);
    // Reduces a number to its significant digits so that layout does not matter: "0.000123" and
    // "1.23e-04" both become "123". The sign, point, exponent and outer zeros are dropped, and
    // zero itself becomes an empty string.
    auto digits = [](std::string_view t) {
      t = t.substr(0, t.find('e'));
      std::string d;
      for (char c : t) {
        if (c >= '0' && c <= '9') d += c;
      }
      d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
      while (!d.empty() && d.back() == '0') d.pop_back();
      return d;
    };
    EXPECT_EQ(digits(s), digits(shortest)) << s << " against " << shortest;
  }
}

// The short-decimal path of the float writer against its general path,
// byte for byte, over doubles of every kind: short decimals and their
// neighbours (where two decimals of one length can fit), whole numbers,
// the edges of the positional layout, and random bit patterns.
TEST(JsonNumber, ShortDecimalsAreWrittenAsTheGeneralPathWritesThem) {
  std::vector<double> corpus = {1e-4, 1e-3, 0.1, 0.5, 1.0, 9.5, 1e14, 1e15, 4503599627370496.0 / 10,
                                123456789012345.6, 999999999999999.9, 0.000123, 0.00009999, 2.5, 1.0 / 3,
                                2.0 / 3, 0.30000000000000004, 1e-4 * (1 - 1e-16), 7.0e-4, 5e-5};
  // Steps through the powers of ten on both sides of the positional range, with the doubles just
  // below and above each. The change of layout at 1e-4 and 1e15 is where the two writers could
  // most easily disagree.
  for (double p = 1e-5; p < 1e16; p *= 10) {
    corpus.push_back(p);
    corpus.push_back(std::nextafter(p, 0.0));
    corpus.push_back(std::nextafter(p, 1e300));
  }
  std::mt19937_64 rng(11);
  for (int i = 0; i < 300000; ++i) {
    // A decimal of up to 17 digits with up to 17 after the point, and the
    // doubles on either side of it.
    const std::uint64_t digits = rng() % 100'000'000'000'000'000ull >> (rng() % 57);
    const double d = static_cast<double>(digits) / std::pow(10.0, static_cast<double>(rng() % 18));
    corpus.push_back(d);
    corpus.push_back(std::nextafter(d, 0.0));
    corpus.push_back(std::nextafter(d, 1e300));
    const std::uint64_t bits = rng();
    // This value may be NaN or infinite. That is fine here, because the loop below compares the
    // texts and not the numbers.
    double any;
    std::memcpy(&any, &bits, sizeof any);
    corpus.push_back(any);
    // Near 2^52 when scaled, where value * 10^p is rounded to a half and
    // the decimal that fits is the neighbour of its nearest integer.
    const std::uint64_t wide = (1ull << 49) + rng() % ((1ull << 52) - (1ull << 49));
    const double near = static_cast<double>(wide) / std::pow(10.0, static_cast<double>(1 + rng() % 17));
    corpus.push_back(near);
    corpus.push_back(std::nextafter(near, 0.0));
    corpus.push_back(std::nextafter(near, 1e300));
    // Uniform in [0, 1): the full 17 digits mostly.
    corpus.push_back(static_cast<double>(rng() >> 11) / 9007199254740992.0);
  }
  std::size_t mismatches = 0;
  // Each round of the generator adds eight values, so about 2.4 million are written, each with
  // both signs. Mismatches are counted and only the first ten printed, which keeps a broken writer
  // from flooding the log.
  for (double v : corpus) {
    for (double x : {v, -v}) {
      char fast[core::kJsonNumberBufferSize];
      char general[core::kJsonNumberBufferSize];
      // Both writers return the end of what they wrote, so the length comes from that pointer and
      // not from a terminator.
      const std::string_view a(fast, static_cast<std::size_t>(core::write_json_double(fast, x) - fast));
      const std::string_view b(general, static_cast<std::size_t>(core::write_json_double_general(general, x) - general));
      if (a != b && ++mismatches <= 10) ADD_FAILURE() << a << " against " << b;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// ordered_json keeps the order of insertion and json sorts its keys, and dump_json has to follow
// whichever it is given. The large integer is the greatest 64-bit unsigned value, which would lose
// digits if it went through a double.
TEST(JsonDump, WritesRecordsInTheirOrderWithShortestFloats) {
  nlohmann::ordered_json record;
  record["z"] = 0.166366;
  record["a"] = {1, -2, 18446744073709551615ull, nullptr, true, "q\"\n\u0001"};
  record["m"] = nlohmann::ordered_json::object();
  EXPECT_EQ(core::dump_json(record), R"({"z":0.166366,"a":[1,-2,18446744073709551615,null,true,"q\"\n\u0001"],"m":{}})");
  const nlohmann::json sorted = {{"z", 1.0}, {"a", nlohmann::json::array()}};
  EXPECT_EQ(core::dump_json(sorted), R"({"a":[],"z":1.0})");
  const nlohmann::json bad = {{"t", "caf\xe9"}};
  // The index names the byte that broke the sequence, not the one that began it: in "a\xc3(b" the
  // lead byte at 1 is accepted and the "(" at 2 is reported. A sequence cut off by the end of the
  // text has its own message.
  for (const auto& [text, what] : {std::pair<std::string, std::string>{"caf\xe9", "incomplete UTF-8 string; last byte: 0xE9"},
                                  {"ab\x91", "invalid UTF-8 byte at index 2: 0x91"},
                                  {"a\xc3(b", "invalid UTF-8 byte at index 2: 0x28"}}) {
    try {
      (void)core::dump_json(nlohmann::json(text));
      ADD_FAILURE() << "no error for " << what;
    } catch (const nlohmann::json::type_error& e) {
      EXPECT_EQ(e.what(), "[json.exception.type_error.316] " + what);
      // The library's own dump() must fail with the same words, so code that catches its exception
      // sees no difference. If it did not throw, theirs would stay empty and the comparison would
      // fail.
      std::string theirs;
      try {
        theirs = nlohmann::json(text).dump();
      } catch (const nlohmann::json::type_error& n) {
        theirs = n.what();
      }
      EXPECT_EQ(e.what(), theirs);
    }
  }
  EXPECT_EQ(core::dump_json(bad, core::JsonDumpErrors::Replace), "{\"t\":\"caf\xEF\xBF\xBD\"}");
}

TEST(Digest, Sha256HexOfKnownText) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The lower bound is more than fifty years past 1970 in nanoseconds, so a clock that counts from
// system start, or in a larger unit, would not pass.
TEST(MessageClock, IsWholeHundredsOfNanoseconds) {
  auto now = platform::message_clock_now_ns();
  ASSERT_TRUE(now);
  const std::uint64_t t = *now;
  EXPECT_EQ(t % 100, 0u);
  EXPECT_GT(t, 1'600'000'000'000'000'000ull);
}

// Holds the input, whether it is valid UTF-8, and the same text with one U+FFFD for each byte that
// belongs to no valid sequence.
struct Utf8Case {
  std::string text;
  bool valid;
  std::string lossy;
};

TEST(Utf8, ValidityAndRepairAgree) {
  const std::string r = "\xEF\xBF\xBD";
  // Replacement goes byte by byte, not by broken sequence: "\xE2\x82x" yields two marks before the
  // x, and an overlong four-byte form yields four.
  const Utf8Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},          // a written U+FFFD stays
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\x80z", false, "a" + r + "z"},                // stray continuation byte
      {"\xC0\xAF", false, r + r},                      // overlong '/'
      {"\xE0\x80\xAF", false, r + r + r},              // overlong, three bytes
      {"\xF0\x8F\xBF\xBF", false, r + r + r + r},      // overlong, four bytes
      {"\xED\xA0\x80", false, r + r + r},              // surrogate U+D800
      {"\xF4\x90\x80\x80", false, r + r + r + r},      // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false, r + r + r + r + r},
      {"ok\xE2\x82", false, "ok" + r + r},             // cut at the end
      {"\xE2\x82x\xC3\xA9", false, r + r + "x\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
    EXPECT_EQ(lossy_utf8(c.text), c.lossy) << ::testing::PrintToString(c.text);
    // Stepping reads the same: invalid steps are exactly the replaced bytes.
    std::string stepped;
    // Walks the text by the lengths next_code_point reports. An invalid step has to cover exactly
    // one byte for the result to match the repaired text, so F0 8F BF BF takes four steps.
    for (std::size_t i = 0; i < c.text.size();) {
      const CodePoint cp = next_code_point(c.text, i);
      if (is_invalid_step(cp)) {
        append_utf8(stepped, cp.value);
      } else {
        stepped.append(c.text, i, cp.length);
      }
      i += cp.length;
    }
    EXPECT_EQ(stepped, c.lossy) << ::testing::PrintToString(c.text);
  }
}

// Both expected texts include the surrounding quotes.
struct JsonStringCase {
  std::string text;
  std::string as_is;
  std::string terminal;
};

TEST(JsonString, EscapesByForm) {
  // Each interesting byte sits inside the first eight-byte word, with whole
  // words after it.
  const std::string pad = "0123456789abcdef";
  const auto in = [&](std::string_view middle) { return "ab" + std::string(middle) + pad; };
  const auto out = [&](std::string_view middle) { return "\"ab" + std::string(middle) + pad + "\""; };
  // The two forms part ways on three kinds of input. Terminal also escapes DEL and the control
  // characters U+0080 to U+009F, and it replaces bytes that are not UTF-8, while the default form
  // passes all of these through. U+00A0 is the first code point past that control range and stays
  // as it is in both.
  const JsonStringCase cases[] = {
      {"", R"("")", R"("")"},
      {pad, "\"" + pad + "\"", "\"" + pad + "\""},
      {in("q\"b\\/"), out(R"(q\"b\\/)"), out(R"(q\"b\\/)")},
      {in(std::string("\0\x01\b\t\n\f\r\x1f", 8)), out(R"(\u0000\u0001\b\t\n\f\r\u001f)"),
       out(R"(\u0000\u0001\b\t\n\f\r\u001f)")},
      {in("\x7f"), out("\x7f"), out("\\u007f")},
      {in("\xC2\x85\xC2\xA0"), out("\xC2\x85\xC2\xA0"), out("\\u0085\xC2\xA0")},
      {in("\xE2\x80\xA8 \xC3\xA9"), out("\xE2\x80\xA8 \xC3\xA9"), out("\xE2\x80\xA8 \xC3\xA9")},
      {in("a\xFF" "b\n"), out("a\xFF" "b\\n"), out("a\xEF\xBF\xBD" "b\\n")},
      {pad + "\x7f\xC2\x9F", "\"" + pad + "\x7f\xC2\x9F\"", "\"" + pad + "\\u007f\\u009f\""},
  };
  for (const auto& c : cases) {
    std::string as_is = "x", terminal = "x";
    EXPECT_TRUE(append_json_string(as_is, c.text));
    EXPECT_TRUE(append_json_string(terminal, c.text, JsonStringBytes::Terminal));
    EXPECT_EQ(as_is, "x" + c.as_is) << ::testing::PrintToString(c.text);
    EXPECT_EQ(terminal, "x" + c.terminal) << ::testing::PrintToString(c.text);
    // nlohmann throws on invalid UTF-8, so it can serve as the reference only for valid text.
    if (is_valid_utf8(c.text)) {
      EXPECT_EQ(as_is, "x" + nlohmann::json(c.text).dump());
    }
  }
}

// The escape is written in place at the end of what the output holds:
// every byte in every position of the words, at every fill of the output's
// room, is what the value-tree writer writes.
TEST(JsonString, WritesWhatTheValueWriterWritesWhereverTheOutputEnds) {
  std::mt19937_64 rng(11);
  // The zero byte is built by count because the literal "\0" would convert to an empty string.
  // Every piece is valid UTF-8, so both forms have to succeed and agree with the library.
  static const std::vector<std::string> pieces = {"a", "\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xC3\xA9", "\xF0\x9F\x98\x80", "/"};
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // Some past the piece the escape makes room for at once.
    for (std::size_t n = i % 50 == 0 ? 3000 + rng() % 3000 : rng() % 30; n > 0; --n) text += pieces[rng() % pieces.size()];
    // A prefix of 0 to 39 characters with its spare capacity trimmed changes how much room is
    // left, so the writer has to grow the string at different points. The prefix itself must
    // survive the growth.
    std::string out(rng() % 40, 'p');
    out.shrink_to_fit();
    const std::string before = out;
    const JsonStringBytes form = i % 2 ? JsonStringBytes::AsIs : JsonStringBytes::Utf8Only;
    ASSERT_TRUE(append_json_string(out, text, form));
    ASSERT_EQ(out, before + nlohmann::json(text).dump()) << ::testing::PrintToString(text);
  }
  // A long text found not to be UTF-8 after its pieces were written still
  // leaves the output as it was.
  for (const std::string& bad : {std::string(10000, 'a') + "\xFF", "\xFF" + std::string(10000, 'a')}) {
    // The bad byte comes once after 10,000 good ones and once before them, so the output has to be
    // restored both late and early in the scan.
    std::string out = "keep";
    EXPECT_FALSE(append_json_string(out, bad, JsonStringBytes::Utf8Only));
    EXPECT_EQ(out, "keep");
  }
}

TEST(JsonString, Utf8OnlyRefusesBrokenTextAndLeavesTheOutputAlone) {
  const std::string words = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // non-ASCII inside the fast words
  // The rows place the fault after a full word, in a short tail, or in the first of two whole
  // words with no tail: three bytes plus thirteen make sixteen. That literal is split because the
  // letters after \x80 are hex digits and would otherwise be read as part of the escape.
  for (const std::string& bad : {std::string("\xC0\xAF"), words + "\xED\xA0\x80", words + "tail\x80",
                                 std::string("\xED\xA0\x80" "abcde01234567"),  // whole words only
                                 "\"quoted\"" + words + "\xF4\x90\x80\x80"}) {
    std::string out = "keep";
    EXPECT_FALSE(append_json_string(out, bad, JsonStringBytes::Utf8Only)) << ::testing::PrintToString(bad);
    EXPECT_EQ(out, "keep");
  }
  std::string out;
  EXPECT_TRUE(append_json_string(out, words + "\"", JsonStringBytes::Utf8Only));
  EXPECT_EQ(out, "\"" + words + "\\\"\"");
}

// The one-write path for plain text against the value-tree writer's
// escape, and the ASCII check of the writer: each byte that is not plain,
// at every place of strings of every length around the eight-byte words,
// in whole words and in the tail.
TEST(JsonString, PlainTextPathMatchesTheFullEscapeAtEveryPlace) {
  const std::string odd[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xC3\xA9", "\xFF"};
  // Lengths 0 to 25 cover the empty string, up to three whole words, and a tail of each size. With
  // eight odd pieces tried at every position this makes 2,600 texts.
  for (std::size_t n = 0; n <= 25; ++n) {
    const std::string base = std::string("abcdefghijklmnopqrstuvwxyz").substr(0, n);
    std::string plain = "x";
    // The third argument is written straight after the closing quote, which lets a key and its
    // colon go out in one call.
    ASSERT_TRUE(core::append_plain_json_string(plain, base, ":"));
    EXPECT_EQ(plain, "x\"" + base + "\":");
    for (std::size_t at = 0; at < n; ++at) {
      for (const std::string& b : odd) {
        // One letter is swapped for the odd piece. The two-byte character makes the text one byte
        // longer, which also shifts the letters after it within their words.
        const std::string text = base.substr(0, at) + b + base.substr(at + 1);
        for (JsonStringBytes form : {JsonStringBytes::AsIs, JsonStringBytes::Utf8Only}) {
          std::string out = "x";
          const bool written = append_json_string(out, text, form);
          if (is_valid_utf8(text)) {
            EXPECT_TRUE(written);
            EXPECT_EQ(out, "x" + nlohmann::json(text).dump()) << ::testing::PrintToString(text);
          } else if (form == JsonStringBytes::Utf8Only) {
            EXPECT_FALSE(written);
            EXPECT_EQ(out, "x");
          } else {
            // The as-is form writes an invalid byte unchanged between the quotes, where the
            // UTF-8-only form refuses the whole text.
            EXPECT_EQ(out, "x\"" + text + "\"") << ::testing::PrintToString(text);
          }
        }
        const bool high = b == "\xC3\xA9" || b == "\xFF";
        // ascii_only looks only for bytes of 0x80 and above, so quotes, backslashes and control
        // characters still pass it.
        EXPECT_EQ(core::ascii_only(text), !high) << ::testing::PrintToString(text);
        std::string refused = "x";
        // DEL is the one piece here that JSON lets stand unescaped and that is also ASCII. For the
        // others the plain path returns false and writes nothing, so a caller can go on to the
        // full escape with the same output string.
        const bool plain_byte = b == "\x7f";
        EXPECT_EQ(core::append_plain_json_string(refused, text), plain_byte) << ::testing::PrintToString(text);
        EXPECT_EQ(refused, plain_byte ? "x\"" + text + "\"" : "x");
      }
    }
  }
}

struct DateTimeCase {
  std::int64_t seconds;
  std::uint32_t nanos;
  bool with_fraction;
  // Empty when the instant has no four-digit year and so cannot be written.
  std::optional<std::string> text;
};

TEST(Rfc3339, WritesTheFourDigitYearsOnly) {
  constexpr std::int64_t kYear0 = -62'167'219'200;     // 0000-01-01T00:00:00Z
  constexpr std::int64_t kYear10000 = 253'402'300'800;  // 10000-01-01T00:00:00Z
  // Nanoseconds count forward even before 1970, so -86,401 s with 250,000,000 ns is a quarter
  // second after 23:59:59, not before it. Trailing zeros of the fraction are dropped, and a zero
  // fraction is left out altogether. The two extreme 64-bit values must give nullopt, not overflow
  // in the date arithmetic.
  const DateTimeCase cases[] = {
      {0, 0, true, "1970-01-01T00:00:00Z"},
      {-1, 0, true, "1969-12-31T23:59:59Z"},
      {-86'401, 250'000'000, true, "1969-12-30T23:59:59.25Z"},
      {951'782'400, 120'000'000, false, "2000-02-29T00:00:00Z"},
      {951'782'400, 120'000'000, true, "2000-02-29T00:00:00.12Z"},
      {kYear0, 1, true, "0000-01-01T00:00:00.000000001Z"},
      {kYear0 - 1, 0, true, std::nullopt},
      {kYear10000 - 1, 999'999'999, true, "9999-12-31T23:59:59.999999999Z"},
      {kYear10000, 0, true, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), 0, true, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), 0, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.seconds, c.nanos, c.with_fraction), c.text) << c.seconds;
    if (c.text) {
      auto back = parse_rfc3339(*c.text);
      ASSERT_TRUE(back) << *c.text;
      // Only the seconds are compared, because the row written without its fraction has lost its
      // 0.12 s. The longest row, with nine fraction digits, is 30 characters, so the buffer limit
      // has to be at least that.
      EXPECT_EQ(back->seconds, c.seconds);
      EXPECT_LE(c.text->size(), kRfc3339TextMax);
    }
  }
}

TEST(Rfc3339, ACallersDateCacheFollowsEveryChangeOfDay) {
  // One cache is carried through all the rows, so each call finds the date left by the one before.
  // The times cross midnight, stay within a day, go back a day and then jump to the last second of
  // year 9999; a cache that only looked for later days would fail on the step back.
  core::Rfc3339DateCache dates;
  const std::pair<std::int64_t, const char*> times[] = {{86399, "1970-01-01T23:59:59Z"},
                                                        {86400, "1970-01-02T00:00:00Z"},
                                                        {86401, "1970-01-02T00:00:01Z"},
                                                        {0, "1970-01-01T00:00:00Z"},
                                                        {253402300799, "9999-12-31T23:59:59Z"}};
  for (const auto& [seconds, want] : times) {
    char cached[kRfc3339TextMax], plain[kRfc3339TextMax];
    // The text fills only part of the buffer, so the returned end pointer marks where it stops.
    char* end = core::write_rfc3339_utc(cached, seconds, 0, true, &dates);
    EXPECT_EQ(std::string(cached, end), want);
    EXPECT_EQ(std::string(plain, core::write_rfc3339_utc(plain, seconds, 0, true)), want);
  }
}

// The result is a count of nanoseconds since 1970 in 64 unsigned bits. Its greatest value, 2^64 -
// 1, is 18,446,744,073 s and 709,551,615 ns, and one nanosecond more must give nullopt instead of
// wrapping to 0. An instant one nanosecond before 1970 is refused in the same way.
TEST(Rfc3339, MessageTimeOfAnInstantAtTheRangeEnds) {
  EXPECT_EQ(message_time_of({0, 0}), 0u);
  EXPECT_EQ(message_time_of({-1, 999'999'999}), std::nullopt);
  EXPECT_EQ(message_time_of({18'446'744'073, 709'551'615}), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(message_time_of({18'446'744'073, 709'551'616}), std::nullopt);
  EXPECT_EQ(message_time_of({18'446'744'074, 0}), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
