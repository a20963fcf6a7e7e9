/*
 * Feeds jq expressions through compilation and evaluation and compares the rendered result with
 * expected text. The table tests hand their Case rows to check, which calls run_filter for each
 * one. Outputs, a runtime error and a compile failure come back in one string, so success and
 * failure share a single comparison. The later tests use Program directly or build their
 * expressions, covering early stopping, the recursion bound and parser nesting.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"

namespace tarnwick::jq_filter {
namespace {

using testing::run_filter;

struct Case {
  // Escaped once for C++, so a written \\( reaches the jq parser as \( and starts an
  // interpolation.
  const char* expr;
  // Must be valid JSON unless the expression fails to compile, which returns before the input is
  // parsed. Text starting with [ or { also gets the Lite3 comparison; leading whitespace would
  // skip it.
  const char* input;
  // Compared exactly, including key order: {"k":2,"i":0} is shown as {"i":0,"k":2}. An empty
  // string means no output and no error. String outputs keep their quotes, while a raised string
  // does not: "e" shows as !e.
  const char* expected;
};

// A mismatch does not end the loop, so one run reports all failing rows. They share one source
// location, hence the expression in the message.
void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(run_filter(c->expr, c->input), c->expected) << c->expr;
}
// Needs the array itself: std::begin does not accept a pointer, so a table cannot be passed
// through one first.
#define CHECK_TABLE(t) check(std::begin(t), std::end(t))

// A missing key is an error here, not null, and ? turns that error into no output. In .a[.k] the
// index is evaluated against the original input, so .k gives "x" and the result is .a.x, 7.
TEST(JqEval, PathsAndIteration) {
  const Case cases[] = {
      {".", R"({"a":1})", R"({"a":1})"},
      {".a.b", R"({"a":{"b":2}})", "2"},
      {".a", "{}", "!cannot index {} with \"a\""},
      {".a?", "{}", ""},
      {".[\"a\"]", R"({"a":3})", "3"},
      {".\"a b\"", R"({"a b":3})", "3"},
      {".[0], .[-1]", "[1,2,3]", "1 3"},
      {".[5]", "[1,2,3]", "!cannot index [1,2,3] with 5"},
      {".[-4]", "[1,2,3]", "!out of range integral type conversion attempted"},
      {".[1.5]", "[1,2,3]", "!cannot use 1.5 as integer"},
      {".[1:], .[:-1], .[2:1]", "[1,2,3]", "[2,3] [1,2] []"},
      {".[]", R"({"b":2,"a":1})", "1 2"},
      {".[]", "3", "!cannot use 3 as iterable"},
      {".[]?", "3", ""},
      {".a[.k]", R"({"a":{"x":7},"k":"x"})", "7"},
      {".[] | .n", R"([{"n":1},{"n":2}])", "1 2"},
      {".a.b?", R"({"a":5})", ""},
  };
  CHECK_TABLE(cases);
}

// The right operand varies fastest: (1,2) + (10,20) gives 1+10, 1+20, 2+10, 2+20. A false left
// side of "and" yields one false without running the right, hence three outputs rather than four.
// The // operator keeps the truthy left outputs and drops left errors; the right side runs only
// when nothing was kept.
TEST(JqEval, OperatorsAndConditionals) {
  const Case cases[] = {
      {"1 + 2 * 3 - 4 / 2", "null", "5"},
      {"(1,2) + (10,20)", "null", "11 21 12 22"},
      {"-(1,2)", "null", "-1 -2"},
      {".n > 5", R"({"n":"x"})", "true"},
      {"1 == 1.0, 1 != 2, 2 <= 2, \"a\" < \"b\", [] > {}", "null", "true true true true false"},
      {"null + 1", "null", "!cannot calculate null + 1"},
      {"(true, false) and (true, false)", "null", "true false false"},
      {"false or (false, 1)", "null", "false true"},
      {"if . then 1 elif . == false then 2 else 3 end", "false", "2"},
      {"if . then 1 end", "null", "null"},
      {"if (true, false) then 1 else 2 end", "null", "1 2"},
      {".a // 5", "{}", "5"},
      {"(null, 1, false, 2) // 9", "null", "1 2"},
      {"(false, null) // (3, 4)", "null", "3 4"},
      {"(1, error) // 2", "\"x\"", "1"},
      {"\"a\\(1 + 1)b\\(\"c\")\\([1])\"", "null", "\"a2bc[1]\""},
      {"\"\\(1, 2)-\"", "null", "\"1-\" \"2-\""},
      {"[.[] | . * 2]", "[1,2]", "[2,4]"},
      {"[]", "null", "[]"},
      {"{a: 1, \"b\": 2, (\"c\" + \"d\"): 3, e}", R"({"e":4})", R"({"a":1,"b":2,"cd":3,"e":4})"},
      {"{a: (1, 2)}", "null", R"({"a":1} {"a":2})"},
      {"{(1): 2}", "null", "!cannot use 1 as string"},
      {"{if: 1, $x}", "null", "compile: $x is not defined"},
      {"1 as $x | {$x, y: $x}", "null", R"({"x":1,"y":1})"},
      {"# comment\n1 # more", "null", "1"},
  };
  CHECK_TABLE(cases);
}

// Function bodies see the bindings at their definition, so f still gives 1 after $x is rebound to
// 2. A try ends at its first error: (1, error, 3) gives 1, then the handler's output, and 3 is
// lost. Errors raised downstream of a try pass it by, as in (try 1 catch .) | error.
TEST(JqEval, BindingsFunctionsAndControl) {
  const Case cases[] = {
      {". as $x | $x + 1", "1", "2"},
      {"(1, 2) as $x | $x * 10", "null", "10 20"},
      {". as [$a, $b] | $b - $a", "[1, 5]", "4"},
      {". as {a: $x, $b, \"c\": [$c]} | [$x, $b, $c]", R"({"a":1,"b":2,"c":[3]})", "[1,2,3]"},
      {"def f: . + 1; def g(h): h | h; g(f)", "1", "3"},
      {"def f($n): . * $n; f(2, 3)", "5", "10 15"},
      {"def fac: if . <= 1 then 1 else . * (. - 1 | fac) end; fac", "10", "3628800"},
      {"def f(x): x as $v | def g: $v; g; f(7)", "null", "7"},
      {"1 as $x | def f: $x; 2 as $x | f", "null", "1"},
      {"reduce .[] as $x (0; . + $x)", "[1,2,3]", "6"},
      {"reduce .[] as $x (0; empty)", "[1]", "null"},
      {"foreach .[] as $x (0; . + $x)", "[1,2,3]", "1 3 6"},
      {"foreach .[] as $x (0; . + $x; [$x, .])", "[1,2]", "[1,1] [2,3]"},
      {"label $out | 1, 2, break $out, 3", "null", "1 2"},
      {"[label $f | range(0; 10) | ., (select_like? // empty)]", "null", "compile: select_like/0 is not defined"},
      {"try error catch .", "\"boom\"", "\"boom\""},
      {"try .a catch .", "{}", "\"cannot index {} with \\\"a\\\"\""},
      {"try (1, error, 3) catch \"caught\"", "\"x\"", "1 \"caught\""},
      {"try (null + 1) catch .", "null", "\"cannot calculate null + 1\""},
      {"try error catch .", R"({"a":1})", R"({"a":1})"},
      {"(try 1 catch .) | error", "null", "!1"},
      {"[.[] | try (if . > 1 then error else . end) catch \"e\"]", "[1,2]", "[1,\"e\"]"},
      {"try (try error catch error) catch (. + \"!\")", "\"x\"", "\"x!\""},
      {"empty", "null", ""},
      {"null, true, false", "1", "null true false"},
      // Arguments that need no input are evaluated once per call; their
      // outputs, errors and order stay those of evaluating them each time.
      {"def f(g): [g, g]; f(1, 2)", "null", "[1,2,1,2]"},
      {"def f(g): [g]; f(1, null + 1, 3)", "null", "!cannot calculate null + 1"},
      {"def f(g): [(try g catch \"c\"), (try g catch \"d\")]; f(1, null + 1)", "null", "[1,\"c\",1,\"d\"]"},
      {"def f(g): [try (g | try error catch 0) catch .]; f(1, null + 1)", "null", "[0,\"cannot calculate null + 1\"]"},
      {"def f(g): [g, g]; f(.)", "5", "[5,5]"},
      {"def f(g): [.[] | g]; f(if . then 1 else 2 end)", "[true,false]", "[1,2]"},
      {"def f(g): [.[] | g]; f(if 1 then . else 2 end)", "[true,false]", "[true,false]"},
      {"def f(g): first(g), [limit(2; g)]; f(1, 2, 3)", "null", "1 [1,2]"},
      {"def f(n; m): if n == 0 then m else f(n - 1; m + n) end; f(100; 0)", "null", "5050"},
  };
  CHECK_TABLE(cases);
}

// Sorting is stable: the two k=2 entries keep i=0 before i=2. Groups come in key order, so
// remainder 0 puts [2,4] first. Rounding goes away from zero at halves, -1.5 to -2. A non-string
// argument leaves ltrimstr's input unchanged but is an error for startswith.
TEST(JqEval, Natives) {
  const Case cases[] = {
      {"[inputs]", "1", "[]"},
      {"map(1)", "null", "compile: map/1 is not defined"},
      {"[.[] | floor], [.[] | ceil], [.[] | round]", "[1.5,-1.5,2]", "[1,-2,2] [2,-1,2] [2,-2,2]"},
      {"utf8bytelength", "\"h\xc3\xa9\"", "3"},
      {"explode, (explode | implode)", "\"a\xc3\xa9\"", "[97,233] \"a\xc3\xa9\""},
      {"ascii_downcase, ascii_upcase", "\"aBc\xc3\xa9\"", "\"abc\xc3\xa9\" \"ABC\xc3\xa9\""},
      {"reverse", "[1,2,3]", "[3,2,1]"},
      {"sort", "[3,null,\"a\",1,[]]", "[null,1,3,\"a\",[]]"},
      {"sort_by(.k)", R"([{"k":2,"i":0},{"k":1,"i":1},{"k":2,"i":2}])",
       R"([{"i":1,"k":1},{"i":0,"k":2},{"i":2,"k":2}])"},
      {"group_by(. % 2)", "[1,2,3,4]", "[[2,4],[1,3]]"},
      {"min_by_or_empty(.), max_by_or_empty(.)", "[3,1,2]", "1 3"},
      {"[min_by_or_empty(.)]", "[]", "[]"},
      {"first(range(5; 10)), last(range(5; 10))", "null", "5 9"},
      {"[limit(3; range(0; 100))], [limit(0; 1, 2)]", "null", "[0,1,2] []"},
      {"[range(0; 3)], [range(0.5; 2)]", "null", "[0,1,2] [0.5,1.5]"},
      {"[limit(2; range(0; infinite_like))]", "null", "compile: infinite_like/0 is not defined"},
      {"startswith(\"ab\"), endswith(\"x\"), ltrimstr(\"a\"), rtrimstr(\"c\")", "\"abc\"",
       "true false \"bc\" \"ab\""},
      {"ltrimstr(1)", "\"abc\"", "\"abc\""},
      {"startswith(1)", "\"abc\"", "!cannot use 1 as string"},
      {"trim, ltrim, rtrim", "\"  x  \"", "\"x\" \"x  \" \"  x\""},
      {"escape_csv, escape_sh", "\"a\\\"b'c\"", "\"a\\\"\\\"b'c\" \"a\\\"b'\\\\''c\""},
      {"floor", "\"x\"", "!cannot use \"x\" as number"},
  };
  CHECK_TABLE(cases);
}

// An update yielding nothing stores null instead of deleting the element. Plain assignment gives
// one whole result per right-hand value, so .a = (1, 2) outputs two objects. A left side that is
// not a path fails at run time, which is why try can catch it.
TEST(JqEval, UpdateAssignment) {
  const Case cases[] = {
      {".a |= . + 1", R"({"a":1})", R"({"a":2})"},
      {".[] |= empty", "[1,2]", "[null,null]"},
      {".a |= 5", "{}", "!cannot index {} with \"a\""},
      {".a? |= 5", "{}", "{}"},
      {".[1:2] |= [9]", "[1,2,3]", "[9]"},
      {".[] += 1", R"({"a":1,"b":2})", R"({"a":2,"b":3})"},
      {".a = (1, 2)", R"({"a":0})", R"({"a":1} {"a":2})"},
      {".a.b |= 3", R"({"a":{"b":1}})", R"({"a":{"b":3}})"},
      {"(.a, .b) |= . * 2", R"({"a":1,"b":2})", R"({"a":2,"b":4})"},
      {".a //= 7", R"({"a":null})", R"({"a":7})"},
      {".[0] |= 1", "[0]", "!cannot index [0] with 0"},
      {"1 |= 2", "null", "!invalid path expression"},
      {"null |= 2", "null", "!invalid path expression"},
      {"try (true |= 2) catch .", "null", "\"invalid path expression\""},
      {"def f: .a; f |= 3", R"({"a":1})", R"({"a":3})"},
      {".a |= error", R"({"a":"e"})", "!e"},
  };
  CHECK_TABLE(cases);
}

// Functions are looked up by name and argument count, so first/0 is unknown although first/1
// exists. Offsets count from zero: in 1 == 2 == 3 the second operator starts at 7, and comparisons
// do not chain. An unterminated string is reported at its opening quote.
TEST(JqEval, CompileErrors) {
  const Case cases[] = {
      {"select(.a)", "null", "compile: select/1 is not defined"},
      {"length", "null", "compile: length/0 is not defined"},
      {"not", "null", "compile: not/0 is not defined"},
      {"..", "null", "compile: recurse/0 is not defined"},
      {"first", "null", "compile: first/0 is not defined"},
      {"error(\"x\")", "null", "compile: error/1 is not defined"},
      {"$nope", "null", "compile: $nope is not defined"},
      {"break $nope", "null", "compile: $*label-nope is not defined"},
      {".a ==", "null", "compile: syntax error at offset 5: unexpected end of expression"},
      {"(1", "null", "compile: syntax error at offset 2: unexpected end of expression"},
      {"1 == 2 == 3", "null", "compile: syntax error at offset 7: unexpected '=='"},
      {"@base64", "null", "compile: syntax error at offset 0: format strings such as @base64 are not supported"},
      {"$__loc__", "null", "compile: syntax error at offset 0: $__loc__ is not supported"},
      {"import \"a\" as a; .", "null", "compile: syntax error at offset 0: modules are not supported"},
      {"\"abc", "null", "compile: syntax error at offset 0: unterminated string"},
  };
  CHECK_TABLE(cases);
}

TEST(JqEval, OutputsArePulledLazily) {
  // A consumer that stops after the first output: later outputs, including
  // an endless range and an error, are never computed.
  auto p = Program::compile("1, (def f: f; f)");
  // Fatal on failure, because p is dereferenced below.
  ASSERT_TRUE(p);
  int seen = 0;
  // Returning false asks run to stop after this output.
  auto outcome = p->run(JqValue::null(), [&](const JqValue&) {
    ++seen;
    return false;
  });
  // Stopped, rather than an error outcome, shows that the endless second branch did not run into
  // the depth bound.
  EXPECT_EQ(outcome, Program::Outcome::Stopped);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(run_filter("first(range(0; 1e300))"), "0");
  // r emits its value before recursing, so limit can end the otherwise endless recursion after 0,
  // 1 and 2.
  EXPECT_EQ(run_filter("[limit(3; def r: ., (. + 1 | r); 0 | r)]"), "[0,1,2]");
}

TEST(JqEval, RunawayRecursionIsAnError) {
  EXPECT_EQ(run_filter("def f: f; f"), "!" + std::string(kDepthErrorText));
  // Unlike the bare self-call above, each level leaves an addition pending; both forms must end in
  // the same error.
  EXPECT_EQ(run_filter("def f: 1 + f; f"), "!" + std::string(kDepthErrorText));
  // The bound cannot be caught and retried.
  EXPECT_EQ(run_filter("def f: try f catch 0; f"), "!" + std::string(kDepthErrorText));
  // Legitimate recursion must fit under the bound: 199 steps reach the innermost empty array, and
  // the next one fails on indexing, not on depth.
  EXPECT_EQ(run_filter("def f: .[0] | f; f", std::string(200, '[') + std::string(200, ']')),
            "!cannot index [] with 0");
  // Iterations do not count as nesting, so 100000 steps pass. The sum is 100000 * 99999 / 2, which
  // also exceeds 32 bits.
  EXPECT_EQ(run_filter("reduce range(0; 100000) as $i (0; . + $i)"), "4999950000");
}

// Deep nesting has to come back as an ordinary compile error instead of exhausting the parser's
// stack.
TEST(JqParse, NestingTooDeepIsACompileError) {
  std::string text = std::string(5000, '(') + "1" + std::string(5000, ')');
  auto p = Program::compile(text);
  // Fatal, since error() is read next and is meaningful only when compilation failed.
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().front().find("nested too deeply"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::jq_filter
