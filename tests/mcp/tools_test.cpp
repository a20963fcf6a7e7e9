// The tool catalogue and every tool's results, on a real pool directory.
#include <thread>

#include "mcp/read_batch.hpp"
#include "mcp_fixture.hpp"

namespace tarnwick::mcp::test {
using core::CreateOptions;
using core::Durability;
using core::Error;
using core::ErrorKind;
using core::PoolTarget;

using api::LocalClient;
using api::encode_message_payload;

namespace {

// The schemas are compared as dumped text. The JSON library keeps object keys sorted, so the
// expected strings list keys alphabetically, whatever order the catalogue adds them in.
TEST(McpCatalogue, EightToolsInOrderWithExactSchemas) {
  const json list = tools_list_result();
  const char* names[] = {"tarnwick_pool_list", "tarnwick_pool_create", "tarnwick_pool_info", "tarnwick_pool_delete",
                         "tarnwick_feed",      "tarnwick_fetch",       "tarnwick_read",      "tarnwick_wait"};
  ASSERT_EQ(list["tools"].size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(list["tools"][i]["name"], names[i]);
  // Two separate calls must give the same text, so nothing in the catalogue may vary from call to
  // call.
  EXPECT_EQ(raw_json(list).text, raw_json(tools_list_result()).text);

  const json& pool_list = list["tools"][0];
  EXPECT_EQ(pool_list["inputSchema"].dump(), R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_EQ(pool_list["annotations"].dump(),
            R"({"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true})");
  // The data property has a description but no type, so the schema lets through values that the
  // tool itself refuses, such as the number and the null in the feed test.
  EXPECT_EQ(list["tools"][4]["inputSchema"].dump(),
            R"j({"additionalProperties":false,"properties":{"create":{"description":"Create a missing pool with the )j"
            R"j(default fixed capacity (default: false)","type":"boolean"},"data":{"description":"JSON message )j"
            R"j(payload (object, array, string, number, etc.)"},"pool":{"description":"Destination pool name",)j"
            R"("type":"string"},"tags":{"description":"Optional labels readers can filter on; surrounding )"
            R"(whitespace is trimmed and empty tags are rejected","items":{"type":"string"},"type":"array"}},)"
            R"("required":["pool","data"],"type":"object"})");
  EXPECT_EQ(list["tools"][7]["inputSchema"]["properties"]["timeout_ms"].dump(),
            R"j({"description":"Bounded wait in milliseconds (default: 10000, max: 60000)","maximum":60000,)j"
            R"("minimum":0,"type":"integer"})");
  // A repeated feed appends another message, so the tool is not idempotent, though it is not
  // marked destructive either.
  EXPECT_EQ(list["tools"][4]["annotations"].dump(),
            R"({"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false})");
  EXPECT_EQ(list["tools"][3]["annotations"]["destructiveHint"], true);

  // The output is one of two shapes. The success shape requires message and forbids extra keys,
  // while the failure shape requires tool and error_kind, so a result cannot match both. A new key
  // in a fetch result needs a matching change here.
  EXPECT_EQ(list["tools"][5]["outputSchema"].dump(),
            R"({"oneOf":[{"additionalProperties":false,"properties":{"message":{"additionalProperties":false,)"
            R"("properties":{"data":{},"meta":{"additionalProperties":false,"properties":{"tags":{"items":)"
            R"({"type":"string"},"type":"array"}},"required":["tags"],"type":"object"},"seq":{"minimum":0,)"
            R"("type":"integer"},"time":{"type":"string"}},"required":["seq","time","meta","data"],"type":)"
            R"("object"}},"required":["message"],"type":"object"},{"description":"Tool failure with a stable )"
            R"(error_kind and optional actionable context.","properties":{"error_kind":{"enum":["Internal",)"
            R"("Usage","NotFound","AlreadyExists","Busy","Permission","Corrupt","Io","RetentionGap"],"type":)"
            R"("string"},"tool":{"type":"string"}},"required":["tool","error_kind"],"type":"object"}],)"
            R"("type":"object"})");
  // The bounds object is required but its two members are not, which lets an empty pool report {}.
  // The pool object itself allows extra keys.
  EXPECT_EQ(list["tools"][1]["outputSchema"]["oneOf"][0]["properties"]["pool"].dump(),
            R"({"additionalProperties":true,"properties":{"bounds":{"additionalProperties":false,"description":)"
            R"("Current retained sequence range; empty pools have no bounds.","properties":{"newest":{"minimum":0,)"
            R"("type":"integer"},"oldest":{"minimum":0,"type":"integer"}},"type":"object"},"file_size":)"
            R"({"minimum":0,"type":"integer"},"metrics":{"type":"object"},"name":{"type":"string"},"path":)"
            R"({"type":"string"}},"required":["name","path","file_size","bounds"],"type":"object"})");

  // Entry 0 of oneOf is the success shape. Wait has the six required keys of read plus timed_out,
  // which makes seven.
  const json read = list["tools"][6]["outputSchema"]["oneOf"][0];
  const json wait = list["tools"][7]["outputSchema"]["oneOf"][0];
  EXPECT_EQ(read["required"].size(), 6u);
  EXPECT_EQ(wait["required"].size(), 7u);
  EXPECT_EQ(wait["required"].back(), "timed_out");
  EXPECT_FALSE(read["properties"].contains("timed_out"));
  // The cursor may be null because a read of an empty pool without a cursor has no position to
  // resume from.
  EXPECT_EQ(read["properties"]["next_after_seq"].dump(),
            R"({"description":"Advanced resume cursor for the next read or repeated wait.","minimum":0,)"
            R"("type":["integer","null"]})");

  // Whether a tool mutates is known to the server but must not show in the published text. The
  // search for default includes the quotes, so it finds a schema key and not the "(default: ...)"
  // wording inside descriptions.
  const std::string text = raw_json(list).text;
  EXPECT_EQ(text.find("mutates"), std::string::npos);
  EXPECT_EQ(text.find("\"default\""), std::string::npos);
  EXPECT_TRUE(tool_mutates("tarnwick_feed"));
  EXPECT_FALSE(tool_mutates("tarnwick_read"));
  // An unknown tool name gives false, not an error.
  EXPECT_FALSE(tool_mutates("nope"));
}

