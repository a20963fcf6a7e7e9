// follow with filters that outrun their limits, against the built program:
// the inactivity timeout ends an endless evaluation, and a filter that runs
// out of memory or nests too deeply fails its messages with one notice.
#include "support/program_path.hpp"
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>

#include "stream_commands/stream_run.hpp"

namespace tarnwick::streamtest {
namespace {

TEST(FollowWhereLimits, TimeoutEndsAnEndlessFilter) {
  Pools p;
  p.seed("t", numbered(1, 2));
  Outcome r = p.tw({"follow", "t", "--tail", "2", "--timeout", "1s", "--format", "json", "--where",
                    "last(range(0; 1e9)) > 0"});
  EXPECT_EQ(r.code, 124) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

std::vector<nlohmann::json> notices(const std::string& err) {
  std::vector<nlohmann::json> out;
  for (const auto& line : json_lines(err)) out.push_back(line.at("notice"));
  return out;
}

TEST(FollowWhereLimits, BoundsFailTheMessageWithOneNotice) {
  Pools p;
  p.seed("t", numbered(1, 3));
  struct Case {
    std::string expr;
    std::string why;
    bool needs_memory_limit;
  } cases[] = {
      {"def f: f; f", "filter evaluation nested too deeply", false},
      {"[range(0; 1e9)] == []", "filter ran out of memory", true},
  };
  for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
    if (c.needs_memory_limit) continue;  // the sanitizer aborts on a failed allocation (see tests/jq_filter)
#endif
    std::vector<std::string> args = p.args({"follow", "t", "--tail", "3", "--no-follow", "--format", "json",
                                            "--where", ".data.n != 2", "--where", c.expr});
    std::function<int()> body = [&] {
      // A bounded address space makes the program run out quickly and
      // leaves the machine alone.
      rlimit rl{std::uint64_t{256} << 20, std::uint64_t{256} << 20};
      if (c.needs_memory_limit && ::setrlimit(RLIMIT_AS, &rl) != 0) return 125;
      std::vector<char*> argv{const_cast<char*>(tarnwick::testing::program_path())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(tarnwick::testing::program_path(), argv.data());
      return 127;
    };
    testing::ChildResult r = testing::run_in_child(body, testing::Sink::Pipe, testing::Sink::Pipe);
    EXPECT_EQ(r.exit_code, 0) << c.expr << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.expr;
    auto told = notices(r.err);
    ASSERT_EQ(told.size(), 1u) << c.expr << "\n" << r.err;
    EXPECT_EQ(told[0]["kind"], "filter");
    EXPECT_EQ(told[0]["pool"], "t");
    EXPECT_EQ(told[0]["message"],
              "filter `" + c.expr + "` failed: " + c.why + "; messages it fails on are not shown");
  }
}

}  // namespace
}  // namespace tarnwick::streamtest
