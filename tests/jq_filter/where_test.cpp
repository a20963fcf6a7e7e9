/*
 * Checks the filters that decide whether a message is shown, from compiling expressions to the
 * verdict on a message. Each decision is made twice, once on parsed JSON and once on its text
 * through MessageValueReader, and the two must agree. Verdicts are flattened to strings so that
 * passes, non-matches and errors fit in one table. The reader is then tested alone, including its
 * use after a failed read.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jq_filter/where.hpp"

namespace tarnwick::jq_filter {
using core::ErrorKind;
using core::Result;

namespace {

// data is pasted in as raw JSON, so a string value must bring its own quotes.
nlohmann::json message(const std::string& data) {
  return nlohmann::json::parse(R"({"seq":1,"time":"2026-01-01T00:00:00Z","meta":{"tags":["a"]},"data":)" + data +
                               "}");
}

// "pass", "no" or "error: <message> | <hint>", from both input paths,
// which must agree.
std::string decide(const std::vector<std::string>& exprs, const std::string& data) {
  auto filters = compile_where_filters(exprs);
  if (!filters) return "compile error";
  auto show = [](const Result<bool>& r) {
    if (r) return std::string(*r ? "pass" : "no");
    return "error: " + *r.error().message() + " | " + r.error().hint().value_or("");
  };
  auto json = message(data);
  std::string from_json = show(apply_where_filters(*filters, json));
  MessageValueReader reader;
  // The text is dumped from the same parsed message, so a difference can only come from the input
  // path.
  std::string from_text = show(apply_where_filters_to_text(*filters, reader, json.dump()));
  EXPECT_EQ(from_json, from_text);
  return from_json;
}

TEST(WhereFilters, DecidePerMessage) {
  struct Case {
    std::vector<std::string> exprs;
    const char* data;
    const char* expected;
  };
  // One true output is enough, but an evaluation error discards an earlier true, so "true, error"
  // is a non-match. Missing keys and endless recursion also end as "no". Strings sort above
  // numbers, which lets "x" > 5 pass. Filters run in order and stop at the first that does not
  // match: after `.seq == 2` fails, the non-boolean `1` is not reported.
  const Case cases[] = {
      {{}, "1", "pass"},
      {{".data.n > 5"}, R"({"n":6})", "pass"},
      {{".data.n > 5"}, R"({"n":5})", "no"},
      {{".data.n > 5"}, R"({"n":"x"})", "pass"},
      {{".data[] > 1"}, "[]", "no"},
      {{"false, true"}, "1", "pass"},
      {{"true, error"}, "1", "no"},
      {{".data.kind == \"ping\""}, "{}", "no"},
      {{std::string(".meta.tags[0] == \"a\""), ".seq == 1"}, "1", "pass"},
      {{std::string(".seq == 2"), "1"}, "1", "no"},
      {{std::string(".seq == 1"), ".data"}, "[1]", "error: filter expression must yield booleans | Expression `.data` yielded non-boolean value: [1]"},
      {{"true, 1.0"}, "1", "error: filter expression must yield booleans | Expression `true, 1.0` yielded non-boolean value: 1"},
      {{"def f: f; f"}, "1", "no"},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.exprs, c.data), c.expected) << c.exprs.size() << " " << c.data;
}

TEST(WhereFilters, FirstNonBooleanStopsTheFilter) {
  // If the second output were computed, the endless recursion would be
  // reported as an ordinary non-match instead of the non-boolean error.
  EXPECT_EQ(decide({"1, (def f: f; f)"}, "1"),
            "error: filter expression must yield booleans | Expression `1, (def f: f; f)` yielded non-boolean value: 1");
}

TEST(WhereFilters, CompileErrorsNameTheExpression) {
  for (const char* expr : {"select(.a)", ".data.n >", " .a | length"}) {
    auto r = compile_where_filter(expr);
    ASSERT_FALSE(r) << expr;
    EXPECT_EQ(r.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(r.error().message().value_or(""), "invalid filter expression");
    const std::string hint = r.error().hint().value_or("");
    EXPECT_TRUE(hint.starts_with("Failed to parse/compile `" + std::string(expr) + "`.\nDetails: ")) << hint;
    EXPECT_TRUE(hint.ends_with("\nExample: --where '.data.kind == \"ping\"'")) << hint;
    // Two newlines make exactly three lines, so the details must stay on one line whatever the
    // compiler reports.
    EXPECT_EQ(std::count(hint.begin(), hint.end(), '\n'), 2);
  }
  // Undefined names are collected and joined with "; ", not cut off after the first.
  auto r = compile_where_filter("select(.a) | length");
  EXPECT_EQ(r.error().hint().value(),
            "Failed to parse/compile `select(.a) | length`.\nDetails: select/1 is not defined; length/0 is not "
            "defined\nExample: --where '.data.kind == \"ping\"'");
  // The first failing expression is reported; later ones are not compiled.
  auto list = compile_where_filters({".a", "nope", "@x"});
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().hint()->find("`nope`"), std::string::npos);
  EXPECT_TRUE(compile_where_filters({})->empty());
}

TEST(MessageValueReader, ReusesStorageAndKeepsKeyOrder) {
  MessageValueReader reader;
  // The repeated "b" keeps its last value, and the output is sorted by key although "b" was
  // written first.
  auto a = reader.read(R"({"b":1,"a":{"y":[1,2],"x":"s"},"b":2})");
  ASSERT_TRUE(a);
  EXPECT_EQ(format_jq_value(**a), R"({"a":{"x":"s","y":[1,2]},"b":2})");
  // The first result is a pointer obtained from the reader, so the test is done with it before the
  // same reader is used again.
  auto b = reader.read(R"({"a":[true,null,1.5,-3,18446744073709551615]})");
  ASSERT_TRUE(b);
  EXPECT_EQ(format_jq_value(**b), R"({"a":[true,null,1.5,-3,18446744073709551615]})");
  auto bad = reader.read("{nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Corrupt);
  // Too deep to convert: the message does not pass, nothing is reported.
  auto filters = compile_where_filters({"true"});
  // The filter `true` accepts whatever it is given, so the false below can only come from the
  // failed conversion. The 100-level text then shows that the reader still works afterwards.
  std::string deep = std::string(3000, '[') + std::string(3000, ']');
  EXPECT_EQ(apply_where_filters_to_text(*filters, reader, deep).value(), false);
  std::string fits = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(apply_where_filters_to_text(*filters, reader, fits).value(), true);
}

}  // namespace
}  // namespace tarnwick::jq_filter