// One row of the table below: the call to make and the field and detail its failure must name. The
// arguments stay JSON text, so a row can tell 4096.0 from 4096 and null from a missing key.
struct ArgumentCase {
  const char* tool;
  const char* arguments;
  const char* field;
  const char* detail;
};

using McpTools = McpFixture;

TEST_F(McpTools, ArgumentFailuresNameTheFieldAndDetail) {
  // Only the first failure is reported. In {"b":1,"B":2} it is B, because sorted keys put capitals
  // first, and in the last row after_seq is reported before the bad count. A number written as 5.0
  // is refused though its value is whole, and a null size or pool is a wrong type, not a missing
  // argument. Read has its own message for where, while wait treats it as unknown.
  const ArgumentCase cases[] = {
      {"tarnwick_pool_list", R"({"x":1})", "x", "unknown argument"},
      {"tarnwick_pool_list", R"({"b":1,"B":2})", "B", "unknown argument"},
      {"tarnwick_pool_create", R"({})", "name", "missing required `name` argument"},
      {"tarnwick_pool_create", R"({"name":"p","size":4096.0})", "size", "`size` must be a non-negative integer"},
      {"tarnwick_pool_create", R"({"name":"p","size":-1})", "size", "`size` must be a non-negative integer"},
      {"tarnwick_pool_create", R"({"name":"p","size":null})", "size", "`size` must be a non-negative integer"},
      {"tarnwick_pool_create", R"({"name":"p","size":"4096"})", "size", "`size` must be a non-negative integer"},
      {"tarnwick_pool_info", R"({"pool":null})", "pool", "`pool` must be a string"},
      {"tarnwick_pool_delete", R"({})", "pool", "missing required `pool` argument"},
      {"tarnwick_feed", R"({"pool":"p"})", "data", "missing required `data` argument"},
      {"tarnwick_feed", R"({"pool":"p","data":{},"create":"yes"})", "create", "`create` must be a boolean"},
      {"tarnwick_feed", R"({"pool":"p","data":{},"tags":null})", "tags", "`tags` must be an array of strings"},
      {"tarnwick_feed", R"({"pool":"p","data":{},"tags":[1]})", "tags", "`tags` must be an array of strings"},
      {"tarnwick_feed", R"({"pool":"p","data":{},"tags":["  "]})", "tags", "`tags` entries must not be empty"},
      {"tarnwick_fetch", R"({"pool":"p"})", "seq", "missing required `seq` argument"},
      {"tarnwick_fetch", R"({"pool":"p","seq":"7"})", "seq", "`seq` must be a non-negative integer"},
      {"tarnwick_fetch", R"({"pool":"p","seq":5.0})", "seq", "`seq` must be a non-negative integer"},
      {"tarnwick_read", R"({"pool":"p","where":".a"})", "where", "where filtering is not implemented on the MCP surface"},
      {"tarnwick_read", R"({"pool":"p","count":0})", "count", "count must be between 1 and 200"},
      {"tarnwick_read", R"({"pool":"p","count":201})", "count", "count must be between 1 and 200"},
      {"tarnwick_read", R"({"pool":"p","after_seq":-1})", "after_seq", "`after_seq` must be a non-negative integer"},
      {"tarnwick_read", R"({"pool":"p","since":5})", "since", "`since` must be a string"},
      {"tarnwick_read", R"({"pool":"p","since":"5w"})", "since",
       "since must be RFC 3339 (2026-02-02T23:45:00Z) or relative like 5m"},
      {"tarnwick_wait", R"({"pool":"p","where":".a"})", "where", "unknown argument"},
      {"tarnwick_wait", R"({"pool":"p","timeout_ms":60001})", "timeout_ms", "timeout_ms must be <= 60000"},
      {"tarnwick_wait", R"({"pool":"p","after_seq":"x","count":0})", "after_seq",
       "`after_seq` must be a non-negative integer"},
  };
  for (const ArgumentCase& c : cases) {
    json result = call(c.tool, json::parse(c.arguments));
    EXPECT_EQ(result["isError"], true) << c.arguments;
    // The text and the structured content are built from the same three parts, so a changed
    // wording has to change in both.
    EXPECT_EQ(text_of(result), std::string("Invalid `") + c.field + "` for " + c.tool + ": " + c.detail);
    EXPECT_EQ(content_of(result),
              (json{{"detail", c.detail}, {"error_kind", "Usage"}, {"field", c.field}, {"tool", c.tool}}));
  }
  // No pool p exists, yet every row above gave Usage and not NotFound, so arguments are checked
  // before the pool is looked up. No call may leave a pool file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "p.tarnwick"));
}

