/*
 * Checks how jq values are printed, ordered, computed with, parsed, indexed and converted from
 * JSON. Most cases run one operation and compare its printed form, so the formatter covered by the
 * first test underlies the later ones. Failures come back inside a JqResult and are compared by
 * their display text. Integers are 128 bits wide, and many cases sit on the edge where a result no
 * longer fits and becomes a double.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helpers.hpp"

namespace tarnwick::jq_filter {
namespace {

using testing::json_value;

// The "!" keeps an error apart from every value: a string value prints in quotes, so no value
// starts with that character.
std::string show(const JqResult<JqValue>& r) { return r ? format_jq_value(*r) : "!" + r.error().display(); }

TEST(JqValueDisplay, FormatsEveryVariant) {
  struct Case {
    JqValue value;
    const char* text;
  };
  // Doubles print without an exponent, and a whole double looks like an integer (1.0 gives 1), so
  // other tests must ask is_int() to tell them apart. In strings 0x01 is escaped, while 0x7f and
  // the UTF-8 bytes pass through. Object keys come out in byte order, "B" before "a".
  const Case cases[] = {
      {JqValue::null(), "null"},
      {JqValue::boolean(false), "false"},
      {JqValue::integer(-42), "-42"},
      {JqValue::integer(kInt128Max), "170141183460469231731687303715884105727"},
      {JqValue::integer(kInt128Min), "-170141183460469231731687303715884105728"},
      {JqValue::floating(1.0), "1"},
      {JqValue::floating(-0.0), "-0"},
      {JqValue::floating(12.34), "12.34"},
      {JqValue::floating(1e21), "1000000000000000000000"},
      {JqValue::floating(1e-7), "0.0000001"},
      {JqValue::floating(std::nan("")), "NaN"},
      {JqValue::floating(-INFINITY), "-inf"},
      {JqValue::string("a\"b\\c\n\t\x01\x7f\xc3\xa9"), "\"a\\\"b\\\\c\\n\\t\\u0001\x7f\xc3\xa9\""},
      {json_value(R"({"b":[1,2.5,{}],"a":"x","B":null})"), R"({"B":null,"a":"x","b":[1,2.5,{}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_jq_value(c.value), c.text);
}

TEST(JqValueOrder, EqualityAndTotalOrder) {
  auto v = json_value;
  EXPECT_TRUE(jq_values_equal(JqValue::integer(1), JqValue::floating(1.0)));
  EXPECT_TRUE(jq_values_equal(JqValue::integer(0), JqValue::floating(-0.0)));
  // Unlike the built-in ==, this equality is total: a NaN equals itself, but its sign bit still
  // counts.
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(jq_values_equal(JqValue::floating(nan), JqValue::floating(nan)));
  EXPECT_FALSE(jq_values_equal(JqValue::floating(nan), JqValue::floating(-nan)));
  EXPECT_FALSE(jq_values_equal(v("[1]"), v("[1,0]")));
  EXPECT_TRUE(jq_values_equal(v(R"({"a":1,"b":[2]})"), v(R"({"b":[2.0],"a":1})")));
  // Each value is less than the next.
  const char* ascending[] = {"null", "false", "true", "-1", "0", "0.5", "\"\"", "\"a\"", "\"ab\"", "\"b\"",
                             "[]", "[1]", "[1,0]", "[2]", "{}", R"({"a":1})", R"({"a":1,"b":0})", R"({"a":2})"};
  // Both directions are checked for each neighbouring pair. The first differing entry decides
  // before the length does, so [1,0] sorts below [2] and {"a":1,"b":0} below {"a":2}.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_TRUE(compare_jq_values(v(ascending[i]), v(ascending[i + 1])) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_jq_values(v(ascending[i + 1]), v(ascending[i])) > 0);
  }
}

TEST(JqValueOrder, NumbersCompareExactly) {
  auto i = [](Int128 x) { return JqNumber::from_int(x); };
  auto f = [](double x) { return JqNumber::from_float(x); };
  // 9007199254740993 is 2^53 + 1, which no double can hold. Converting the integer to double first
  // would round it to 2^53 and report the two as equal.
  EXPECT_TRUE(compare_jq_numbers(i(9007199254740993), f(9007199254740992.0)) > 0);
  EXPECT_TRUE(compare_jq_numbers(f(9007199254740992.0), i(9007199254740993)) < 0);
  EXPECT_TRUE(compare_jq_numbers(f(3.0), i(3)) == 0);
  EXPECT_TRUE(compare_jq_numbers(f(2.5), i(3)) < 0);
  EXPECT_TRUE(compare_jq_numbers(f(-2.5), i(-3)) > 0);
  // This double is 2^127, exactly one above kInt128Max, so casting it to Int128 before comparing
  // would overflow.
  EXPECT_TRUE(compare_jq_numbers(f(1.7014118346046923e38), i(kInt128Max)) > 0);
  EXPECT_TRUE(compare_jq_numbers(f(-1e39), i(kInt128Min)) < 0);
  double nan = std::numeric_limits<double>::quiet_NaN();
  // The sign of a NaN places it: a positive one lies above infinity, a negative one below minus
  // infinity.
  EXPECT_TRUE(compare_jq_numbers(f(nan), i(kInt128Max)) > 0);
  EXPECT_TRUE(compare_jq_numbers(f(-nan), f(-INFINITY)) < 0);
  EXPECT_TRUE(compare_jq_numbers(f(nan), f(INFINITY)) > 0);
}

TEST(JqValueArithmetic, ResultsAndErrors) {
  auto I = [](Int128 x) { return JqValue::integer(x); };
  auto F = [](double x) { return JqValue::floating(x); };
  // The sum does not fit 128 bits and becomes the double 2^127. Its shortest digits are printed
  // and padded with zeros, hence the difference from the exact integer.
  EXPECT_EQ(show(add(I(kInt128Max), I(1))), "170141183460469230000000000000000000000");
  EXPECT_FALSE(add(I(kInt128Max), I(1))->as_num().is_int());
  EXPECT_TRUE(add(I(2), I(3))->as_num().is_int());
  // Division gives a double even when it is exact: 4 / 2 prints as 2 but is not an integer.
  // Dividing by zero is not an error either.
  EXPECT_EQ(show(divide(I(7), I(2))), "3.5");
  EXPECT_FALSE(divide(I(4), I(2))->as_num().is_int());
  EXPECT_EQ(show(divide(I(1), I(0))), "inf");
  EXPECT_EQ(show(divide(I(0), I(0))), "NaN");
  EXPECT_EQ(show(remainder(I(7), I(0))), "NaN");
  EXPECT_EQ(show(remainder(I(-7), I(2))), "-1");
  EXPECT_EQ(show(remainder(F(7.5), I(2))), "1.5");
  // The quotient would be 2^127, which overflows Int128, so this pair cannot go through integer
  // remainder. The "-0" shows that the result is a double carrying the dividend's sign.
  EXPECT_EQ(show(remainder(I(kInt128Min), I(-1))), "-0");
  EXPECT_EQ(show(multiply(I(kInt128Max), I(2))), "340282366920938500000000000000000000000");
  EXPECT_EQ(show(subtract(I(kInt128Min), I(1))), "-170141183460469230000000000000000000000");
  EXPECT_EQ(show(negate(I(kInt128Min))), "170141183460469230000000000000000000000");
  EXPECT_EQ(show(negate(F(0.0))), "-0");
  EXPECT_EQ(show(add(JqValue::string("a"), JqValue::string("b"))), "\"ab\"");
  EXPECT_EQ(show(add(json_value("[1]"), json_value("[2,3]"))), "[1,2,3]");
  // Stricter than standard jq, where null + 1 is 1, {} + {} is {} and a string times a number
  // repeats the string.
  EXPECT_EQ(show(add(JqValue::null(), I(1))), "!cannot calculate null + 1");
  EXPECT_EQ(show(add(json_value("{}"), json_value("{}"))), "!cannot calculate {} + {}");
  EXPECT_EQ(show(multiply(JqValue::string("a"), I(2))), "!cannot calculate \"a\" * 2");
  EXPECT_EQ(show(negate(JqValue::string("x"))), "!cannot use \"x\" as number");
}

TEST(JqValueLiterals, IntegersFloatsAndFailures) {
  // The sign has to count in the range check: 2^127 is one too large and turns into a double,
  // while -2^127 is still an integer.
  EXPECT_TRUE(parse_number_literal("170141183460469231731687303715884105727")->as_num().is_int());
  EXPECT_FALSE(parse_number_literal("170141183460469231731687303715884105728")->as_num().is_int());
  EXPECT_TRUE(parse_number_literal("-170141183460469231731687303715884105728")->as_num().is_int());
  EXPECT_EQ(show(parse_number_literal("+12")), "12");
  EXPECT_EQ(show(parse_number_literal("1.5e3")), "1500");
  EXPECT_EQ(show(parse_number_literal("1e400")), "inf");
  EXPECT_EQ(show(parse_number_literal("1x")), "!invalid float literal");
  EXPECT_EQ(show(parse_number_literal("")), "!cannot parse float from empty string");
}

TEST(JqValueIndexing, IndexSliceIterateAndObjects) {
  JqValue arr = json_value("[1,2,3]");
  JqValue obj = json_value(R"({"a":1})");
  auto ix = [](const JqValue& v, const JqValue& k) { return show(index_value(v, k)); };
  EXPECT_EQ(ix(obj, JqValue::string("a")), "1");
  // A missing key is an error here, not null as in standard jq.
  EXPECT_EQ(ix(obj, JqValue::string("missing")), "!cannot index {\"a\":1} with \"missing\"");
  // Negative indexes count from the end: -1 becomes 3 - 1 = 2, while -4 becomes -1, which fails
  // with a different message than an index past the end.
  EXPECT_EQ(ix(arr, JqValue::integer(-1)), "3");
  EXPECT_EQ(ix(arr, JqValue::integer(5)), "!cannot index [1,2,3] with 5");
  EXPECT_EQ(ix(arr, JqValue::integer(-4)), "!out of range integral type conversion attempted");
  EXPECT_EQ(ix(arr, JqValue::floating(1.5)), "!cannot use 1.5 as integer");
  EXPECT_EQ(ix(arr, JqValue::string("a")), "!cannot index [1,2,3] with \"a\"");
  EXPECT_EQ(ix(JqValue::null(), JqValue::string("a")), "!cannot index null with \"a\"");
  auto sl = [&](std::optional<Int128> a, std::optional<Int128> b) {
    JqValue x = a ? JqValue::integer(*a) : JqValue();
    JqValue y = b ? JqValue::integer(*b) : JqValue();
    // A null pointer means an open bound. x and y outlive the call, so their addresses stay valid
    // during it.
    return show(slice_value(arr, a ? &x : nullptr, b ? &y : nullptr));
  };
  // Bounds are clamped instead of refused: 2 to 1 is empty, -2 starts at position 1, and 100 ends
  // at 3.
  EXPECT_EQ(sl(2, 1), "[]");
  EXPECT_EQ(sl(-2, std::nullopt), "[2,3]");
  EXPECT_EQ(sl(std::nullopt, 100), "[1,2,3]");
  EXPECT_EQ(show(slice_value(obj, nullptr, nullptr)), "!cannot use {\"a\":1} as array");
  EXPECT_FALSE(iterate_values(JqValue::integer(1)));
  EXPECT_EQ(iterate_values(JqValue::integer(1)).error().display(), "cannot use 1 as iterable");
  std::vector<std::pair<JqValue, JqValue>> pairs;
  pairs.emplace_back(JqValue::string("b"), JqValue::integer(1));
  pairs.emplace_back(JqValue::string("a"), JqValue::integer(2));
  pairs.emplace_back(JqValue::string("b"), JqValue::integer(3));
  // For a repeated key the last value wins, so "b" is 3 and not 1.
  EXPECT_EQ(show(object_from_pairs(pairs)), R"({"a":2,"b":3})");
  pairs.emplace_back(JqValue::integer(1), JqValue::integer(3));
  EXPECT_EQ(show(object_from_pairs(pairs)), "!cannot use 1 as string");
}

TEST(JqValueConversions, FromJsonAndDepthBound) {
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, so it would come out
  // negative if converted through one.
  auto j = nlohmann::json::parse(R"({"u":18446744073709551615,"i":-5,"f":1.0,"s":"x","n":null})");
  EXPECT_EQ(format_jq_value(*jq_value_from_json(j)), R"({"f":1,"i":-5,"n":null,"s":"x","u":18446744073709551615})");
  nlohmann::json deep = nlohmann::json::array();
  for (int i = 0; i < kMaxInputDepth + 5; ++i) deep = nlohmann::json::array({deep});
  EXPECT_FALSE(jq_value_from_json(deep).has_value());
  // A whole double beyond the 64-bit range saturates, but one with a fraction is refused and not
  // truncated.
  EXPECT_EQ(as_integer(JqValue::floating(1e30)).value(), INT64_MAX);
  EXPECT_EQ(as_integer(JqValue::floating(0.5)).error().display(), "cannot use 0.5 as integer");
  EXPECT_EQ(as_text(JqValue::integer(1)).error().display(), "cannot use 1 as string");
  EXPECT_EQ(as_number(JqValue::null()).error().display(), "cannot use null as number");
  EXPECT_EQ(into_elements(JqValue::null()).error().display(), "cannot use null as array");
}

}  // namespace
}  // namespace tarnwick::jq_filter
