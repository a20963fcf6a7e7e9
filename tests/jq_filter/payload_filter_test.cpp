// Filters over a stored message read in place from its Lite3 payload give
// exactly what they give over the message text the follower writes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "api/message.hpp"
#include "core/rfc3339.hpp"
#include "helpers.hpp"
#include "jq_filter/where.hpp"

namespace tarnwick::jq_filter {
namespace {

using testing::show_collected;

// Nanoseconds since the Unix epoch. The `.time` prefix tested in
// VerdictsErrorsAndNoticesMatchTheText is the day this value falls on, so the two must change
// together.
constexpr std::uint64_t kPayloadTestTime = 1'765'000'000'123'456'789ull;

// Random message data: nested objects and arrays of every stored kind,
// names and strings that need escapes, numbers at the edges.
class RandomData {
 public:
  // The fixed seed makes a failure repeatable. std::mt19937 is the same everywhere, but
  // std::uniform_int_distribution is not, so another standard library may draw different data.
  explicit RandomData(std::uint32_t seed) : rng_(seed) {}

  // Draws 0 to 4 members, or 0 to 2 once `depth` passes 2. Names may repeat, and the later value
  // then replaces the earlier one, so the object can end up with fewer members than `n`.
  nlohmann::json object(int depth) {
    nlohmann::json o = nlohmann::json::object();
    const int n = pick(depth > 2 ? 3 : 5);
    for (int i = 0; i < n; ++i) o[name()] = value(depth + 1);
    return o;
  }

 private:
  // Gives 0 to n - 1, so `n` must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // The list mixes names that JSON has to escape, an empty one, a non-ASCII one and one too long
  // for a small-string buffer. Several of them are also spelled in RandomFilter::path(), which is
  // how the filters come to hit real members.
  std::string name() {
    static const char* const names[] = {"a", "b", "n", "kind", "", "a b", "\xc3\xa9t\xc3\xa9", "zz",
                                        "a_rather_long_member_name_past_sso", "\"q\"", "k\n"};
    return names[pick(static_cast<int>(std::size(names)))];
  }

  // Past depth 3 only cases 0 to 8 can be drawn, so objects stop nesting there. Arrays have no
  // such cut-off: they end by chance, as 2 draws in 9 give an array averaging 1.5 elements, about
  // a third of a new array or scalar per value.
  nlohmann::json value(int depth) {
    switch (pick(depth > 3 ? 9 : 11)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: {
        static const std::int64_t ints[] = {0, 1, -1, 5, 6, 42, 50001, INT64_MAX, INT64_MIN};
        return ints[pick(static_cast<int>(std::size(ints)))];
      }
      // 5.0 and 100.0 are whole but stored as floating point, so 5.0 meets the integer 5 from the
      // case above, and -0.0 meets 0.
      case 3: {
        static const double reals[] = {1.5, -0.0, 0.1, 100.0, 1e300, -2.5e-8, 5.0};
        return reals[pick(static_cast<int>(std::size(reals)))];
      }
      case 4:
      case 5: {
        static const char* const strings[] = {"", "x", "tick", "m", "line\nbreak \"q\" \\", "\xe2\x98\x83 snow",
                                              "a string long enough to live on the heap, not inline"};
        return strings[pick(static_cast<int>(std::size(strings)))];
      }
      // Digits held as a string, such as "42", which must not be taken for the number 42.
      case 6: return std::to_string(pick(100));
      case 7:
      case 8: {
        nlohmann::json a = nlohmann::json::array();
        const int n = pick(4);
        for (int i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return a;
      }
      default: return object(depth);
    }
  }

  std::mt19937 rng_;
};

// Random filters over the message: paths into it, and the operations that
// read a container whole, change it, compare it or build from it.
class RandomFilter {
 public:
  explicit RandomFilter(std::uint32_t seed) : rng_(seed) {}

