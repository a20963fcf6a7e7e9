// The busy-retry loop, its note, and the quoting of suggested command lines.
#include <gtest/gtest.h>

#include "cli/busy_retry.hpp"
#include "cli/shell_command.hpp"
#include "cli/unit_values.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;

namespace {

using namespace std::chrono_literals;

// Fails with the given kinds in turn, then succeeds; records the pauses.
struct Script {
  // One entry is used up per call, in order; once they run out, every further call succeeds.
  std::vector<ErrorKind> failures;
  int calls = 0;
  std::vector<DurationMs> pauses;

  // The result is the zero-based number of the call, so with two failures scripted the third call
  // returns 2.
  Result<int> attempt() {
    int n = calls++;
    if (n < static_cast<int>(failures.size())) return fail(failures[n], "attempt failed");
    return n;
  }
  Sleeper sleeper() {
    // The pause is noted and not slept, which keeps the tests fast. The function holds a pointer
    // to this Script, so the Script must outlive it.
    return [this](DurationMs d) { pauses.push_back(d); };
  }
};

TEST(Retry, PolicyFromOptions) {
  // With no retries asked for, the delay is not even parsed, so nonsense passes. There are two
  // layers to check: the result says whether the options were valid, and the optional inside it
  // whether there is a policy.
  auto none = retry_policy(0, std::string("nonsense"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto bad = retry_policy(2, std::string("nonsense"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid duration");
  auto plain = retry_policy(2, std::nullopt);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->retries, 2u);
  // A policy without a delay waits 50 ms between attempts.
  EXPECT_EQ((*plain)->delay, DurationMs(50));
  EXPECT_EQ((*retry_policy(1, std::string("1s")))->delay, DurationMs(1000));
}

TEST(Retry, LoopOutcomes) {
  constexpr ErrorKind B = ErrorKind::Busy;
  // The retries come on top of the first call. Three retries of 50 ms against five Busy failures
  // make 4 calls and 3 pauses, 150 ms in all. A failure of another kind ends the loop at once, but
  // still carries the note if a pause came before it: Busy then NotFound gives 2 calls and 50 ms.
  // With no pause made there is no note.
  struct Case {
    std::optional<RetryPolicy> policy;
    std::vector<ErrorKind> failures;
    int calls;
    std::size_t pauses;
    bool ok;
    std::optional<std::string> hint;
  } cases[] = {
      {std::nullopt, {B}, 1, 0, false, std::nullopt},
      {RetryPolicy{3, DurationMs(50)}, {B, B, B, B, B}, 4, 3, false, "Retry attempts: 4 (waited 150ms)."},
      {RetryPolicy{3, DurationMs(50)}, {B, ErrorKind::NotFound}, 2, 1, false, "Retry attempts: 2 (waited 50ms)."},
      {RetryPolicy{3, DurationMs(50)}, {ErrorKind::Io}, 1, 0, false, std::nullopt},
      {RetryPolicy{1, DurationMs(0)}, {B, B, B}, 2, 1, false, "Retry attempts: 2 (waited 0ms)."},
      {RetryPolicy{3, DurationMs(50)}, {B, B}, 3, 2, true, std::nullopt},
  };
  for (const Case& c : cases) {
    Script s;
    s.failures = c.failures;
    auto r = with_busy_retry<int>(c.policy, [&] { return s.attempt(); }, s.sleeper());
    EXPECT_EQ(s.calls, c.calls);
    EXPECT_EQ(s.pauses.size(), c.pauses);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().hint(), c.hint);
      // The note goes into the hint; the message of the last failure is left as it was.
      EXPECT_EQ(r.error().message(), "attempt failed");
    }
  }
}

// A server's refusals for want of a storage permit are tried again with a
// growing pause, policy or none, and only then by the policy; any other
// Busy failure by the policy alone.
TEST(Retry, ServerStorageBusyBacksOffThenLeavesTheRestToThePolicy) {
  // All three errors have the kind Busy, so it is the message that tells the two storage refusals
  // from the pool lock.
  const Error refused = Error(ErrorKind::Busy).with_message("server storage executor is saturated");
  const Error share =
      Error(ErrorKind::Busy).with_message("server storage is busy with this connection's other requests");
  const Error locked = Error(ErrorKind::Busy).with_message("stopped waiting for the pool lock");
  // 10, 20, 40, 80, 160 ms, then 250 ms while the pauses stay within 5 s.
  std::vector<DurationMs> schedule{10ms, 20ms, 40ms, 80ms, 160ms};
  // The first five pauses add up to 310 ms and the 18 of 250 ms to 4500, which makes 4810 ms. One
  // more would reach 5060 and pass the 5 s budget. That is 23 pauses and so 24 calls; a policy of
  // two 50 ms retries brings them to 26 calls and 4910 ms.
  schedule.insert(schedule.end(), 18, 250ms);
  struct Case {
    const char* name;
    std::optional<RetryPolicy> policy;
    std::vector<Error> failures;  // then success
    std::vector<DurationMs> pauses;
    std::optional<std::string> hint;  // of the failure returned; none: success
  } cases[] = {
      {"a few refusals, then stored", std::nullopt, {refused, share, refused}, {10ms, 20ms, 40ms}, std::nullopt},
      {"refused throughout: given up at the budget", std::nullopt, std::vector<Error>(40, refused), schedule,
       "Retry attempts: 24 (waited 4810ms)."},
      {"the policy's retries after the backoff", RetryPolicy{2, 50ms}, std::vector<Error>(40, share),
       [&] {
         auto all = schedule;
         all.insert(all.end(), {50ms, 50ms});
         return all;
       }(),
       "Retry attempts: 26 (waited 4910ms)."},
      {"another Busy: no backoff", std::nullopt, {locked}, {}, std::nullopt},
      {"another Busy under a policy", RetryPolicy{1, 50ms}, {refused, locked, locked}, {10ms, 50ms},
       "Retry attempts: 3 (waited 60ms)."},
  };
  for (const Case& c : cases) {
    std::size_t calls = 0;
    std::vector<DurationMs> pauses;
    auto r = with_busy_backoff<int>(
        c.policy, server_storage_backoff(),
        [&]() -> Result<int> {
          // Both branches count the call, so at the end the number of calls exceeds the number of
          // failures exactly when the last call succeeded.
          if (calls < c.failures.size()) return fail(c.failures[calls++]);
          ++calls;
          return 7;
        },
        [&](DurationMs d) { pauses.push_back(d); });
    EXPECT_EQ(pauses, c.pauses) << c.name;
    // Each pause is followed by another call, and the last call by no pause.
    EXPECT_EQ(calls, c.pauses.size() + 1) << c.name;
    // A row without a hint may mean success or a failure that was never retried, so the call count
    // decides. The lone lock failure gives 1 call for 1 failure, a failed end; three refusals then
    // success give 4 calls for 3 failures.
    const bool locked_last = !c.failures.empty() && calls <= c.failures.size();
    if (!c.hint && !locked_last) {
      EXPECT_TRUE(r.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().hint(), c.hint) << c.name;
  }
}

TEST(Retry, NoteIsAppendedToAnExistingHint) {
  Error e = with_retry_note(Error(ErrorKind::Busy).with_hint("Busy."), 4, DurationMs(150));
  EXPECT_EQ(e.hint(), "Busy. Retry attempts: 4 (waited 150ms).");
}

TEST(Quoting, ShellQuoteArg) {
  // Plain words stay bare, and an empty argument becomes a pair of quotes so that it is not lost.
  // Spaces, other symbols and non-ASCII bytes bring double quotes, unless a character is present
  // that a shell acts on inside them. A single quote within single quotes closes them, adds an
  // escaped quote and opens them again, as in the row for "it's $x".
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"logs", "logs"},
      {"--tail=5", "--tail=5"},
      {"a/b:c.d_e", "a/b:c.d_e"},
      {"", "\"\""},
      {"my pool", "\"my pool\""},
      {".data.x == 1", "\".data.x == 1\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"it's", "\"it's\""},
      // Characters a shell acts on inside double quotes get single quotes.
      {"$HOME", "'$HOME'"},
      {"$(rm -rf x)", "'$(rm -rf x)'"},
      {"`id`", "'`id`'"},
      {"a\"b", "'a\"b'"},
      {"a\\b", "'a\\b'"},
      {"hi!", "'hi!'"},
      {"it's $x", "'it'\\''s $x'"},
      {"a\nb", "'a\nb'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_quote_arg(c.in), c.out) << c.in;
  EXPECT_EQ(join_command_line({"tarnwick", "feed", "my pool", "--create"}), "tarnwick feed \"my pool\" --create");
}

TEST(Quoting, FollowRetryCommand) {
  // The flags are passed by position, so a swap would still compile. This call sets the one behind
  // --no-notify and the last call the one behind --quiet-drops, so a swap of the two shows in the
  // text. A tail of 0 is left out of the command.
  EXPECT_EQ(follow_retry_command("logs", 5, true, std::nullopt, std::string("5m"), {".a == 1"}, {"x"}, false, true, 1.5),
            "tarnwick follow logs --create --tail 5 --one --since 5m --where \".a == 1\" --tag x --no-notify "
            "--replay 1.5");
  EXPECT_EQ(follow_retry_command("logs", 0, false, std::nullopt, std::nullopt, {}, {}, false, false, std::nullopt),
            "tarnwick follow logs --create");
  EXPECT_EQ(follow_retry_command("l", 0, false, std::string("5s"), std::nullopt, {}, {}, true, false, 1.0),
            "tarnwick follow l --create --timeout 5s --quiet-drops --replay 1");
}

// The usual shortest form would print 1e21 and 1.5e-7 with exponents; here the zeros are written
// out. The last value needs all 17 digits to read back as the same double.
TEST(Quoting, ShortestDecimalNeverUsesExponents) {
  EXPECT_EQ(shortest_decimal(1.0), "1");
  EXPECT_EQ(shortest_decimal(0.25), "0.25");
  EXPECT_EQ(shortest_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(shortest_decimal(1.5e-7), "0.00000015");
  EXPECT_EQ(shortest_decimal(-2.5e-5), "-0.000025");
  EXPECT_EQ(shortest_decimal(0.1 + 0.2), "0.30000000000000004");
}

}  // namespace
}  // namespace tarnwick::cli
