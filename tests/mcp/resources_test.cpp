// Pool resources: the list, the read, and the URI rules.
#include "mcp/resources.hpp"
#include "mcp_fixture.hpp"

namespace tarnwick::mcp::test {
namespace {

using McpResources = McpFixture;

TEST_F(McpResources, ListsPoolsByNameAndReadsTheLatestTwenty) {
  call("tarnwick_pool_create", {{"name", "b"}});
  // Twenty-five messages are five more than one read returns, so the read below starts at seq 25 -
  // 20 + 1 = 6 and its cursor ends at 25.
  for (int n = 1; n <= 25; ++n) feed("a", {{"n", n}});
  auto listed = resources_list_result(context_);
  ASSERT_TRUE(listed);
  json list = json::parse(listed->text)["resources"];
  ASSERT_EQ(list.size(), 2u);
  // Pool b was created before a, yet a comes first, so the order is by name and not by creation.
  EXPECT_EQ(list[0].dump(),
            R"j({"description":"Latest messages from pool a; reading returns up to 20 messages (1048576 bytes fixed )j"
            R"j(capacity; oldest messages are overwritten when full)","mimeType":"application/json","name":"a",)j"
            R"("uri":"tarnwick:///pools/a"})");
  EXPECT_EQ(list[1]["uri"], "tarnwick:///pools/b");

  // The scheme matches in capitals too, and the reply carries the uri as the client spelled it,
  // not a normalised form.
  auto read = read_pool_resource(context_, "TARNWICK:///pools/a");
  ASSERT_TRUE(read);
  json contents = json::parse(read->text)["contents"];
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0]["uri"], "TARNWICK:///pools/a");
  EXPECT_EQ(contents[0]["mimeType"], "application/json");
  EXPECT_FALSE(contents[0].contains("blob"));
  // The text field is a JSON document held in a string, so it needs a second parse.
  json batch = json::parse(contents[0]["text"].get<std::string>());
  EXPECT_EQ(batch["messages"].size(), 20u);
  EXPECT_EQ(batch["messages"][0]["seq"], 6);
  EXPECT_EQ(batch["next_after_seq"], 25);
  EXPECT_EQ(batch["fell_behind"], false);
  EXPECT_FALSE(batch.contains("timed_out"));

  // A pool that was never fed still reads well: the messages are an empty array and the oldest seq
  // is null, not 0.
  json empty = json::parse(json::parse(read_pool_resource(context_, "tarnwick:///pools/b")->text)["contents"][0]["text"]
                               .get<std::string>());
  EXPECT_EQ(empty["messages"], json::array());
  EXPECT_EQ(empty["oldest_available_seq"], nullptr);
}

TEST_F(McpResources, RefusesUrisOutsideTheFormat) {
  const std::string format = "resource uri must be in tarnwick:///pools/{name} format";
  // Each refusal has its own message, and the order of checks shows where two apply: the last case
  // has both a host and a query, and the format message wins.
  const std::pair<const char*, std::string> cases[] = {
      {"pools/a", "resource uri must be a valid URI"},
      {"", "resource uri must be a valid URI"},
      {"http:///pools/a", "resource uri must use tarnwick scheme"},
      {"tarnwick://host/pools/a", format},
      {"tarnwick:///pools/a/extra", format},
      {"tarnwick:///pools/", format},
      {"tarnwick:///other/a", format},
      {"tarnwick:pools/a", format},
      {"tarnwick:///pools/a?x=1", "resource uri must not include query or fragment"},
      {"tarnwick:///pools/a#top", "resource uri must not include query or fragment"},
      {"tarnwick://host/pools/a?x", format},
  };
  for (const auto& [uri, message] : cases) {
    auto read = read_pool_resource(context_, uri);
    ASSERT_FALSE(read) << uri;
    EXPECT_EQ(read.error(), jsonrpc_error(kInvalidParams, message)) << uri;
  }
  // Dot segments are resolved before the name is taken, so /pools/x/../y becomes /pools/y and
  // passes as a single name.
  EXPECT_EQ(*pool_name_from_resource_uri("tarnwick:///pools/x/../y"), "y");
  EXPECT_EQ(*pool_name_from_resource_uri("tarnwick:///pools/./a"), "a");
  // Percent escapes are not decoded, and a raw space is turned into %20, so both spellings give
  // the same name.
  EXPECT_EQ(*pool_name_from_resource_uri("tarnwick:///pools/a%20b"), "a%20b");
  EXPECT_EQ(*pool_name_from_resource_uri("tarnwick:///pools/a b"), "a%20b");

  // A well-formed uri for a pool that does not exist fails with -32000 and an error kind, not with
  // the invalid-params code used above.
  auto missing = read_pool_resource(context_, "tarnwick:///pools/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, -32000);
  EXPECT_EQ(missing.error().data.value()["error_kind"], "NotFound");
  EXPECT_FALSE(missing.error().data.value().contains("message"));
}

}  // namespace
}  // namespace tarnwick::mcp::test