// The steps build on each other: b is created with the default size, a with its own, then b gets
// one message, and the deletion at the end sets up the missing-pool cases.
TEST_F(McpTools, PoolToolsCreateListInspectAndDelete) {
  json empty = call("tarnwick_pool_list", json::object());
  EXPECT_EQ(text_of(empty), "No pools exist yet. Create one with tarnwick_pool_create, or feed with create: true.");
  EXPECT_EQ(content_of(empty), (json{{"pools", json::array()}}));

  json created = call("tarnwick_pool_create", {{"name", "b"}});
  EXPECT_EQ(text_of(created), "Created pool `b`.");
  EXPECT_EQ(content_of(created)["pool"]["file_size"], 1048576);
  EXPECT_EQ(content_of(created)["pool"]["name"], "b");
  // A new pool has no messages, so its bounds are an empty object instead of zeros.
  EXPECT_EQ(content_of(created)["pool"]["bounds"], json::object());
  call("tarnwick_pool_create", {{"name", "a"}, {"size", 65536}});
  feed("b", {{"n", 1}});

  json again = call("tarnwick_pool_create", {{"name", "b"}});
  EXPECT_EQ(again["isError"], true);
  EXPECT_EQ(content_of(again)["error_kind"], "AlreadyExists");
  // Only the end of the text is compared, which is where the hint stands; the error's own message
  // may come before it.
  EXPECT_TRUE(text_of(again).ends_with("Pool `b` already exists and its messages are unchanged; use it as-is."));

  json listed = call("tarnwick_pool_list", json::object());
  EXPECT_EQ(text_of(listed), "Listed 2 pool(s).");
  // Pool a was created after b but is listed first, as the list is sorted by name.
  EXPECT_EQ(content_of(listed)["pools"][0]["name"], "a");
  EXPECT_EQ(content_of(listed)["pools"][1]["name"], "b");
  EXPECT_EQ(content_of(listed)["pools"][1]["bounds"], (json{{"newest", 1}, {"oldest", 1}}));
  // The percentage has to be written as a floating-point number even when its value is whole, so
  // that its JSON type does not change with the fill level.
  EXPECT_TRUE(content_of(listed)["pools"][1]["metrics"]["utilization"]["used_percent"].is_number_float());

  json info = call("tarnwick_pool_info", {{"pool", "b"}});
  EXPECT_EQ(text_of(info), "Fetched metadata for pool `b`.");
  EXPECT_EQ(content_of(info)["pool"]["bounds"]["newest"], 1);

  json deleted = call("tarnwick_pool_delete", {{"pool", "b"}});
  EXPECT_EQ(text_of(deleted), "Deleted pool `b`.");
  EXPECT_EQ(content_of(deleted), (json{{"deleted", {{"pool", "b"}}}}));

  const std::string missing_hint =
      "Pool `b` does not exist; check the name or call tarnwick_pool_list when available.";
  for (const char* tool : {"tarnwick_pool_delete", "tarnwick_pool_info", "tarnwick_read", "tarnwick_fetch"}) {
    json args = {{"pool", "b"}};
    // Fetch also needs a seq, or the missing argument would be reported before the missing pool.
    if (std::string(tool) == "tarnwick_fetch") args["seq"] = 1;
    json gone = call(tool, args);
    EXPECT_EQ(gone["isError"], true) << tool;
    EXPECT_EQ(content_of(gone)["error_kind"], "NotFound") << tool;
    EXPECT_EQ(content_of(gone)["hint"], missing_hint) << tool;
    EXPECT_EQ(content_of(gone)["tool"], tool);
  }
  // A slash makes the name itself invalid, so this is a Usage error and not NotFound.
  json bad_name = call("tarnwick_pool_info", {{"pool", "a/b"}});
  EXPECT_EQ(content_of(bad_name)["error_kind"], "Usage");
}

