// feed into a local pool stores the messages it has already read as one
// group: each is echoed only once stored, in input order with its own time,
// and nothing is held back while feed waits for more input.
#include <gtest/gtest.h>

#include "stream_commands/stream_run.hpp"

namespace tarnwick::streamtest {
namespace {

// True once the output holds an echo line of sequence number `seq`.
std::function<bool(const std::string&)> feed_group_echoed(std::uint64_t seq) {
  const std::string mark = "\"seq\":" + std::to_string(seq) + ",";
  return [mark](const std::string& out) { return out.find(mark) != std::string::npos; };
}

std::string feed_group_message(int n, std::size_t pad = 0) {
  return R"({"meta":{"tags":["g"]},"data":{"n":)" + std::to_string(n) + R"(,"pad":")" + std::string(pad, 'x') +
         "\"}}\n";
}

TEST(FeedGroup, PipedMessagesAreEchoedOnceStoredInOrderWhileInputStaysOpen) {
  for (std::string durability : {"fast", "flush"}) {
    SCOPED_TRACE(durability);
    Pools p;
    Proc feed(p.args({"feed", "g", "--create", "--create-size", "4M", "--durability", durability}),
              Io::stdin_from_test());
    // One message, then feed waits for input: its echo must be out already.
    feed.write_stdin(feed_group_message(1));
    ASSERT_TRUE(feed.read_stdout_until(feed_group_echoed(1))) << feed.stdout_so_far();
    // Many at once, one of them larger than a group holds, then a wait again.
    std::string burst;
    for (int n = 2; n <= 120; ++n) burst += feed_group_message(n, n == 60 ? 300 * 1024 : 0);
    feed.write_stdin(burst);
    ASSERT_TRUE(feed.read_stdout_until(feed_group_echoed(120))) << feed.stdout_so_far().size();
    feed.close_stdin();
    Outcome r = feed.wait();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    auto echoed = json_lines(r.out);
    ASSERT_EQ(echoed.size(), 120u);
    for (std::size_t i = 0; i < echoed.size(); ++i) {
      EXPECT_EQ(echoed[i]["seq"], i + 1);
      EXPECT_EQ(echoed[i]["data"]["n"], i + 1);
      EXPECT_EQ(echoed[i]["meta"]["tags"], nlohmann::json::array({"g"}));
    }
    // What was echoed is what is stored, times included.
    EXPECT_EQ(p.history("g"), echoed);
  }
}

TEST(FeedGroup, MessagesBeforeAFaultAreStoredAndEchoedBeforeItIsTold) {
  Pools p;
  // All in one buffer: the fault is met while the messages before it are
  // still waiting to be stored.
  write_text(p.file("in"), feed_group_message(1) + feed_group_message(2) + feed_group_message(3) + R"({"data":5})");
  Outcome r = p.tw({"feed", "g", "--create"}, p.file("in").string());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["message"], "data must be object");
  auto echoed = json_lines(r.out);
  ASSERT_EQ(echoed.size(), 3u);
  EXPECT_EQ(p.history("g"), echoed);
}

}  // namespace
}  // namespace tarnwick::streamtest
