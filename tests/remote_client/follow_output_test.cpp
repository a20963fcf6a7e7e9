// A remote follow prints what the local follow of the same pool prints, byte
// for byte, whatever the messages hold and whatever the output format and
// choice of messages.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "core/pool.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
namespace {

using core::CreateOptions;
using core::PoolTarget;

// Messages whose text is easy to write back differently: number forms,
// escapes, names out of order or repeated, unicode, nesting, size. (Feed
// refuses integers beyond 64 bits, and the codec deeper nesting; the
// reader's own tests cover such lines from a server.)
std::vector<std::string> awkward_follow_messages() {
  std::vector<std::string> messages{
      R"({"data":{}})",
      R"({"data":{"f":1.0,"g":1e3,"h":-0,"i":-0.0,"j":1.5e-7,"k":1e300,"l":0.1,"m":123456789.125,"n":5e-324}})",
      R"({"data":{"big":18446744073709551615,"min":-9223372036854775808,"int":-1,"zero":0}})",
      R"({"data":{"s":"caf\u00e9 \/ \"q\" \\ \b\f\n\r\t \u0001 \u001f \u007f \u2028 \ud83d\ude00 é 😀"}})",
      R"({"data":{"z":1,"a":2,"é":3,"Z":4,"a":5,"\u0001k":6,"":7}})",
      R"({"meta":{"tags":["odd","caf\u00e9","q\"t"]},"data":{"nested":{"a":[],"b":{},"c":[[[{}]]],"d":[1,"two",null,true,false]}}})",
      R"({"data":{"deep":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]}})",
      R"({"data":{"text":"  spaced  ","from":"me"}})",
  };
  messages.push_back(R"({"data":{"blob":")" + std::string(300'000, 'x') + R"(","after":1}})");
  return messages;
}

TEST(RemoteFollowOutput, EqualsTheLocalFollowForAwkwardMessagesInEveryFormat) {
  ServeEnv env;
  auto created =
      api::LocalClient(env.pools()).create_pool(PoolTarget::name("awkward"), CreateOptions{8 << 20, {}});
  ASSERT_TRUE(created) << created.error().display();
  const std::string input = (env.pools().parent_path() / "awkward.jsonl").string();
  const std::vector<std::string> messages = awkward_follow_messages();
  {
    std::ofstream out(input);
    for (const std::string& m : messages) out << m << "\n";
  }
  Io io;
  io.stdin_file = input;
  Outcome fed = run_tarnwick({"--dir", env.pools().string(), "feed", "awkward", "--format", "json"}, io);
  ASSERT_EQ(fed.code, 0) << fed.err << fed.out;
  Server server(env);
  ASSERT_TRUE(server.ready());
  const std::string remote = server.local_url("/") + "awkward";
  const std::string tail = std::to_string(messages.size());

  const std::vector<std::vector<std::string>> choices{
      {"--tail", tail},
      {"--tail", tail, "--format", "json"},
      {"--tail", tail, "--format", "pretty"},
      {"--tail", tail, "--format", "yaml"},
      {"--since", "1h", "--format", "json"},
      {"--tail", tail, "--format", "json", "--tag", "odd"},
      {"--tail", tail, "--format", "json", "--where", ".data.f == 1"},
      {"--tail", tail, "--format", "pretty", "--where", ".data.s != null"},
      {"--tail", "3", "--format", "json", "--one"},
  };
  for (const auto& choice : choices) {
    std::string shown;
    for (const std::string& word : choice) shown += word + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> local{"--dir", env.pools().string(), "follow", "awkward", "--no-follow"};
    std::vector<std::string> over_http{"follow", remote, "--no-follow"};
    local.insert(local.end(), choice.begin(), choice.end());
    over_http.insert(over_http.end(), choice.begin(), choice.end());
    Outcome here = run_tarnwick(local);
    Outcome there = run_tarnwick(over_http);
    ASSERT_EQ(here.code, 0) << here.err;
    EXPECT_EQ(there.code, here.code) << there.err;
    EXPECT_EQ(there.err, here.err);
    EXPECT_FALSE(here.out.empty());
    EXPECT_TRUE(there.out == here.out) << "remote:\n" << there.out.substr(0, 2000) << "\nlocal:\n"
                                       << here.out.substr(0, 2000);
  }
  server.stop();
}

}  // namespace
}  // namespace tarnwick::testing
