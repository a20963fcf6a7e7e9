/*
 * Checks how the query string of a tail request becomes optional numbers, an optional gap policy
 * and a list of tags, and what a refusal says. Parsing is a plain call on a string, so the tests
 * feed in a query and inspect the returned value or error. Accepted input comes first, then a
 * table of refused queries with their exact reasons.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "serve/tail_query.hpp"

namespace tarnwick::serve {
namespace {

constexpr std::string_view kPrefix = "Failed to deserialize query string: ";

TEST(TailQuery, NoQueryOrEmptyQueryHasNothing) {
  for (std::optional<std::string_view> q : {std::optional<std::string_view>{}, std::optional<std::string_view>{""}}) {
    auto parsed = parse_tail_query(q);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->since_seq || parsed->max || parsed->timeout_ms || parsed->gap_policy);
    EXPECT_TRUE(parsed->tags.empty());
  }
}

TEST(TailQuery, FieldsAndTagsAsDecoded) {
  // The unknown key `limit` and the empty pair in "&&" are skipped. %2B7 decodes to "+7", and a
  // leading plus is accepted in a number. An empty gap_policy is present with an empty value,
  // which differs from not being set.
  auto parsed = parse_tail_query("since_seq=5&max=10&tag=a&tag=b%20c&limit=3&&timeout_ms=%2B7&gap_policy=");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->since_seq, 5u);
  EXPECT_EQ(parsed->max, 10u);
  EXPECT_EQ(parsed->timeout_ms, 7u);
  EXPECT_EQ(parsed->gap_policy, "");
  EXPECT_EQ(parsed->tags, (std::vector<std::string>{"a", "b c"}));

  auto top = parse_tail_query("since_seq=18446744073709551615&gap_policy=Any+thing");
  ASSERT_TRUE(top);
  // The largest unsigned 64-bit value; the refusals table tries the number one above it.
  EXPECT_EQ(top->since_seq, 18446744073709551615u);
  EXPECT_EQ(top->gap_policy, "Any thing");
}

TEST(TailQuery, TagKeysAreComparedAfterDecodingAndExactly) {
  // ta%67 decodes to `tag` and counts, while TAG, tags and tag[] are other keys and are ignored. A
  // bare `tag` and `tag=` both add an empty tag, and repeated values are kept.
  auto parsed = parse_tail_query("TAG=x&tags=x&tag[]=x&ta%67=y&tag&tag=&tag=y");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->tags, (std::vector<std::string>{"y", "", "", "y"}));
}

TEST(TailQuery, RefusalsTable) {
  struct Case {
    std::string query;
    std::string why;
  };
  // Digits are read from left to right and the first fault is reported: 99999999999999999999x
  // overflows before the x is reached, while 1x99999999999999999999 meets the x first.
  const std::vector<Case> cases = {
      {"max=1&max=1", "duplicate field `max`"},
      {"since_seq=1&since_seq=2", "duplicate field `since_seq`"},
      {"gap_policy=continue&gap_policy=continue", "duplicate field `gap_policy`"},
      {"ti%6Deout_ms=1&timeout_ms=2", "duplicate field `timeout_ms`"},
      {"timeout_ms=", "cannot parse integer from empty string"},
      {"timeout_ms", "cannot parse integer from empty string"},
      {"timeout_ms=-1", "invalid digit found in string"},
      {"since_seq=+7", "invalid digit found in string"},  // "+" is a space
      {"max=%2B", "invalid digit found in string"},
      {"max=-", "invalid digit found in string"},
      {"max=1.5", "invalid digit found in string"},
      {"max=%2B%2B1", "invalid digit found in string"},
      {"since_seq=18446744073709551616", "number too large to fit in target type"},
      {"since_seq=99999999999999999999x", "number too large to fit in target type"},
      {"since_seq=1x99999999999999999999", "invalid digit found in string"},
      // The first fault in query order decides.
      {"max=x&max=1", "invalid digit found in string"},
      {"max=1&max=x", "duplicate field `max`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto parsed = parse_tail_query(c.query);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, 400u);
    EXPECT_EQ(parsed.error().content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(parsed.error().body, std::string(kPrefix) + c.why);
    EXPECT_TRUE(parsed.error().headers.fields().empty()) << "no version header on a framework refusal";
  }
}

}  // namespace
}  // namespace tarnwick::serve
