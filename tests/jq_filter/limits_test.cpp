// The engine's bounds and limits: deep but valid filters decide, runaway
// ones end with a cause the caller can tell apart, a deadline or a cancel
// flag stops any evaluation, and running out of memory fails the filter.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <unistd.h>

#include <fmt/format.h>

#include "core/lite3/lite3.hpp"
#include "helpers.hpp"
#include "jq_filter/where.hpp"
#include "platform/clock.hpp"
#include "support/child_capture.hpp"

namespace tarnwick::jq_filter {
namespace {

using testing::run_filter;

std::string repeated(const std::string& part, int n, const std::string& sep) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? sep : "") + part;
  return s;
}

// Sanitizer builds have far larger frames and a smaller deep stack.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDeepCalls = 1000;
#else
constexpr int kDeepCalls = 20000;
#endif

TEST(JqLimits, DeepValidFiltersDecide) {
  const std::string calls = std::to_string(kDeepCalls);
  const std::string countdown = "def f(n): if n == 0 then true else f(n - 1) end; ";
  struct Case {
    std::string expr;
    std::string expected;
  } cases[] = {
      {countdown + "f(35)", "true"},
      // Each level reads its argument's value once, not the chain below it.
      {countdown + "f(" + calls + ")", "true"},
      {"def f($n): if $n == 0 then true else f($n - 1) end; f(" + calls + ")", "true"},
      {"def f: if . == 0 then 0 else (. - 1 | f) + 1 end; f", calls},
      {repeated("false", 999, " or ") + " or true", "true"},
      {repeated("1", 1000, " + "), "1000"},
      {std::string(1000, '(') + "1" + std::string(1000, ')'), "1"},
      {std::string(1000, '[') + "1" + std::string(1000, ']') + " == " + std::string(1000, '[') + "1" +
           std::string(1000, ']'),
       "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_filter(c.expr, calls), c.expected) << c.expr.substr(0, 80);
}

TEST(JqEval, AccumulatorsMovedOnlyWhereNothingReadsThemAgain) {
  struct Case {
    const char* expr;
    const char* input;
    const char* expected;
  } cases[] = {
      {"reduce range(0; 3) as $i (null; [.])", "null", "[[[null]]]"},
      {"reduce range(0; 3) as $i ([]; . + [$i])", "null", "[0,1,2]"},
      {"reduce range(0; 2) as $i ([1]; [., .])", "null", "[[[1],[1]],[[1],[1]]]"},
      {"reduce range(0; 2) as $i ([1]; . + .)", "null", "[1,1,1,1]"},
      {"reduce range(0; 2) as $i ([1]; . + ([2], [3]))", "null", "[1,3,3]"},
      {"reduce range(0; 2) as $i (.; [.] | [., .])", "[0]", "[[[[[0]],[[0]]]],[[[[0]],[[0]]]]]"},
      {"[.] + [.], . as $x | reduce range(0; 2) as $i ($x; [.]) | [., $x]", "[5]", "[[5],[5]] [[[[5]]],[5]]"},
      {"[.[] | [.]] | . + .", "[1,2]", "[[1],[2],[1],[2]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_filter(c.expr, c.input), c.expected) << c.expr;
}

TEST(JqEval, AnInputGivenUpGivesWhatACopyGives) {
  // Each filter yields one output or an error, run as it is and where its
  // input is one that nothing reads afterwards (a reduce or foreach state, a
  // part being updated, the output of a pipe's first stage), which it may
  // take over instead of copying: every form must give the same.
  const char* forms[] = {
      "{}",
      "reduce range(0; 1) as $i (.; {})",
      "last(foreach range(0; 1) as $i (.; {}))",
      "{v: .} | .v |= ({}) | .v",
  };
  struct Case {
    const char* expr;
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"{a: .}", "[1]", R"({"a":[1]})"},
      {"{a: ., b: .}", "[1]", R"({"a":[1],"b":[1]})"},
      {"{b: 1, a: .}", "[1]", R"({"a":[1],"b":1})"},
      {". as $x | {a: $x} | $x", "[1]", "[1]"},
      {"{a: .} | [.a, .]", "[1]", R"([[1],{"a":[1]}])"},
      // A value shared by more than one object is not moved into the first.
      {"[{a: (1, 2), b: .}]", "[1]", R"([{"a":1,"b":[1]},{"a":2,"b":[1]}])"},
      {"[{a: ., b: (1, 2)}]", "[1]", R"([{"a":[1],"b":1},{"a":[1],"b":2}])"},
      {"[{a: ., (\"b\", \"c\"): 1}]", "[1]", R"([{"a":[1],"b":1},{"a":[1],"c":1}])"},
      {"[{a: ., a: 2}, {a: 2, a: .}]", "[1]", R"([{"a":2},{"a":[1]}])"},
      {".a = .", R"({"a":0,"b":[1]})", R"({"a":{"a":0,"b":[1]},"b":[1]})"},
      {".a.b = .", R"({"a":{"b":0}})", R"({"a":{"b":{"a":{"b":0}}}})"},
      {".[] = .", "[1,[2]]", "[[1,[2]],[1,[2]]]"},
      {".[].a = .", R"([{"a":1},{"a":2}])", R"([{"a":[{"a":1},{"a":2}]},{"a":[{"a":1},{"a":2}]}])"},
      {"(.a, .a.b) = .", R"({"a":{"b":0},"b":1})", R"({"a":{"a":{"b":0},"b":{"a":{"b":0},"b":1}},"b":1})"},
      {".a = .", "{}", "!cannot index {} with \"a\""},
      {".a.b = .", R"({"a":1})", "!cannot index 1 with \"b\""},
      {".[] = .", "5", "!cannot use 5 as iterable"},
      {".a? = .", "[]", "[]"},
      {".[] = 1", "[]", "[]"},
      {".a = [.a]", R"({"a":1})", R"({"a":[1]})"},
      {".[] = [.]", "[1,2]", "[[[1,2]],[[1,2]]]"},
      {".a = .b", R"({"a":1,"b":[2]})", R"({"a":[2],"b":[2]})"},
      {".b = 1", R"({"a":1,"b":2})", R"({"a":1,"b":1})"},
      {".[.k] = 1", R"({"k":"a","a":0})", R"({"a":1,"k":"a"})"},
      {".a |= [.]", R"({"a":1})", R"({"a":[1]})"},
      {".[] |= {v: .}", "[1,2]", R"([{"v":1},{"v":2}])"},
      {"(.a, .b) |= [.]", R"({"a":1,"b":2})", R"({"a":[1],"b":[2]})"},
      {".[1:] |= [.]", "[1,2,3]", "[[2,3]]"},
      {".[.k] |= [.]", R"({"k":"a","a":0})", R"({"a":[0],"k":"a"})"},
      {".a |= (.b = .)", R"({"a":{"b":1}})", R"({"a":{"b":{"b":1}}})"},
      {".a |= error", R"({"a":"e"})", "!e"},
      {"sort_by(.)", "[3,[1],2]", "[2,3,[1]]"},
      {"group_by(.)", "[1,[0],1]", "[[1,1],[[0]]]"},
      {"group_by(.)", "[]", "[]"},
      {"group_by(.)", "5", "!cannot use 5 as array"},
      // Keys that are the element itself beside keys built of its parts.
      {"group_by(if . == 1 then . else .[0] end)", "[[1],1,1]", "[[[1],1,1]]"},
      {"sort_by(if . == 2 then (., 0) else . end)", "[[2],2]", "[2,[2]]"},
      {"sort_by(if . == 2 then (0, .) else . end)", "[1,2]", "[2,1]"},
      {"{a: .} | .a |= [.] | .a = . | [.] | group_by(.)", "[1]", R"([[{"a":{"a":[[1]]}}]])"},
  };
  for (const Case& c : cases) {
    for (const char* form : forms) {
      std::string expr = form;
      expr.replace(expr.find("{}"), 2, c.expr);
      EXPECT_EQ(run_filter(expr, c.input), c.expected) << expr << " over " << c.input;
    }
  }
  // A foreach keeps its state where the update yields nothing, and hands out
  // copies of the outputs it goes on from; last takes only the final state.
  const Case states[] = {
      {"[foreach range(0; 3) as $i ([0]; [.] | if $i == 1 then empty else . end)]", "null", "[[[0]],[[[0]]]]"},
      {"[foreach range(0; 2) as $i (.; {a: .})]", "[1]", R"([{"a":[1]},{"a":{"a":[1]}}])"},
      {"[limit(2; foreach range(0; 5) as $i ([]; [.]))]", "null", "[[[]],[[[]]]]"},
      {"last(foreach range(0; 3) as $i (.; {a: .}))", "[1]", R"({"a":{"a":{"a":[1]}}})"},
      {"last(foreach range(0; 3) as $i (1; . + 1, . * 10))", "null", "1000"},
      {"last(foreach range(0; 2) as $i ((1, 5); if . > 4 then empty else . + 1 end))", "null", "3"},
      {"last(foreach range(0; 3) as $i ([]; . + [$i]; [$i, .]))", "null", "[2,[0,1,2]]"},
      {"[last(foreach empty as $i (0; . + 1))]", "null", "[]"},
      {"try last(foreach range(0; 3) as $i (0; if $i == 2 then \"x\" | error else . + 1 end)) catch .", "null",
       "\"x\""},
  };
  for (const Case& c : states) EXPECT_EQ(run_filter(c.expr, c.input), c.expected) << c.expr;
}

TEST(JqLimits, RunawayRecursionEndsWithItsOwnOutcome) {
  for (const char* expr : {"def f: f; f", "def f: 1 + f; f", "def f: try f catch 0; f", "1, (def f: [f]; f)"}) {
    auto p = Program::compile(expr);
    ASSERT_TRUE(p);
    int outputs = 0;
    FilterError error;
    auto outcome = p->run(JqValue::null(), [&](const JqValue&) { return ++outputs, true; }, &error);
    EXPECT_EQ(outcome, Program::Outcome::TooDeep) << expr;
    EXPECT_EQ(error.display(), kDepthErrorText);
    // An output given before the bound moved the run to the deep runner is
    // not given twice.
    EXPECT_EQ(outputs, std::string_view(expr).starts_with("1,") ? 1 : 0) << expr;
  }
}

// Every way of nesting a value deeper and deeper ends the run with the
// nesting bound, however the value would be walked next; a value at the
// bound itself is compared, sorted, formatted and freed as any other.
TEST(JqLimits, ValuesNestedPastTheBoundEndTheRunAndThoseAtItWork) {
  const std::string too_deep = "!" + std::string(kDepthErrorText);
  // `init` inside `levels` arrays.
  auto wrapped = [](std::size_t levels, const std::string& init) {
    return "reduce range(0; " + std::to_string(levels) + ") as $i (" + init + "; [.])";
  };
  const std::string at_bound = wrapped(kMaxValueDepth, "null");
  const std::string below = wrapped(kMaxValueDepth - 1, "null");
  struct Case {
    std::string expr;
    std::string expected;
  } cases[] = {
      {"reduce range(0; 1000000) as $i (null; [.]) | . != null", too_deep},
      {"reduce range(0; 1000000) as $i (null; {a: .}) | . == .", too_deep},
      {"[reduce range(0; 1000000) as $i (0; [.])] | sort", too_deep},
      {"\"\\(reduce range(0; 1000000) as $i (0; [.]))\"", too_deep},
      {"reduce range(0; 1000000) as $i ([0]; group_by(.)) | . == .", too_deep},
      {"reduce range(0; 1000) as $i ([0]; sort_by([.])) | . == [0]", "true"},
      {"try (reduce range(0; 1000000) as $i (null; [.])) catch \"caught\"", too_deep},
      {"[limit(3; foreach range(0; 1000000) as $i (null; [.]))] | .[2]", "[[[null]]]"},
      {"last(foreach range(0; 1000000) as $i (null; [.])) | . == null", too_deep},
      {"reduce range(0; 1000000) as $i ({a: 0}; .a = .)", too_deep},
      {"reduce range(0; 1000000) as $i ({a: 0}; .a |= [.])", too_deep},
      // Each step writes the value at the end of its own deepest path.
      {"def p: if .a == 0 then .a else .a | p end; reduce range(0; 40) as $i ({a: 0}; p = .)", too_deep},
      {"def f(n): if n == 0 then null else [f(n - 1)] end; f(1000000)", too_deep},
      {"def r: r; r = 1", too_deep},
      {wrapped(kMaxValueDepth + 1, "null") + " | . == .", too_deep},
      {"[" + at_bound + "] | . == .", too_deep},
      {"[" + below + "] | group_by(.)", too_deep},
      {at_bound + " | . == .", "true"},
      {"[" + wrapped(kMaxValueDepth - 1, "1") + ", " + below + "] | sort | .[0] < .[1]", "true"},
      {"[" + wrapped(kMaxValueDepth - 2, "0") + "] | group_by(.) | .[0] == .[-1]", "true"},
      {"{a: " + below + "} | .a = 1 | .a", "1"},
      {at_bound + " | \"\\(.)\" | utf8bytelength", std::to_string(2 * kMaxValueDepth + 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(run_filter(c.expr), c.expected) << c.expr.substr(0, 100);
}

TEST(JqLimits, DeadlineAndCancelStopAnyEvaluation) {
  struct Case {
    const char* expr;
  } cases[] = {{"last(range(0; 1e9)) > 0"}, {"[range(0; 1e9)] == []"}, {"reduce range(0; 1e9) as $i (0; . + 1) > 0"}};
  for (const auto& c : cases) {
    auto p = Program::compile(c.expr);
    ASSERT_TRUE(p) << c.expr;
    RunLimits soon;
    soon.deadline = platform::monotonic_now_ns() + 50'000'000;
    EXPECT_EQ(p->run(JqValue::null(), [](const JqValue&) { return true; }, nullptr, soon),
              Program::Outcome::DeadlinePassed)
        << c.expr;
    std::atomic<bool> flag{true};
    RunLimits cancelled;
    cancelled.cancel = &flag;
    EXPECT_EQ(p->run(JqValue::null(), [](const JqValue&) { return true; }, nullptr, cancelled),
              Program::Outcome::Cancelled)
        << c.expr;
  }
  // Through the --where layer the verdict says why nothing was decided.
  auto filters = compile_where_filters({"true", "last(range(0; 1e9)) > 0"});
  ASSERT_TRUE(filters);
  RunLimits soon;
  soon.deadline = platform::monotonic_now_ns() + 50'000'000;
  EXPECT_EQ(judge_where_filters(*filters, JqValue::null(), soon, nullptr).value(), Verdict::DeadlinePassed);
  // Limits that never fire change nothing.
  RunLimits later;
  later.deadline = platform::monotonic_now_ns() + 3'600'000'000'000;
  std::atomic<bool> unset{false};
  later.cancel = &unset;
  auto cheap = compile_where_filters({"last(range(0; 100000)) > 5"});
  EXPECT_EQ(judge_where_filters(*cheap, JqValue::null(), later, nullptr).value(), Verdict::Pass);
}

TEST(WhereFilters, BoundsAreToldOncePerFilterAndCause) {
  auto filters = compile_where_filters({".data.n > 0", "def f: f; f"});
  ASSERT_TRUE(filters);
  MessageValueReader reader;
  for (int i = 0; i < 2; ++i) {
    auto r = judge_where_filters_on_text(*filters, reader, R"({"data":{"n":1}})");
    EXPECT_EQ(r.value(), Verdict::NoMatch);
  }
  auto told = reader.notices().take();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "filter `def f: f; f` failed: filter evaluation nested too deeply; messages it fails on are not shown");
  EXPECT_TRUE(judge_where_filters_on_text(*filters, reader, R"({"data":{"n":2}})").has_value());
  EXPECT_TRUE(reader.notices().take().empty());
  // A message the first filter rejects never reaches the second.
  EXPECT_EQ(judge_where_filters_on_text(*filters, reader, R"({"data":{"n":0}})").value(), Verdict::NoMatch);
}

// Runs `expr` over `input` under a memory budget of `budget` bytes; the
// outcome, and the display text of the single output or of the error.
std::pair<Program::Outcome, std::string> run_under_budget(const std::string& expr, std::size_t budget,
                                                          const JqValue& input = JqValue::null()) {
  auto p = Program::compile(expr);
  if (!p) return {Program::Outcome::Failed, "compile: " + p.error().front()};
  RunLimits limits;
  limits.memory_budget = budget;
  std::string shown;
  FilterError error;
  auto outcome = p->run(input, [&](const JqValue& v) {
    shown += format_jq_value(v);
    return true;
  }, &error, limits);
  if (outcome != Program::Outcome::Done) shown = error.display();
  return {outcome, shown};
}

TEST(JqLimits, GrowthPastTheMemoryBudgetEndsTheRun) {
  // Each grows a value, or what the run holds, without end, each through
  // another place where values grow.
  const char* exprs[] = {
      "reduce range(0; 40) as $i (\"x\"; . + .)",
      "reduce range(0; 40) as $i ([1]; . + .)",
      "reduce range(0; 40) as $i ([\"abc\"]; [., .])",
      "reduce range(0; 40) as $i ({}; {a: ., b: .})",
      "reduce range(0; 40) as $i (\"a\"; \"\\(.)\\(.)\")",
      "reduce range(0; 40) as $i (\"'\"; escape_sh)",
      "reduce range(0; 40) as $i ([1, 2]; .[] = .)",
      "reduce range(0; 40) as $i ([\"ab\"]; sort_by(.) + .)",
      "reduce range(0; 40) as $i ([\"ab\"]; (.[1:] + .) | reverse + .)",
      "last(foreach range(0; 40) as $i (\"x\"; . + .; utf8bytelength))",
      "[range(0; 1e9)]",
      "[range(0; 1e9) | \"abcdefghijklmnopqrstuvwxyz\"] | .[0]",
      "def f: . + . | f; \"x\" | f",
      // Each level holds a string one longer than the last.
      "def f: (. + \"x\") as $y | $y | f; \"x\" | f",
      "def f(s): if (s | utf8bytelength) > 1e12 then true else f(s + s) end; f(\"x\")",
  };
  for (const char* expr : exprs) {
    auto [outcome, shown] = run_under_budget(expr, std::size_t{1} << 20);
    EXPECT_EQ(outcome, Program::Outcome::OutOfMemory) << expr;
    EXPECT_EQ(shown, kMemoryErrorText) << expr;
  }
}

TEST(JqLimits, ValuesUpToTheMemoryBudgetAreBuilt) {
  // An array of n numbers holds n slots, a string its length: a value of
  // exactly the budget is built, one slot or byte more is not.
  constexpr std::size_t kSlots = 6000;
  constexpr std::size_t kBudget = kSlots * sizeof(JqValue);
  const std::string slots = std::to_string(kSlots);
  const std::string bytes = std::to_string(kBudget);
  struct Case {
    std::string expr;
    Program::Outcome outcome;
    std::string shown;
  } cases[] = {
      {"[range(0; " + slots + ")] | .[-1]", Program::Outcome::Done, std::to_string(kSlots - 1)},
      {"[range(0; " + slots + " + 1)] | .[-1]", Program::Outcome::OutOfMemory, std::string(kMemoryErrorText)},
      {"reduce range(0; " + bytes + ") as $i (\"\"; . + \"x\") | utf8bytelength", Program::Outcome::Done, bytes},
      {"reduce range(0; " + bytes + " + 1) as $i (\"\"; . + \"x\") | utf8bytelength", Program::Outcome::OutOfMemory,
       std::string(kMemoryErrorText)},
  };
  for (const auto& c : cases) {
    auto [outcome, shown] = run_under_budget(c.expr, kBudget);
    EXPECT_EQ(outcome, c.outcome) << c.expr;
    EXPECT_EQ(shown, c.shown) << c.expr;
  }
}

TEST(JqLimits, WhatARunLetsGoIsNoLongerCounted) {
  // Each step makes and drops a few hundred bytes through one kind of
  // value; a byte a step not given back would pass the budget long before
  // the last step.
  constexpr int kSteps = 5000;
  constexpr std::size_t kBudget = 4 << 10;
  const char* bodies[] = {
      "[range(0; 10)] + [$i]",
      "\"abc\" + \"def\\($i)\" + .s",
      "{a: $i, b: [$i, $i], (.s): .items}",
      "[$i, \"x\", .s] | sort | reverse",
      "[{k: 1}, {k: 0}, {k: $i}] | sort_by(.k) | group_by(.k) | min_by_or_empty(.[0].k)",
      "\"a'b\\\"c\" | escape_sh, escape_csv",
      "\"h\\u00e9llo\" | explode | implode | ascii_upcase | ltrimstr(\"H\")",
      "[1, 2, 3] | .[1:] | .[] = \"x\" | .[] |= [.]",
      "last(range(0; 3) | [., $i])",
      "def f(x): [x, x]; f([$i] + [1])",
      "foreach range(0; 3) as $j ([]; . + [$j])",
      "reduce range(0; 5) as $j (\"\"; . + \"x\")",
      ".items[] + .s",
      ".items as $a | $a + $a",
      // Values taken over instead of copied bring their charge with them.
      "{a: .s, b: $i} | .a |= [.] | .b = . | [.] | group_by(.) | sort_by(.)",
      "last(foreach range(0; 3) as $j (.items; {a: .})) | .a = .",
      ".items | .[] = . | .[] |= {v: .}",
  };
  const std::string input = R"({"s":"abcdef","items":["abcdefgh","ijkl"]})";
  auto lite3 = core::encode_json_as_lite3(input);
  ASSERT_TRUE(lite3);
  const JqValue in_place = JqValue::lite3(lite3->data(), static_cast<std::uint32_t>(lite3->size()), 0);
  for (const char* body : bodies) {
    const std::string expr =
        fmt::format(". as $in | reduce range(0; {}) as $i (0; ($in | {}) as $x | . + 1)", kSteps, body);
    for (const JqValue& in : {testing::json_value(input), in_place}) {
      auto [outcome, shown] = run_under_budget(expr, kBudget, in);
      EXPECT_EQ(outcome, Program::Outcome::Done) << body << " (" << shown << ")";
    }
  }
}

TEST(WhereFilters, TheMemoryBudgetIsEachMessagesOwn) {
  // Each message's evaluation holds more than half the budget: counted
  // across messages, the second would pass it.
  auto filters = compile_where_filters({"[range(0; .data.n)][-1] == .data.n - 1"});
  ASSERT_TRUE(filters);
  RunLimits limits;
  limits.memory_budget = 1 << 20;
  const std::size_t fits = (limits.memory_budget / sizeof(JqValue)) * 3 / 4;
  MessageValueReader reader;
  auto message = [](std::size_t n) { return fmt::format(R"({{"data":{{"n":{}}}}})", n); };
  for (std::size_t n : {fits, fits, fits, 2 * fits, fits}) {
    auto verdict = judge_where_filters_on_text(*filters, reader, message(n), limits);
    EXPECT_EQ(verdict.value(), n == fits ? Verdict::Pass : Verdict::NoMatch) << n;
  }
  auto told = reader.notices().take();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(kMemoryErrorText), std::string::npos) << told[0];
}

#if !defined(__SANITIZE_ADDRESS__)
// Virtual memory in use now, so a child's limit leaves it room to run.
std::uint64_t address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}
#endif

TEST(JqLimits, OutOfMemoryFailsTheFilter) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's operator new reports and aborts on a failed allocation instead of throwing "
                  "std::bad_alloc, so running out of memory cannot be recovered from under it";
#else
  const char* exprs[] = {
      "[range(0; 1e9)] == []",
      "reduce range(0; 64) as $i (\"abcdefgh\"; . + .) == \"\"",
      "[range(0; 1e8)] | sort | . == []",
      "[range(0; 1e9) | [.]] == []",
  };
  const std::uint64_t limit = address_space_bytes() + (std::uint64_t{128} << 20);
  for (const char* expr : exprs) {
    // In a child whose address space is bounded, so it runs out quickly and
    // leaves the machine alone.
    auto child = tarnwick::testing::run_in_child([&] {
      rlimit rl{limit, limit};
      if (::setrlimit(RLIMIT_AS, &rl) != 0) return 10;
      auto p = Program::compile(expr);
      if (!p) return 11;
      // With the budget out of reach, an allocation fails first.
      RunLimits unbounded;
      unbounded.memory_budget = SIZE_MAX;
      FilterError error;
      auto outcome = p->run(JqValue::null(), [](const JqValue&) { return true; }, &error, unbounded);
      if (outcome != Program::Outcome::OutOfMemory) return 12;
      if (error.display() != kMemoryErrorText) return 13;
      // The memory is given back: an ordinary filter runs on afterwards.
      auto after = Program::compile("[range(0; 1000)] | last(.[]) == 999");
      return after && after->collect(JqValue::null()).outputs.size() == 1 ? 0 : 14;
    });
    EXPECT_EQ(child.exit_code, 0) << expr << "\n" << child.err;
  }
#endif
}

}  // namespace
}  // namespace tarnwick::jq_filter