  // Builds a filter by recursion: depths 0 to 2 pick an operation and depth 3 is a bare path. The
  // result has to stand as a single operand, because cases 1, 16 and the default put a second
  // make() after an operator without parentheses of its own.
  std::string make(int depth = 0) {
    if (depth > 2) return path();
    // Drawn before the switch, so cases 0, 13 and 14 use up random numbers for an operand they
    // drop. Moving this into the cases would change the whole sequence of filters for a given
    // seed.
    const std::string a = "(" + make(depth + 1) + ")";
    switch (pick(22)) {
      case 0: return path();
      case 1: return "(" + a + " == " + make(depth + 1) + ")";
      case 2: return "(" + a + " > 5)";
      case 3: return "(" + a + " < \"m\")";
      case 4: return "[" + a + "]";
      case 5: return "{x: " + a + "}";
      case 6: return "(" + a + " // 0)";
      case 7: return "(try " + a + " catch .)";
      case 8: return "if " + a + " then " + path() + " else " + path() + " end";
      case 9: return "(" + a + " | " + relative() + ")";
      // The condition may yield several outputs or none, so the branches can run more than once or
      // not at all.
      case 10: return "reduce (" + a + ")[]? as $x (0; . + 1)";
      // The `[]?` lets the reduce take an operand that cannot be iterated: it contributes no
      // items, and the count stays 0.
      case 11: return "([" + a + "] | sort)";
      case 12: return "first(" + a + ")";
      case 13: return "(" + path() + " = 1)";
      case 14: return "(" + path() + " |= [.])";
      case 15: return "\"<\\(" + a + ")>\"";
      case 16: return "(" + a + " + " + make(depth + 1) + ")";
      case 17: return "(" + a + " | sort_by(.)?)";
      case 18: return "(" + a + " | reverse?)";
      case 19: return "(" + a + " as $v | [$v, " + path() + "])";
      case 20: return "(" + a + " | .[1:]?)";
      default: return "(" + a + " and " + make(depth + 1) + ")";
    }
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string path() {
    static const char* const paths[] = {".",           ".data",           ".data.a",       ".data.n",
                                        ".data.a.b",   ".data[\"a b\"]",  ".data[\"\"]",   ".meta",
                                        ".meta.tags",  ".meta.tags[0]",   ".meta.tags[-1]", ".meta.tags[]",
                                        ".data.a[0]",  ".data.a[-2]",     ".data.a[1:]",   ".data[]?",
                                        ".data.a[]?",  ".seq",            ".time",         ".data.a?",
                                        ".data.kind",  ".data.b[0].a?",   ".data.zz[5]?",  ".data.a[1.5]?",
                                        ".data[\"\\u00e9t\\u00e9\"]"};
    return paths[pick(static_cast<int>(std::size(paths)))];
  }

  // Steps applied to whatever the left side of a pipe yields, not to the message itself.
  std::string relative() {
    static const char* const steps[] = {".", ".a", ".[0]", ".[]?", ".b?", "[.[]?]", ".[\"a\"]?"};
    return steps[pick(static_cast<int>(std::size(steps)))];
  }

  std::mt19937 rng_;
};

// The same program's collected results as text, errors included, so one string comparison covers
// both.
struct BothPaths {
  std::string from_text;
  std::string from_payload;
};

// Runs `program` over the message as the follower would have read it
// before (its text parsed) and as it reads it now (the payload in place).
BothPaths run_payload_and_text(const Program& program, const core::Lite3Doc& doc, std::uint64_t seq) {
  // The view and the PayloadMessage below refer to the bytes of `doc`, and the message's time is a
  // string_view of the local buffer. Both have to outlive the collect calls, which is why only
  // finished strings are returned.
  const core::Lite3View view(doc);
  std::string text;
  EXPECT_TRUE(api::append_payload_message_json(text, seq, kPayloadTestTime, view));
  MessageValueReader text_reader;
  auto plain = text_reader.read(text);
  EXPECT_TRUE(plain);
  // The check also yields where the data and tags lie in the payload, which the PayloadMessage
  // needs.
  auto parts = api::check_payload_message_json(view);
  EXPECT_TRUE(parts);
  char time[core::kTimestampTextMax];
  const char* time_end = core::write_timestamp_text(time, kPayloadTestTime);
  MessageValueReader payload_reader;
  const PayloadMessage message{doc.data(), static_cast<std::uint32_t>(doc.size()), parts->data, parts->tags, seq,
                               std::string_view(time, static_cast<std::size_t>(time_end - time))};
  return {show_collected(program.collect(**plain)), show_collected(program.collect(payload_reader.read(message)))};
}

TEST(PayloadFilters, RandomFiltersGiveWhatTheTextGives) {
  // Both generators live across the whole loop, so each message gets the next twelve filters of
  // the sequence, not the same twelve again.
  RandomData data(20261216);
  RandomFilter filters(40);
  const std::vector<std::vector<std::string>> tag_sets = {{}, {"t"}, {"b", "a", "\xc3\xa9"}};
  int compared = 0, without_error = 0;
  for (int m = 0; m < 150; ++m) {
    const auto& tags = tag_sets[static_cast<std::size_t>(m) % tag_sets.size()];
    const nlohmann::json body = data.object(0);
    auto doc = api::encode_message_payload(tags, body);
    ASSERT_TRUE(doc) << body.dump();
    // Messages 0, 7, 14 and so on take the largest 64-bit sequence number, which neither int64 nor
    // double can hold exactly. The others take m + 1, so message 1 has sequence 2.
    const std::uint64_t seq = m % 7 == 0 ? 18446744073709551615ull : static_cast<std::uint64_t>(m + 1);
    for (int f = 0; f < 12; ++f) {
      const std::string expr = filters.make();
      auto program = Program::compile(expr);
      ASSERT_TRUE(program) << expr;
      const BothPaths both = run_payload_and_text(*program, *doc, seq);
      EXPECT_EQ(both.from_text, both.from_payload) << expr << " over " << body.dump();
      ++compared;
      // An error is shown with a '!'. No generated name, string, tag or filter contains that
      // character, so its absence means that the filter ran without an error.
      if (both.from_text.find('!') == std::string::npos) ++without_error;
    }
  }
  // 150 messages times 12 filters. Changing either loop bound means changing this number; the
  // floor below follows by itself and is 600 here.
  EXPECT_EQ(compared, 1800);
  // Most filters get far enough to give outputs, not only errors.
  EXPECT_GT(without_error, compared / 3);
}

TEST(PayloadFilters, VerdictsErrorsAndNoticesMatchTheText) {
  const std::vector<std::string> one_tag = {"a"};
  // The value of `n` lies just above 50000 and exactly on 50001, so the first two cases fall on
  // either side of the comparison.
  auto doc = api::encode_message_payload(one_tag, nlohmann::json::parse(R"({"n":50001,"kind":"tick","v":[1,2]})"));
  ASSERT_TRUE(doc);
  const core::Lite3View view(*doc);
  std::string text;
  ASSERT_TRUE(api::append_payload_message_json(text, 9, kPayloadTestTime, view));
  auto parts = api::check_payload_message_json(view);
  ASSERT_TRUE(parts);
  char time[core::kTimestampTextMax];
  const char* time_end = core::write_timestamp_text(time, kPayloadTestTime);
  const PayloadMessage message{doc->data(), static_cast<std::uint32_t>(doc->size()), parts->data, parts->tags, 9,
                               std::string_view(time, static_cast<std::size_t>(time_end - time))};
  // Message and hint are joined so that a difference in either shows up. The std::string around
  // the verdict names gives both returns the same type, which the lambda's deduced return type
  // requires.
  auto show = [](const core::Result<Verdict>& r) {
    if (!r) return "error: " + r.error().message().value_or("") + " | " + r.error().hint().value_or("");
    return std::string(*r == Verdict::Pass ? "pass" : *r == Verdict::NoMatch ? "no" : "limit");
  };
  const std::vector<std::vector<std::string>> cases = {
      {".data.n > 50000"},
      {".data.n > 50001"},
      {".data.missing == 1"},
      {".data.kind == \"tick\"", ".meta.tags[0] == \"a\""},
      {".data.v"},
      {".data"},
      {".data.v[] > 1"},
      {"def f: [f]; f"},
      {".seq == 9 and (.time | startswith(\"2025-12-06T\"))"},
  };
  for (const auto& exprs : cases) {
    auto compiled = compile_where_filters(exprs);
    ASSERT_TRUE(compiled);
    // New readers for each case keep one case's notices out of the next one's count.
    MessageValueReader text_reader, payload_reader;
    const std::string from_text = show(judge_where_filters_on_text(*compiled, text_reader, text));
    const std::string from_payload = show(judge_where_filters_on_payload(*compiled, payload_reader, message));
    EXPECT_EQ(from_text, from_payload) << exprs.front();
    // Taking the notices empties the reader, so they are kept for the two checks that follow.
    const auto notices = payload_reader.notices().take();
    EXPECT_EQ(text_reader.notices().take(), notices) << exprs.front();
    // The runaway recursion is the one filter here that hits a bound.
    EXPECT_EQ(notices.size(), exprs.front() == "def f: [f]; f" ? 1u : 0u) << exprs.front();
  }
}

// A payload the writer cannot write fails the check with the writer's
// own error, before any filter reads it.
TEST(PayloadFilters, UnwritablePayloadFailsAsTheWriterDoes) {
  const std::vector<std::string> one_tag = {"a"}, two_tags = {"x", "y"};
  auto doc = api::encode_message_payload(one_tag, nlohmann::json::parse(R"({"s":"abc"})"));
  ASSERT_TRUE(doc);
  std::vector<std::uint8_t> bytes(doc->bytes().begin(), doc->bytes().end());
  // The string's bytes become a lone continuation byte: not UTF-8.
  const std::string needle = "abc";
  auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  ASSERT_NE(at, bytes.end());
  *at = 0x80;
  // Shared by both halves of the test. std::copy does not check bounds, so the size is asserted
  // before anything is copied in.
  alignas(16) std::uint8_t copy[4096];
  ASSERT_LE(bytes.size(), sizeof copy);
  std::copy(bytes.begin(), bytes.end(), copy);
  const core::Lite3View view(copy, bytes.size());
  std::string text;
  auto written = api::append_payload_message_json(text, 1, kPayloadTestTime, view);
  auto checked = api::check_payload_message_json(view);
  ASSERT_FALSE(written);
  ASSERT_FALSE(checked);
  EXPECT_EQ(written.error().kind(), checked.error().kind());
  EXPECT_EQ(written.error().message(), checked.error().message());
  // A failed write leaves no partial message behind in the output.
  EXPECT_TRUE(text.empty());

  // Damage anywhere: the check fails exactly where the writer fails.
  auto big = api::encode_message_payload(
      two_tags, nlohmann::json::parse(R"({"n":1,"s":"\u00e9","f":1.5,"o":{"a":[1,{"b":null}],"c":"d"}})"));
  ASSERT_TRUE(big);
  ASSERT_LE(big->size(), sizeof copy);
  std::mt19937 rng(7);
  int failed = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    // Starts again from the intact payload, so damage does not build up across trials.
    std::copy(big->data(), big->data() + big->size(), copy);
    // Overwrites 1, 2 or 3 bytes in turn; trial 4 overwrites 2. A new byte may equal the old one
    // or land where the writer does not notice, so a trial may also succeed, and then the check
    // must succeed too.
    for (int flips = 1 + trial % 3; flips > 0; --flips) {
      copy[std::uniform_int_distribution<std::size_t>(0, big->size() - 1)(rng)] =
          static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng));
    }
    const core::Lite3View damaged(copy, big->size());
    std::string out;
    auto w = api::append_payload_message_json(out, 1, kPayloadTestTime, damaged);
    auto c = api::check_payload_message_json(damaged);
    // Stops at the first disagreement; the trial number tells which damage caused it.
    ASSERT_EQ(bool(w), bool(c)) << trial;
    if (!w) {
      ++failed;
      EXPECT_EQ(w.error().message(), c.error().message()) << trial;
    }
  }
  // Guards against a run in which the damage hardly ever matters and the comparison of errors
  // proves nothing.
  EXPECT_GT(failed, 100);
}

}  // namespace
}  // namespace tarnwick::jq_filter