TEST_F(McpTools, FeedAppendsCreatesAndRefuses) {
  // A null here stands for leaving create out. Both rounds must be refused without creating p,
  // since the second round and the feed below rely on the pool still being absent.
  for (json create : {json(nullptr), json(false)}) {
    json args = {{"pool", "p"}, {"data", {{"a", 1}}}};
    if (!create.is_null()) args["create"] = create;
    json refused = call("tarnwick_feed", args);
    EXPECT_EQ(content_of(refused)["error_kind"], "NotFound");
    EXPECT_EQ(content_of(refused)["hint"],
              "Pool `p` does not exist; retry tarnwick_feed with create: true, or call tarnwick_pool_create first.");
  }
  // This call covers three things at once: create makes the missing pool, the tag " x " is stored
  // trimmed as "x", and the first message gets seq 1.
  json first = call("tarnwick_feed", {{"pool", "p"}, {"data", {{"b", 2}, {"a", 1}}}, {"tags", {" x "}}, {"create", true}});
  EXPECT_EQ(text_of(first), "Appended message 1 to `p`.");
  EXPECT_EQ(content_of(first)["message"]["seq"], 1);
  // With braces the JSON library makes json{"x"} an array of one string, not a plain string.
  EXPECT_EQ(content_of(first)["message"]["meta"]["tags"], (json{"x"}));
  EXPECT_EQ(content_of(first)["message"]["data"], (json{{"a", 1}, {"b", 2}}));
  // The file has its full default capacity after a single small message.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "p.tarnwick"), 1048576u);

  // A null data value counts as present, so it passes the check for a missing argument and fails
  // at the payload instead. That failure carries a message and no field or detail, unlike the
  // argument failures above.
  for (json data : {json(5), json(nullptr)}) {
    json refused = call("tarnwick_feed", {{"pool", "p"}, {"data", data}});
    EXPECT_EQ(text_of(refused), "data must be object");
    EXPECT_EQ(content_of(refused), (json{{"error_kind", "Usage"}, {"message", "data must be object"}, {"tool", "tarnwick_feed"}}));
  }
}

