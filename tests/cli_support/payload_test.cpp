// Reading a stored payload back as JSON values.
#include <gtest/gtest.h>

#include "api/message.hpp"

namespace tarnwick {
using core::ErrorKind;
using core::encode_json_as_lite3;

using api::parse_payload_json;

namespace {

// Each row goes from JSON text to a lite3 document and through parse_payload_json. The tags keep
// their order, so "b" stays before "a", while the data is compared as dumped text with its keys
// sorted: "z" then "a" goes in and "a" then "z" comes out. The unknown key "extra" is passed over
// without an error.
TEST(Payload, DecodesMetaAndAnyData) {
  struct Case {
    std::string json;
    std::string meta;
    std::string data;
  } cases[] = {
      {R"({"meta":{"tags":["b","a"]},"data":{"z":1,"a":[true,null]}})", R"({"tags":["b","a"]})",
       R"({"a":[true,null],"z":1})"},
      {R"({"meta":{"tags":[]},"data":{},"extra":1})", R"({"tags":[]})", "{}"},
      {R"({"meta":{"tags":[]},"data":[1,2]})", R"({"tags":[]})", "[1,2]"},
  };
  for (const Case& c : cases) {
    auto doc = encode_json_as_lite3(c.json);
    ASSERT_TRUE(doc) << doc.error().display();
    auto p = parse_payload_json(*doc);
    ASSERT_TRUE(p) << c.json << ": " << p.error().display();
    // The parsed payload holds the tags as a plain list, so they are wrapped in an object again to
    // match the text of the row.
    EXPECT_EQ(nlohmann::json({{"tags", p->tags}}).dump(), c.meta);
    EXPECT_EQ(p->data.dump(), c.data);
  }
}

// Every row fails with the kind Corrupt, so the message is what shows which check refused it.
TEST(Payload, RefusalsInOrder) {
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"data":{}})", "missing meta"},
      {R"({"meta":[],"data":{}})", "meta is not object"},
      {R"({"meta":{},"data":{}})", "missing meta.tags"},
      {R"({"meta":{"tags":"x"},"data":{}})", "meta.tags must be array"},
      // An object passes the count and fails on its first element.
      {R"({"meta":{"tags":{"a":"b"}},"data":{}})", "meta.tags must be string array"},
      {R"({"meta":{"tags":[1]},"data":{}})", "meta.tags must be string array"},
      {R"({"meta":{"tags":["a"]}})", "missing data"},
  };
  for (const Case& c : cases) {
    auto doc = encode_json_as_lite3(c.json);
    ASSERT_TRUE(doc) << doc.error().display();
    auto p = parse_payload_json(*doc);
    ASSERT_FALSE(p) << c.json;
    EXPECT_EQ(p.error().kind(), ErrorKind::Corrupt) << c.json;
    EXPECT_EQ(p.error().message(), c.message) << c.json;
  }
}

}  // namespace
}  // namespace tarnwick
