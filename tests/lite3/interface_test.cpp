/*
 * Exercises the interface over Lite3 documents: JSON text is encoded into a Lite3Doc, read through
 * a Lite3View, and turned back into text. A view is walked by offsets: offset 0 is the root, and
 * the offset found for one member is the base for the next lookup. The encoding tests pin how the
 * buffer grows, is reused and is kept after a failure. The rest pin the exact error messages,
 * kinds and cause codes for bad text, absent members and damaged bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/lite3/lite3.hpp"

namespace tarnwick {
using core::Error;
using core::ErrorKind;
using core::IoCause;
using core::Lite3Doc;
using core::Lite3Type;
using core::Lite3View;
using core::Result;
using core::append_lite3_json_text;
using core::array_element_kind;
using core::array_element_string;
using core::array_len;
using core::encode_json_as_lite3;
using core::kLite3MaxJsonText;
using core::lite3_key;
using core::lite3_to_json_text;
using core::member_kind;
using core::member_offset;
using core::root_member_offset;

namespace {

// Gives the code held by the error's source. The cast yields null when there is no source or it is
// of another type, and both come back as -1.
int cause_code(const Error& e) {
  auto io = std::dynamic_pointer_cast<const IoCause>(e.source());
  return io ? io->code() : -1;
}

TEST(Lite3Interface, EncodeGrowsTheBufferByDoubling) {
  // A 100-byte object fits the 256-byte first buffer.
  std::string small = R"({"name":")";
  // The opening is 9 characters and the closing 2, so 89 letters bring the text to 100. Twice that
  // is 200, below the 256-byte minimum, so 256 is the expected capacity.
  small += std::string(100 - small.size() - 2, 'p') + "\"}";
  ASSERT_EQ(small.size(), 100u);
  auto doc = encode_json_as_lite3(small);
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(doc->capacity(), 256u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(doc->data()) % 4, 0u);
  // Many short members need more than twice the text: 2x, then doubled.
  std::string many = "{";
  // The text comes to 271 characters: two braces, 5 for the first member, 6 for each of the nine
  // up to 9, and 7 for each of the thirty from 10 on.
  for (int i = 0; i < 40; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  many += "}";
  auto grown = encode_json_as_lite3(many);
  ASSERT_TRUE(grown) << grown.error().display();
  // Here twice the text, 542, is above the minimum of 256. A capacity of 1084, one doubling, would
  // pass both checks below: greater than 542 and a multiple of it.
  std::size_t first = std::max<std::size_t>(256, 2 * many.size());
  EXPECT_GT(grown->capacity(), first);
  EXPECT_EQ(grown->capacity() % first, 0u);
  EXPECT_LE(grown->size(), grown->capacity());
  auto text = lite3_to_json_text(*grown, 0);
  ASSERT_TRUE(text);
  // Names are compared as bytes, not as numbers, so "10" comes before "2".
  EXPECT_EQ(*text, R"({"0":0,"1":0,"10":0,"11":0,"12":0,"13":0,"14":0,"15":0,"16":0,"17":0,"18":0,"19":0,"2":0,"20":0,"21":0,"22":0,"23":0,"24":0,"25":0,"26":0,"27":0,"28":0,"29":0,"3":0,"30":0,"31":0,"32":0,"33":0,"34":0,"35":0,"36":0,"37":0,"38":0,"39":0,"4":0,"5":0,"6":0,"7":0,"8":0,"9":0})");
}

TEST(Lite3Interface, EncodeReusesABuffer) {
  Lite3Doc doc;
  ASSERT_TRUE(encode_json_as_lite3(R"({"a":"a fairly long string to make the first document big"})", doc));
  const std::uint8_t* buf = doc.data();
  const std::size_t cap = doc.capacity();
  ASSERT_TRUE(encode_json_as_lite3(R"({"b":1})", doc));
  // The same address and capacity show that the second, shorter document was written into the
  // existing buffer.
  EXPECT_EQ(doc.data(), buf);
  EXPECT_EQ(doc.capacity(), cap);
  EXPECT_EQ(*lite3_to_json_text(doc, 0), R"({"b":1})");
  // Nothing of the first document is left behind the second.
  for (std::size_t i = doc.size(); i < cap; ++i) ASSERT_EQ(doc.data()[i], 0) << i;
  // A failed encode leaves the document empty but keeps its buffer, which the next encode then
  // uses at the same address.
  EXPECT_FALSE(encode_json_as_lite3("[", doc));
  EXPECT_TRUE(doc.empty());
  ASSERT_TRUE(encode_json_as_lite3("[]", doc));
  EXPECT_EQ(doc.data(), buf);
  for (std::size_t i = doc.size(); i < cap; ++i) ASSERT_EQ(doc.data()[i], 0) << i;
}

TEST(Lite3Interface, EncodeErrors) {
  // A code of -1 means the cause is not checked for that case.
  struct Case { std::string text; const char* message; int code; };
  // The explicit length of 10 keeps the NUL inside the first text; without it the string would end
  // there. The last text nests 33 arrays, one more than the encoder accepts.
  const std::vector<Case> cases = {
      {std::string("{\"a\":\"x\0\"}", 10), "json contains null", -1},
      {"{\"a\":", "failed to encode json as lite3", 22},
      {"5", "failed to encode json as lite3", 22},
      {std::string(33, '[') + std::string(33, ']'), "failed to encode json as lite3", 22},
  };
  for (const Case& c : cases) {
    auto r = encode_json_as_lite3(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(r.error().message(), c.message);
    if (c.code >= 0) {
      EXPECT_EQ(cause_code(r.error()), c.code);
      EXPECT_EQ(r.error().cause_texts().at(0), "lite3 error 22 (invalid argument)");
    }
  }
}

TEST(Lite3Interface, TextTooLongIsRefusedAtOnce) {
  // Blanks alone would also be refused as invalid JSON, with a different message and a cause. The
  // size message with no source shows that the length is tested before the text is parsed.
  std::string text(kLite3MaxJsonText + 1, ' ');
  auto r = encode_json_as_lite3(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lite3 buffer exceeded max size");
  EXPECT_EQ(r.error().source(), nullptr);
}

TEST(Lite3Interface, Accessors) {
  auto doc = encode_json_as_lite3(R"({"meta":{"tags":["a","b",3,"\u00e9"]},"data":{"x":1}})");
  ASSERT_TRUE(doc);
  Lite3View v(*doc);
  auto meta = root_member_offset(v, "meta");
  ASSERT_TRUE(meta);
  auto tags = member_offset(v, *meta, "tags");
  ASSERT_TRUE(tags);
  EXPECT_EQ(*member_kind(v, 0, "data"), Lite3Type::Object);
  // The same length call serves arrays and objects: four tags here, two root members below.
  EXPECT_EQ(*array_len(v, *tags), 4u);
  EXPECT_EQ(*array_len(v, 0), 2u);  // objects count members
  EXPECT_EQ(*array_element_kind(v, *tags, 2), Lite3Type::I64);
  EXPECT_EQ(*array_element_string(v, *tags, 0), "a");
  EXPECT_EQ(*array_element_string(v, *tags, 3), "\u00e9");
  auto data = root_member_offset(v, "data");
  EXPECT_EQ(*lite3_to_json_text(v, *data), R"({"x":1})");
  // Appending keeps what the string already holds, so the opening bracket must survive.
  std::string out = "[";
  ASSERT_TRUE(append_lite3_json_text(v, *data, out));
  EXPECT_EQ(out, R"([{"x":1})");

  struct Case { const char* what; Result<std::uint32_t> r; const char* message; };
  std::vector<std::uint8_t> shifted(doc->size() + 4);
  // Copying to one byte past the start of the storage gives a view whose data is not aligned to 4
  // bytes. The lookup in it reports a missing key.
  std::memcpy(shifted.data() + 1, doc->data(), doc->size());
  Lite3View odd(shifted.data() + 1, doc->size());
  // Success maps to an empty string, so a lookup that wrongly succeeds fails the comparison
  // instead of reading an error that isn't there.
  auto kind_msg = [](Result<Lite3Type> r) { return r ? std::string() : *r.error().message(); };
  EXPECT_EQ(kind_msg(member_kind(v, 0, "absent")), "missing key");
  // Looking up a name in an array, in a view cut to 95 bytes or in misaligned data gives the same
  // message as an absent name.
  EXPECT_EQ(kind_msg(member_kind(v, *tags, "a")), "missing key");
  EXPECT_EQ(kind_msg(member_kind(Lite3View(doc->data(), 95), 0, "meta")), "missing key");
  EXPECT_EQ(kind_msg(member_kind(odd, 0, "meta")), "missing key");
  EXPECT_EQ(kind_msg(member_kind(v, 0, std::string_view("me\0ta", 5))), "key contains null");
  EXPECT_EQ(kind_msg(array_element_kind(v, *tags, 9)), "invalid array index");
  EXPECT_EQ(root_member_offset(v, "nope").error().message(), "missing key");
  EXPECT_EQ(array_len(v, 3).error().message(), "invalid array");
  // Element 2 is the number 3, so asking for it as a string fails, and the error is of the Corrupt
  // kind rather than Usage.
  EXPECT_EQ(array_element_string(v, *tags, 2).error().message(), "missing or invalid array item");
  EXPECT_EQ(array_element_string(v, *tags, 2).error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(lite3_key(std::string_view("a\0b", 3)).error().message(), "key contains null");
  EXPECT_EQ(*lite3_key("ab"), "ab");

  // A stored count larger than the view's length.
  std::vector<std::uint8_t> forged(doc->data(), doc->data() + doc->size());
  // The count sits above the low six bits of its word. For a document of 1000 bytes the word would
  // be 1001 * 64 = 64064, claiming one element more than the view has bytes.
  const std::uint32_t huge = static_cast<std::uint32_t>(forged.size() + 1) << 6;
  std::memcpy(forged.data() + *tags + 32, &huge, 4);
  EXPECT_EQ(array_len(Lite3View(forged.data(), forged.size()), *tags).error().message(),
            "array count exceeds payload size");
  // Damage makes the text conversion fail.
  forged = std::vector<std::uint8_t>(doc->data(), doc->data() + doc->size());
  forged[forged.size() - 2] = 0xFF;
  // The view ends three bytes before the document does, so the conversion meets a truncated
  // document.
  EXPECT_EQ(lite3_to_json_text(Lite3View(forged.data(), forged.size() - 3), 0).error().message(),
            "failed to decode lite3");
}

}  // namespace
}  // namespace tarnwick