TEST_F(McpTools, FetchAndReadSelectMessages) {
  // The pool is new, so each seq equals its n. Even messages carry the tags b, a and c, and odd
  // ones carry a alone; the filters below depend on that split.
  for (int n = 1; n <= 10; ++n) feed("p", {{"n", n}}, n % 2 == 0 ? json{"b", "a", "c"} : json{"a"});

  json fetched = call("tarnwick_fetch", {{"pool", "p"}, {"seq", 3}});
  EXPECT_EQ(text_of(fetched), "Fetched sequence 3 from `p`.");
  EXPECT_EQ(content_of(fetched)["message"]["data"], (json{{"n", 3}}));
  // Zero passes the argument check as a non-negative integer, but sequences start at 1, so the
  // lookup finds nothing.
  json zero = call("tarnwick_fetch", {{"pool", "p"}, {"seq", 0}});
  EXPECT_EQ(content_of(zero)["error_kind"], "NotFound");
  EXPECT_TRUE(content_of(zero)["hint"].get<std::string>().starts_with("Sequence 0 is not retained in `p`;"));
  EXPECT_EQ(content_of(zero)["seq"], 0);

  auto seqs = [](const json& result) {
    std::vector<int> out;
    for (const json& m : result["structuredContent"]["messages"]) out.push_back(m["seq"].get<int>());
    return out;
  };
  // Without after_seq the read takes the newest messages, yet returns them in ascending order.
  json latest = call("tarnwick_read", {{"pool", "p"}, {"count", 3}});
  EXPECT_EQ(text_of(latest), "Read 3 message(s) from `p`.");
  EXPECT_EQ(seqs(latest), (std::vector<int>{8, 9, 10}));
  EXPECT_EQ(content_of(latest)["next_after_seq"], 10);
  EXPECT_EQ(content_of(latest)["last_returned_seq"], 10);
  EXPECT_EQ(content_of(latest)["oldest_available_seq"], 1);
  EXPECT_FALSE(content_of(latest).contains("timed_out"));

  // With a cursor the read goes forward from it: after 3 with a count of 2 gives 4 and 5, not the
  // newest two, and the next cursor is the last one returned.
  json after = call("tarnwick_read", {{"pool", "p"}, {"after_seq", 3}, {"count", 2}});
  EXPECT_EQ(seqs(after), (std::vector<int>{4, 5}));
  EXPECT_EQ(content_of(after)["next_after_seq"], 5);

  // A message must carry all the wanted tags. If one were enough, the result would be 1 and 2
  // instead of 2 and 4.
  json tagged = call("tarnwick_read", {{"pool", "p"}, {"after_seq", 0}, {"count", 2}, {"tags", {"a", "b"}}});
  EXPECT_EQ(seqs(tagged), (std::vector<int>{2, 4}));
  // The count applies to matching messages, so the read goes back past 9 to find 8.
  json tagged_latest = call("tarnwick_read", {{"pool", "p"}, {"count", 2}, {"tags", {"b"}}});
  EXPECT_EQ(seqs(tagged_latest), (std::vector<int>{8, 10}));
  EXPECT_EQ(content_of(tagged_latest)["next_after_seq"], 10);

  // A cursor at the newest message returns nothing and stays at 10, so the client can use it
  // again. The last returned seq is null because this call returned none.
  json at_end = call("tarnwick_read", {{"pool", "p"}, {"after_seq", 10}});
  EXPECT_EQ(text_of(at_end), "Read 0 message(s) from `p`.");
  EXPECT_EQ(content_of(at_end)["next_after_seq"], 10);
  EXPECT_EQ(content_of(at_end)["last_returned_seq"], nullptr);

  // Zero seconds ago is the time of the call, and the ten messages were all written before it.
  json future = call("tarnwick_read", {{"pool", "p"}, {"since", "0s"}});
  EXPECT_EQ(seqs(future), std::vector<int>{});
  json recent = call("tarnwick_read", {{"pool", "p"}, {"since", " 5m "}, {"count", 200}});
  EXPECT_EQ(seqs(recent).size(), 10u);
  // A null since counts as left out, unlike a null size, which is refused.
  json no_since = call("tarnwick_read", {{"pool", "p"}, {"since", nullptr}, {"count", 1}});
  EXPECT_EQ(seqs(no_since), (std::vector<int>{10}));
}

