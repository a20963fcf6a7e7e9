// The engine's bounds and limits: deep but valid filters decide, runaway
// ones end with a cause the caller can tell apart, a deadline or a cancel
// flag stops any evaluation, and running out of memory fails the filter.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <unistd.h>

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
      FilterError error;
      auto outcome = p->run(JqValue::null(), [](const JqValue&) { return true; }, &error);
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
