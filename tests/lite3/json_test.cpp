/*
 * Checks the codec beneath the document interface, which works on caller-owned byte buffers and
 * returns integer codes, 0 for success. Text goes through build() into a zeroed buffer and back
 * through to_json(), and nlohmann's dump of the same text is the reference for member order,
 * escapes and number forms. Other tests write members directly, to store values that JSON text
 * can't carry, and then check how the conversion to text refuses them. The used size set by the
 * encoder or the init call has to be passed on to every later call on that buffer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/lite3/lite3.hpp"
#include "core/lite3_codec/json.hpp"

namespace tarnwick {
using core::Lite3Type;
using core::kLite3InvalidArgument;
using core::kLite3Io;
using core::kLite3NoBufferSpace;
using core::lite3_append_json;
using core::lite3_decode_to_json_text;
using core::lite3_decode_to_pretty_json_text;
using core::lite3_element_kind;
using core::lite3_encode_json_text;
using core::lite3_init_object;
using core::lite3_put_bytes_member;
using core::lite3_put_f64_member;
using core::lite3_put_string_member;
using core::lite3_release;
using core::lite3_validate_tree;

namespace {

// An encoding attempt with its outcome. The bytes are meant to be read only when rc is 0, and then
// only the first `used` of them.
struct Built {
  std::vector<std::uint8_t> buf;
  std::size_t used = 0;
  int rc = 0;  // 0 or the codec's code
};

Built build(std::string_view text, std::size_t cap = 1 << 16) {
  Built b;
  // The buffer has its full size before the encoder runs, because the encoder gets a bare pointer
  // and a capacity and can't enlarge it.
  b.buf.assign(cap, 0);
  b.rc = lite3_encode_json_text(text, b.buf.data(), &b.used, cap);
  return b;
}

std::string to_json(const Built& b) {
  std::string out;
  // The tree is validated before it is converted. These are EXPECT checks because ASSERT can't be
  // used in a function that returns a value.
  EXPECT_EQ(lite3_validate_tree(b.buf.data(), b.used, 0, 0), 0);
  EXPECT_EQ(lite3_append_json(b.buf.data(), b.used, 0, false, out), 0);
  return out;
}

std::string nested(int levels) {
  // Three levels give "[[[]]]".
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(Lite3Json, RoundTripsMatchNlohmannDump) {
  // Output lists members in name order, byte for byte as nlohmann dumps.
  const char* texts[] = {
      R"({"b":1,"a":[true,null,"x"]})",
      R"({"k":1,"k":2})",
      R"({"y":{"z":[],"a":{}},"x":-9223372036854775808,"w":9223372036854775807})",
      R"({"f":[1.0,0.1,-2.5e-300,1e300,100.0,12.34,-0.0]})",
      R"({"esc":"q\"b\\s/\b\f\n\r\t\u0001\u001f\u007f é ☃ 😀","\u00e9":1,"é2":2,"Z":0,"a":0})",
      R"({"nul":"a\u0000b"})",
      R"([{"m":1,"l":2},[],{},"",0])",
      R"(  {"ws" : [ 1 , 2 ] }  )",
  };
  for (const char* text : texts) {
    Built b = build(text);
    ASSERT_EQ(b.rc, 0) << text;
    // nlohmann's default object type is a sorted map, so its dump lists members by the bytes of
    // their names whatever order the text had.
    nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_EQ(to_json(b), j.dump()) << text;
  }
}

// Members are ordered by their whole names in byte order, also where
// names share their first eight bytes, one name begins another, or a byte
// is past ASCII; small and large objects alike.
TEST(Lite3Json, MembersAreInByteOrderOfTheirWholeNames) {
  const char* texts[] = {
      R"({"abcdefghij":1,"abcdefgh":2,"abcdefghi":3,"abcdefgg":4,"ab":5,"a":6,"":7,"abcdefghijz":8,"\u00e9":9,"z":10,"abcdefgi":11,"abcdefgh\u00e9":12,"abcdefgh~":13})",
  };
  for (const char* text : texts) {
    Built b = build(text);
    ASSERT_EQ(b.rc, 0) << text;
    EXPECT_EQ(to_json(b), nlohmann::json::parse(text).dump()) << text;
  }
  // The fixed seed makes every run draw the same objects, so a failure can be repeated.
  std::mt19937_64 rng(5);
  const std::string letters[] = {"a", "b", "~", "\u00e9", "\u20ac"};
  for (int round = 0; round < 200; ++round) {
    nlohmann::json object = nlohmann::json::object();
    // Draws 1 to 40 members, which covers small and large objects.
    const std::size_t members = 1 + rng() % 40;
    for (std::size_t i = 0; i < members; ++i) {
      std::string name;
      // A name has 0 to 12 letters of one, two or three bytes each, so it may be empty or run well
      // past eight bytes.
      for (std::size_t n = rng() % 13; n > 0; --n) name += nlohmann::json::parse("\"" + letters[rng() % 5] + "\"").get<std::string>();
      // A name drawn twice overwrites its earlier value, so an object can end up with fewer
      // members than were drawn.
      object[name] = i;
    }
    // The dump is already sorted and compact, so it serves both as the input and as the expected
    // output.
    const std::string text = object.dump();
    Built b = build(text);
    ASSERT_EQ(b.rc, 0) << text;
    EXPECT_EQ(to_json(b), text);
  }
}

TEST(Lite3Json, NumberMapping) {
  struct Case { const char* text; Lite3Type type; };
  // Whole numbers are I64 up to 9223372036854775807, and one more turns into F64. A fraction or
  // exponent makes a number F64 even when its value is whole, as in 1.0 and 1e2.
  const Case cases[] = {
      {"[9223372036854775807]", Lite3Type::I64}, {"[9223372036854775808]", Lite3Type::F64},
      {"[-9223372036854775808]", Lite3Type::I64}, {"[1.0]", Lite3Type::F64},
      {"[1e2]", Lite3Type::F64}, {"[99999999999999999999999]", Lite3Type::F64},
      {"[0]", Lite3Type::I64},
  };
  for (const Case& c : cases) {
    Built b = build(c.text);
    ASSERT_EQ(b.rc, 0) << c.text;
    Lite3Type t{};
    ASSERT_EQ(lite3_element_kind(b.buf.data(), b.used, 0, 0, &t), 0);
    EXPECT_EQ(t, c.type) << c.text;
  }
  // Integers beyond the signed range come back as reals; names stop at NUL.
  EXPECT_EQ(to_json(build(R"({"huge":18446744073709551615,"bigger":123456789012345678901234567890,"neg":-99999999999999999999,"n\u0000cut":1})")),
            R"({"bigger":1.2345678901234568e+29,"huge":1.8446744073709552e+19,"n":1,"neg":-1e+20})");
}

TEST(Lite3Json, RefusedTexts) {
  // Covers empty text, roots that are not containers, trailing text or commas, comments, a byte
  // that is not UTF-8 and 1e400, which is past the range of a double. The last two put an integer
  // too large for 64 bits before a syntax error, so accepting the number must not hide the error
  // after it.
  const char* texts[] = {"", "   ", "1", "\"s\"", "true", "null", "[1] 2", "{} x", "[1,]",
                         "{\"a\":1,}", "[NaN]", "[Infinity]", "[1e400]", "// c\n[]", "[\"\xff\"]",
                         "{\"a\" 1}", "[01]", "[99999999999999999999] x", "[99999999999999999999,]"};
  for (const char* text : texts) {
    Built b = build(text);
    EXPECT_EQ(b.rc, kLite3InvalidArgument) << text;
  }
}

TEST(Lite3Json, NestingLimit) {
  // 32 levels is the deepest text accepted, and 33 the first refused. The 5000-level text must end
  // in the same code rather than exhaust the stack.
  EXPECT_EQ(build(nested(32)).rc, 0);
  Built b = build(nested(33));
  EXPECT_EQ(b.rc, kLite3InvalidArgument);
  EXPECT_EQ(build(nested(5000)).rc, kLite3InvalidArgument);
  // A document at the limit must also pass validation and convert back.
  EXPECT_EQ(to_json(build(nested(32))), nested(32));
}

TEST(Lite3Json, SmallBufferReportsNoSpace) {
  // The text is valid, so with only 120 bytes the result has to be the no-space code and not the
  // invalid-argument code.
  Built b = build(R"({"a":"a long enough string value to overflow"})", 120);
  EXPECT_EQ(b.rc, kLite3NoBufferSpace);
}

TEST(Lite3Json, WriterRefusesNanBadUtf8AndWritesBytesAsBase64) {
  std::vector<std::uint8_t> buf(1024, 0);
  std::size_t used = 0;
  ASSERT_EQ(lite3_init_object(buf.data(), &used, buf.size()), 0);
  const std::uint8_t four[] = {1, 2, 3, 4};
  ASSERT_EQ(lite3_put_bytes_member(buf.data(), &used, 0, buf.size(), "b4", four, 4), 0);
  // A length of zero is stored as a present member and comes out as an empty string.
  ASSERT_EQ(lite3_put_bytes_member(buf.data(), &used, 0, buf.size(), "b0", four, 0), 0);
  ASSERT_EQ(lite3_put_bytes_member(buf.data(), &used, 0, buf.size(), "b3", four, 3), 0);
  std::string out = "keep";
  ASSERT_EQ(lite3_append_json(buf.data(), used, 0, false, out), 0);
  // Three bytes fill one base64 group, "AQID". The fourth starts another group that needs two
  // padding signs, "BA==". Members come out by name, not in the order they were put.
  EXPECT_EQ(out, R"(keep{"b0":"","b3":"AQID","b4":"AQIDBA=="})");

  struct Bad { const char* what; bool nan; };
  for (Bad bad : {Bad{"nan", true}, Bad{"utf8", false}}) {
    std::vector<std::uint8_t> b(1024, 0);
    std::size_t u = 0;
    ASSERT_EQ(lite3_init_object(b.data(), &u, b.size()), 0);
    // Both writers accept the bad value, so the fault shows only in the conversion. In the string,
    // 0xC3 begins a two-byte character but "(" can't continue it.
    if (bad.nan) ASSERT_EQ(lite3_put_f64_member(b.data(), &u, 0, b.size(), "x", std::nan("")), 0);
    else ASSERT_EQ(lite3_put_string_member(b.data(), &u, 0, b.size(), "x", "\xc3("), 0);
    std::string text = "keep";
    EXPECT_EQ(lite3_append_json(b.data(), u, 0, false, text), kLite3Io) << bad.what;
    // On failure the output is left as it was, with no partial text after "keep".
    EXPECT_EQ(text, "keep");
    std::size_t n = 0;
    int code = 0;
    // This entry point signals failure with a null pointer and gives the reason through the last
    // argument.
    EXPECT_EQ(lite3_decode_to_json_text(b.data(), u, 0, &n, &code), nullptr);
    EXPECT_EQ(code, kLite3Io) << bad.what;
  }
}

TEST(Lite3Json, DecodeEntryPointsAndPrettyText) {
  Built b = build(R"({"b":[1,2],"a":{},"c":[]})");
  std::size_t n = 0;
  char* text = lite3_decode_to_json_text(b.buf.data(), b.used, 0, &n);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, n), R"({"a":{},"b":[1,2],"c":[]})");
  // The text belongs to the caller and is given back through lite3_release.
  lite3_release(text);
  text = lite3_decode_to_pretty_json_text(b.buf.data(), b.used, 0, &n);
  ASSERT_NE(text, nullptr);
  // The pretty form matches a two-space indent, with empty containers kept on one line as {} and
  // [].
  EXPECT_EQ(std::string(text, n), nlohmann::json::parse(R"({"b":[1,2],"a":{},"c":[]})").dump(2));
  lite3_release(text);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
using core::kLite3Io;
using core::lite3_append_json;
using core::lite3_encode_json_text;
using core::lite3_init_array;
using core::lite3_push_string_element;

namespace {

TEST(Lite3Json, StringEscapesAtEveryPositionMatchNlohmann) {
  // Mixes characters that need an escape with ones that must pass unchanged: 0x7F, the slash and
  // multi-byte characters.
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x98\x83", "/"};
  for (const std::string& sp : specials) {
    // The special character moves through 20 plain ones, so it meets each position of any
    // block-wise scan. At 3, for example, it follows three "a" and precedes seventeen "b".
    for (std::size_t at = 0; at <= 20; ++at) {
      std::string value = std::string(at, 'a') + sp + std::string(20 - at, 'b');
      nlohmann::json j = nlohmann::json::object();
      // The same string is both name and value, so both ways of writing it are checked.
      j[value] = value;
      const std::string text = j.dump();
      std::vector<std::uint8_t> buf(1024, 0);
      std::size_t used = 0;
      ASSERT_EQ(lite3_encode_json_text(text, buf.data(), &used, buf.size()), 0) << text;
      std::string out;
      ASSERT_EQ(lite3_append_json(buf.data(), used, 0, false, out), 0) << text;
      EXPECT_EQ(out, text);
    }
  }
  // Invalid UTF-8 after a long ASCII run is still caught.
  std::vector<std::uint8_t> buf(1024, 0);
  std::size_t used = 0;
  ASSERT_EQ(lite3_init_array(buf.data(), &used, buf.size()), 0);
  // Pushing the string succeeds although 0xFF can't occur in UTF-8; the conversion below has to
  // find it after 40 plain bytes.
  ASSERT_EQ(lite3_push_string_element(buf.data(), &used, 0, buf.size(), std::string(40, 'a') + "\xff"), 0);
  std::string out;
  EXPECT_EQ(lite3_append_json(buf.data(), used, 0, false, out), kLite3Io);
}

}  // namespace
}  // namespace tarnwick