// The reader is called directly with bounds chosen by the test, which reaches states that are hard
// to bring about through the tools, such as messages that vanish between the snapshot and the
// read.
TEST(McpReadBatch, EmptyPoolAndCursorEdges) {
  testing::TempDir dir;
  LocalClient client(dir.path());
  ASSERT_TRUE(client.create_pool(PoolTarget::name("e"), CreateOptions{65536, std::nullopt}));
  auto pool = client.open_pool(PoolTarget::name("e"));
  ASSERT_TRUE(pool);
  ReadRequest latest;
  auto empty = read_matching_messages(*pool, ReadBounds{}, latest);
  ASSERT_TRUE(empty);
  EXPECT_EQ(read_result_json(*empty, std::nullopt).text,
            R"({"fell_behind":false,"last_returned_seq":null,"messages":[],"newest_available_seq":null,)"
            R"("next_after_seq":null,"oldest_available_seq":null})");
  ReadRequest cursor;
  // On an empty pool the caller's cursor is kept at 7, where the read without a cursor gave null.
  // The second argument of read_result_json decides whether timed_out is written at all: nullopt
  // leaves it out, and false writes it.
  cursor.cursor = 7;
  auto kept = read_matching_messages(*pool, ReadBounds{}, cursor);
  ASSERT_TRUE(kept);
  EXPECT_EQ(read_result_json(*kept, false).text,
            R"({"fell_behind":false,"last_returned_seq":null,"messages":[],"newest_available_seq":null,)"
            R"("next_after_seq":7,"oldest_available_seq":null,"timed_out":false})");
  // Bounds as a snapshot gave them: retained from 50, a cursor far below.
  cursor.cursor = 10;
  // After cursor 10 the next message would be 11, but the oldest retained is 50, so 11 to 49 are
  // lost and the read fell behind.
  auto behind = read_matching_messages(*pool, ReadBounds{50, 60}, cursor);
  ASSERT_TRUE(behind);
  EXPECT_TRUE(behind->fell_behind);
  EXPECT_EQ(behind->next_after_seq, 60u);  // every frame vanished and was skipped
  // Cursor 49 wants message 50 next, which is still retained, so nothing was missed. This is the
  // exact edge of the rule.
  cursor.cursor = 49;
  EXPECT_FALSE(read_matching_messages(*pool, ReadBounds{50, 60}, cursor)->fell_behind);
  // Adding one to the largest value would wrap to 0, so the cursor must be handled without that
  // sum and must not move back to 60.
  cursor.cursor = UINT64_MAX;
  EXPECT_EQ(read_matching_messages(*pool, ReadBounds{50, 60}, cursor)->next_after_seq, UINT64_MAX);
}

