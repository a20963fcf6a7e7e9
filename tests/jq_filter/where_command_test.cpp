// --where through the program: a recursion through a filter parameter
// decides each message, and a filter that nests or grows without end is
// told once and shows nothing, under an address-space limit too.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_capture.hpp"
#include "support/engine_support.hpp"
#include "support/env_guard.hpp"
#include "support/program_path.hpp"
#include "support/run_program.hpp"

namespace tarnwick::testing {
namespace {

constexpr int kWhereMessages = 3;
// Sanitizer builds have far larger frames and a smaller deep stack.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kWhereDepth = 1000;
#else
constexpr int kWhereDepth = 10000;
#endif

class WhereCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.set("HOME", (dir_ / "home").string());
    for (int i = 1; i <= kWhereMessages; ++i) {
      Outcome fed = run_tarnwick({"--dir", pools(), "feed", "orders", "--create", "--data",
                                  "{\"id\":" + std::to_string(i) + "}"});
      ASSERT_EQ(fed.code, 0) << fed.err;
    }
  }

  std::string pools() const { return (dir_ / "pools").string(); }

  // `expr` shows no message, and its nesting bound is told once for all.
  void expect_told_once_nested_too_deeply(const std::string& expr) const;

  std::vector<std::string> follow_where(const std::string& expr) const {
    return {"--dir", pools(), "follow", "orders", "--tail", "10", "--no-follow", "--where", expr};
  }

  TempDir dir_;
  EnvGuard home_;
};

// The lines of `text` that are JSON objects with a notice, their messages.
std::vector<std::string> where_notices(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("notice")) out.push_back(j["notice"].value("message", ""));
  }
  return out;
}

std::size_t where_lines(const std::string& text) {
  std::size_t n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) n += !line.empty();
  return n;
}

void WhereCommand::expect_told_once_nested_too_deeply(const std::string& expr) const {
  Outcome r = run_tarnwick(follow_where(expr));
  // A signal shows as -1.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(where_notices(r.err),
            std::vector<std::string>{"filter `" + expr +
                                     "` failed: filter evaluation nested too deeply; messages it fails on are not shown"});
}

TEST_F(WhereCommand, RecursionThroughAParameterMatchesAndARunawayOneIsToldOnce) {
  Outcome deep = run_tarnwick(
      follow_where("def f(n): if n == 0 then true else f(n - 1) end; f(" + std::to_string(kWhereDepth) + ")"));
  EXPECT_EQ(deep.code, 0) << deep.err;
  EXPECT_EQ(where_lines(deep.out), std::size_t{kWhereMessages}) << deep.out;
  EXPECT_EQ(deep.err, "");

  expect_told_once_nested_too_deeply("def f: [f]; f");
}

TEST_F(WhereCommand, AValueNestedAMillionDeepIsToldOnceAndNothingCrashes) {
  expect_told_once_nested_too_deeply("reduce range(0;1000000) as $i (null; [.]) | . != null");
}

TEST_F(WhereCommand, AValueThatGrowsWithoutEndIsToldOnceUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit allows";
#else
  // The address space of a small machine, as `ulimit -v 2000000` sets it.
  auto limited = [&](const std::string& expr) {
    const std::vector<std::string> args = follow_where(expr);
    return run_in_child([&] {
      const rlim_t bytes = rlim_t{2000000} * 1024;
      rlimit rl{bytes, bytes};
      if (::setrlimit(RLIMIT_AS, &rl) != 0) return 120;
      const std::string program = program_path();
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      return 127;
    });
  };
  const std::string growing = "(reduce range(0; 40) as $i (\"x\"; . + .)) == \"\"";
  ChildResult r = limited(growing);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(where_notices(r.err),
            std::vector<std::string>{"filter `" + growing +
                                     "` failed: filter ran out of memory; messages it fails on are not shown"});
  // A value of 64 MiB, a quarter of the budget, is built for every message.
  ChildResult big = limited("(reduce range(0; 26) as $i (\"x\"; . + .) | utf8bytelength) == 67108864");
  EXPECT_EQ(big.exit_code, 0) << big.err;
  EXPECT_EQ(where_lines(big.out), std::size_t{kWhereMessages}) << big.out;
  EXPECT_EQ(big.err, "");
#endif
}

}  // namespace
}  // namespace tarnwick::testing