TEST(McpSince, RelativeAndAbsoluteTimes) {
  // The current time is passed in as nanoseconds since the epoch, which makes the results exact:
  // five minutes is 300 seconds, or 300,000,000,000 ns.
  const std::uint64_t now = 1'000'000'000'000'000'000ULL;
  const std::uint64_t five_minutes = now - 300'000'000'000ULL;
  struct Case {
    const char* text;
    std::optional<std::uint64_t> instant;
  };
  // Units ignore case and outer whitespace is trimmed, but a sign, a fraction or an inner space is
  // refused. A number too large for 64 bits is refused, while 18446744073709551615s just fits and
  // reaches back before the epoch, so it gives 0. The 1969 date is held at 0 in the same way, and
  // the time with the +01:00 offset is the same instant as the UTC one above it.
  const Case cases[] = {
      {"5m", five_minutes},
      {"5M", five_minutes},
      {"300s", five_minutes},
      {" 5m\t", five_minutes},
      {"0s", now},
      {"1h", now - 3'600'000'000'000ULL},
      {"2D", now - 2 * 86'400'000'000'000ULL},
      {"+5m", std::nullopt},
      {"5 m", std::nullopt},
      {"5.5m", std::nullopt},
      {"5w", std::nullopt},
      {"", std::nullopt},
      {"m", std::nullopt},
      {"99999999999999999999d", std::nullopt},
      {"18446744073709551615s", 0},
      {"2026-02-02T23:45:00Z", 1'770'075'900'000'000'000ULL},
      {"2026-02-03T00:45:00+01:00", 1'770'075'900'000'000'000ULL},
      {"1969-12-31T23:59:59Z", 0},
  };
  for (const Case& c : cases) {
    auto got = parse_mcp_since(c.text, now);
    // This asks whether an instant is expected, not whether it is nonzero, so the rows that expect
    // 0 still take the success branch.
    if (c.instant) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.instant) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST_F(McpTools, WaitTimesOutOrReceivesMessagesFedMeanwhile) {
  feed("w", {{"n", 1}});
  // Without after_seq the wait starts behind the newest message, so message 1 is not returned and
  // the cursor comes back as 1. Running out of time is a normal result, not an error.
  json idle = call("tarnwick_wait", {{"pool", "w"}, {"timeout_ms", 0}});
  EXPECT_FALSE(idle.contains("isError"));
  EXPECT_EQ(text_of(idle), "No new messages arrived in `w` before the timeout.");
  EXPECT_EQ(content_of(idle)["timed_out"], true);
  EXPECT_EQ(content_of(idle)["next_after_seq"], 1);

  // A message appended from another thread while the wait runs ends it;
  // the one before the cursor is not returned.
  std::thread writer([&] {
    LocalClient client(dir_.path());
    auto payload = encode_message_payload({}, json{{"n", 2}});
    ASSERT_TRUE(payload);
    ASSERT_TRUE(client.append(PoolTarget::name("w"), payload->bytes(), Durability::Fast));
  });
  json got = call("tarnwick_wait", {{"pool", "w"}, {"after_seq", 1}, {"timeout_ms", 60000}});
  // The join must come before anything that can leave the test early, since destroying a thread
  // that is still joinable ends the whole program.
  writer.join();
  EXPECT_EQ(text_of(got), "Received 1 message(s) from `w`.");
  EXPECT_EQ(content_of(got)["messages"][0]["data"], (json{{"n", 2}}));
  EXPECT_EQ(content_of(got)["timed_out"], false);
  EXPECT_EQ(content_of(got)["newest_available_seq"], 2);

  // Messages without the wanted tag are passed over and the cursor moves.
  feed("w", {{"n", 3}}, {"x"});
  json untagged = call("tarnwick_wait", {{"pool", "w"}, {"after_seq", 2}, {"timeout_ms", 0}, {"tags", {"y"}}});
  EXPECT_EQ(content_of(untagged)["timed_out"], true);
  EXPECT_EQ(content_of(untagged)["next_after_seq"], 3);

  // A timeout of 0 still returns messages that are already there. Three are stored, and a count of
  // 2 gives 1 and 2, so the cursor stops at 2 and message 3 is left for the next call.
  json from_start = call("tarnwick_wait", {{"pool", "w"}, {"after_seq", 0}, {"count", 2}, {"timeout_ms", 0}});
  EXPECT_EQ(content_of(from_start)["messages"].size(), 2u);
  EXPECT_EQ(content_of(from_start)["next_after_seq"], 2);
  EXPECT_EQ(content_of(from_start)["fell_behind"], false);
}

TEST_F(McpTools, WaitAfterOverwrittenMessagesFellBehind) {
  ASSERT_TRUE(call("tarnwick_pool_create", {{"name", "small"}, {"size", 16384}})["structuredContent"].contains("pool"));
  const std::string filler(500, 'x');
  // A hundred messages of over 500 bytes come to more than 50,000 bytes, about three times the
  // pool's 16384, so the oldest are overwritten.
  for (int n = 0; n < 100; ++n) feed("small", {{"n", n}, {"pad", filler}});
  json info = call("tarnwick_pool_info", {{"pool", "small"}});
  // The rest of the test means something only if early messages are gone. Cursor 0 wants message 1
  // next, so an oldest seq above 2 proves a real gap.
  ASSERT_GT(content_of(info)["pool"]["bounds"]["oldest"].get<int>(), 2);
  json waited = call("tarnwick_wait", {{"pool", "small"}, {"after_seq", 0}, {"count", 1}, {"timeout_ms", 0}});
  EXPECT_EQ(content_of(waited)["fell_behind"], true);
  // After a gap the wait goes on from the oldest retained message. The two values can be compared
  // because nothing is fed between the two calls.
  EXPECT_EQ(content_of(waited)["messages"][0]["seq"], content_of(info)["pool"]["bounds"]["oldest"]);
}

// A limiter with no permits to give; the null pointer is how it says no.
class NoPermits final : public LongReadLimiter {
 public:
  std::shared_ptr<void> try_acquire() override { return nullptr; }
};

TEST_F(McpTools, WaitWithoutAFreePermitIsBusy) {
  // The limiter is replaced before the call, so the wait is refused at once. Pool w does not exist
  // in this test, and the answer is still Busy, so the permit is asked for before the pool is
  // looked up.
  context_.long_lived_reads = std::make_shared<NoPermits>();
  json busy = call("tarnwick_wait", {{"pool", "w"}});
  EXPECT_EQ(busy["isError"], true);
  EXPECT_EQ(text_of(busy), "busy: too many concurrent tail or MCP wait requests");
  EXPECT_EQ(content_of(busy), (json{{"error_kind", "Busy"},
                                    {"hint", "Try again later or reduce long-lived read concurrency."},
                                    {"tool", "tarnwick_wait"}}));
  // A plain read does not need a permit and works while waits are refused.
  feed("r", {{"n", 1}});
  EXPECT_FALSE(call("tarnwick_read", {{"pool", "r"}}).contains("isError"));
}

TEST(McpToolResults, ErrorTextsAndRevokedResult) {
  // An error without a message shows its kind as the text, and the structured content leaves out
  // the parts that were not set.
  json busy = json::parse(encode_tool_call_result(tool_error_result("t", Error(ErrorKind::Busy))).text);
  EXPECT_EQ(busy.dump(),
            R"({"content":[{"text":"Busy","type":"text"}],"isError":true,"structuredContent":{"error_kind":"Busy","tool":"t"}})");
  // With every part set, the text is the message and the hint joined by a full stop, and the other
  // parts appear in the structured content alone.
  Error full = Error(ErrorKind::Io).with_message("m").with_hint("h").with_path("/x").with_seq(3).with_offset(9);
  EXPECT_EQ(encode_tool_call_result(tool_error_result("t", full)).text,
            R"({"content":[{"text":"m. h","type":"text"}],"isError":true,"structuredContent":{"error_kind":"Io",)"
            R"("hint":"h","message":"m","offset":9,"path":"/x","seq":3,"tool":"t"}})");
  // A hint that the error already has is kept and not replaced by the pool hint.
  EXPECT_EQ(pool_error_for_tool(Error(ErrorKind::NotFound).with_hint("kept"), "p", false).hint(), "kept");
  // The protocol error also uses the kind name when there is no message. Its data has no tool key,
  // unlike a tool result.
  JsonRpcError rpc = jsonrpc_error_data(Error(ErrorKind::NotFound).with_hint("h"));
  EXPECT_EQ(rpc.code, -32000);
  EXPECT_EQ(rpc.message, "NotFound");
  EXPECT_EQ(rpc.data, (json{{"error_kind", "NotFound"}, {"hint", "h"}}));

  const json revoked = json::parse(encode_tool_call_result(revoked_key_result("tarnwick_read")).text);
  EXPECT_EQ(revoked["content"][0]["text"], "access key was revoked");
  // A revoked key gives a result in the failure shape, so it must fit the output schema of the
  // tool that was called, for read and wait alike.
  EXPECT_TRUE(schema_accepts(output_schema_of("tarnwick_read"), revoked["structuredContent"]));
  EXPECT_TRUE(schema_accepts(output_schema_of("tarnwick_wait"), revoked["structuredContent"]));
  const json gap = {{"error_kind", "RetentionGap"}, {"tool", "tarnwick_read"}};
  EXPECT_TRUE(schema_accepts(output_schema_of("tarnwick_read"), gap));
  // A success leaves isError out instead of writing false, which is why other tests check that the
  // key is absent.
  EXPECT_FALSE(tool_success_result("x", RawJson{"{}"}).is_error);
  EXPECT_EQ(encode_tool_call_result(tool_success_result("x", RawJson{"{}"})).text.find("isError"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::mcp::test
