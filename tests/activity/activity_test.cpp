// Request activity: which requests are tracked and how they are classed,
// the life of a record across its owners, the snapshot reply, and the
// registry under concurrent requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "activity/activity.hpp"
#include "api/client.hpp"
#include "platform/machine_name.hpp"
#include "support/engine_support.hpp"

namespace tarnwick::activity {
using core::CreateOptions;
using core::PoolTarget;

using api::LocalClient;

namespace {

namespace fs = std::filesystem;

// Sets COMPUTERNAME for one scope, or clears it when given a null pointer, and puts the earlier
// state back on destruction. The environment belongs to the whole process, so the object has to be
// created before the snapshot is taken and must outlive that call.
class ComputerName {
 public:
  explicit ComputerName(const char* value) {
    // The old text is copied before the variable changes, because the pointer from getenv may not
    // survive setenv or unsetenv.
    if (const char* old = std::getenv("COMPUTERNAME")) saved_ = old;
    if (value) {
      ::setenv("COMPUTERNAME", value, 1);
    } else {
      ::unsetenv("COMPUTERNAME");
    }
  }
  ~ComputerName() {
    if (saved_) {
      ::setenv("COMPUTERNAME", saved_->c_str(), 1);
    } else {
      ::unsetenv("COMPUTERNAME");
    }
  }

 private:
  // Empty when the variable was not set at all, which is kept apart from a variable set to empty
  // text: the first is unset again, the second is restored as "".
  std::optional<std::string> saved_;
};

// The facts of a POST from ::1 with a printable user agent; a test that needs other details
// overwrites the fields afterwards. The method given here does not reach a record's operation:
// that text comes from the later recording call, so tests may record "HEAD" or "GET" on these
// facts.
RequestFacts facts(std::string_view route, bool origin = false, std::optional<std::string_view> cookie = {}) {
  RequestFacts f;
  f.method = "POST";
  f.route_template = route;
  f.has_origin = origin;
  f.first_cookie = cookie;
  f.first_user_agent = "curl/8.0";
  f.peer_ip = "::1";
  return f;
}

TEST(ActivityClassification, TrackedRoutesAndKinds) {
  struct Case {
    std::string_view route;
    bool origin;
    std::optional<std::string_view> cookie;
    const char* kind;  // nullptr: not tracked
  };
  // The /mcp row has an origin and still expects "mcp", so the route wins over the browser signs.
  // For the pool routes, an origin or a session cookie makes the kind "browser". The cookie name
  // must match exactly between semicolons, with outer spaces ignored: a bare name counts, but
  // "xtarnwick_session=1" and "tarnwick_session =1" do not. A control byte or a non-ASCII byte in
  // the header makes the cookie count for nothing.
  const Case cases[] = {
      {"/mcp", true, std::nullopt, "mcp"},
      {"/v0/pools/:pool/append", false, std::nullopt, "native"},
      {"/v0/pools/:pool/append", true, std::nullopt, "browser"},
      {"/v0/pools/:pool", false, "a=b; tarnwick_session=x", "browser"},
      {"/v0/pools/:pool/tail", false, "tarnwick_session", "browser"},
      {"/v0/pools/:pool/tail_lite3", false, "  tarnwick_session=1  ;b=2", "browser"},
      {"/v0/pools/:pool/messages/:seq", false, "xtarnwick_session=1", "native"},
      {"/v0/pools/:pool/messages/:seq/lite3", false, "tarnwick_session =1", "native"},
      {"/v0/pools/:pool/append_lite3", false, "\x01tarnwick_session=1", "native"},
      {"/v0/pools/:pool/append", false, "tarnwick_session=caf\xc3\xa9", "native"},
      {"/v0/ui/pools/:pool/events", false, std::nullopt, "browser"},
      {"/v0/pools/:pool/info", true, std::nullopt, nullptr},
      {"/v0/ui/pools/:pool/info", true, std::nullopt, nullptr},
      {"/v0/pools", false, std::nullopt, nullptr},
      {"/v0/pools/open", false, std::nullopt, nullptr},
      {"/v0/ui/activity", false, std::nullopt, nullptr},
      {"", false, std::nullopt, nullptr},
  };
  auto registry = std::make_shared<ActivityRegistry>();
  for (const Case& c : cases) {
    // The route check and the start of tracking must agree: an untracked route gives a null
    // context, even when the request has an origin.
    EXPECT_EQ(is_tracked_route(c.route), c.kind != nullptr) << c.route;
    auto context = begin_request_activity(registry, facts(c.route, c.origin, c.cookie));
    if (c.kind == nullptr) {
      EXPECT_EQ(context, nullptr) << c.route;
      continue;
    }
    ASSERT_NE(context, nullptr) << c.route;
    EXPECT_EQ(context->entry_template().kind, c.kind) << c.route << " " << c.cookie.value_or("");
    EXPECT_EQ(context->entry_template().peer_ip, "::1");
    // Starting only prepares the template. The operation is filled in when the request is
    // recorded.
    EXPECT_FALSE(context->entry_template().operation);
  }
}

// One byte outside printable ASCII drops the whole value instead of being cut out; a tab is
// allowed. An empty header stays present as "", distinct from an absent one.
TEST(ActivityClassification, UserAgentOnlyWhenPrintable) {
  EXPECT_EQ(activity_user_agent("Mozilla/5.0 (X11)\tx"), "Mozilla/5.0 (X11)\tx");
  EXPECT_EQ(activity_user_agent(""), "");
  EXPECT_EQ(activity_user_agent("caf\xc3\xa9"), std::nullopt);
  EXPECT_EQ(activity_user_agent("a\x7f"), std::nullopt);
  EXPECT_EQ(activity_user_agent(std::nullopt), std::nullopt);
}

TEST(ActivityRecording, ARecordLivesAsLongAsItsLastOwner) {
  auto registry = std::make_shared<ActivityRegistry>();
  auto layer = begin_request_activity(registry, facts("/v0/pools/:pool/tail"));
  ASSERT_NE(layer, nullptr);
  // The pool is recorded without its file suffix, so "chat.tarnwick" is listed as "chat", and the
  // operation is the method, a space and the route template.
  record_route_activity(*layer, "HEAD", "/v0/pools/:pool/tail", "chat.tarnwick", true);
  // A second recording of the same request changes nothing.
  record_request_activity(*layer, "other", "GET x");
  // Kept to the end of the test, because its id is compared with the next record's after this one
  // is gone.
  auto records = registry->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].pool, "chat");
  EXPECT_EQ(records[0].entry.operation, "HEAD /v0/pools/:pool/tail");
  EXPECT_EQ(records[0].entry.kind, "native");
  EXPECT_EQ(records[0].entry.user_agent, "curl/8.0");
  EXPECT_EQ(layer->recorded_id(), records[0].id);

  std::shared_ptr<RequestActivity> body = layer;     // the streamed reply's share
  std::shared_ptr<RequestActivity> handler = layer;  // the handler's share
  layer.reset();
  handler.reset();
  // Two of the three shares are gone, and the one left still holds the record in the registry.
  EXPECT_EQ(registry->records().size(), 1u);
  body.reset();
  EXPECT_TRUE(registry->records().empty());

  // Ids are never reused.
  auto next = begin_request_activity(registry, facts("/v0/pools/:pool"));
  // A name that is nothing but the suffix is stripped to an empty pool name, and is recorded all
  // the same.
  record_route_activity(*next, "DELETE", "/v0/pools/:pool", ".tarnwick", true);
  ASSERT_EQ(registry->records().size(), 1u);
  EXPECT_EQ(registry->records()[0].id, records[0].id + 1);
  EXPECT_EQ(registry->records()[0].pool, "");
}

TEST(ActivityRecording, WhatTheLayerLeavesUnrecorded) {
  auto registry = std::make_shared<ActivityRegistry>();
  auto undecoded = begin_request_activity(registry, facts("/v0/pools/:pool/append"));
  // With false as the last argument the request is not recorded, so it never gets an id.
  record_route_activity(*undecoded, "POST", "/v0/pools/:pool/append", "chat", false);
  EXPECT_FALSE(undecoded->recorded_id());

  // /mcp is recorded by its handler, or not at all.
  auto mcp = begin_request_activity(registry, facts("/mcp"));
  // The route-level call passes over /mcp even with true as its last argument; only the direct
  // call below, which names pool and operation itself, makes the record.
  record_route_activity(*mcp, "POST", "/mcp", std::nullopt, true);
  EXPECT_TRUE(registry->records().empty());
  record_request_activity(*mcp, "chat", "tarnwick_feed");
  ASSERT_EQ(registry->records().size(), 1u);
  EXPECT_EQ(registry->records()[0].entry.kind, "mcp");
  EXPECT_EQ(registry->records()[0].entry.operation, "tarnwick_feed");
  mcp.reset();
  EXPECT_TRUE(registry->records().empty());
}

// A record's place is used again by later requests: nothing of the one
// before shows in the next record, whichever details each has.
TEST(ActivityRecording, ARecordShowsOnlyItsOwnRequestsDetails) {
  struct Case {
    std::optional<std::string_view> user_agent;
    std::optional<std::string> peer_ip;
    bool origin;
    const char* pool;
    const char* method;
  };
  // The first row fills every detail with long text, the second leaves the optional ones out, and
  // the third has a user agent that is refused for its non-ASCII bytes. Text left over from the
  // first would show in the records after it.
  const Case cases[] = {
      {"a client with a user agent far too long to fit in place/1.0", "2001:db8:85a3::8a2e:370:7334", true,
       "a-pool-name-that-is-long-enough.tarnwick", "DELETE"},
      {std::nullopt, std::nullopt, false, "p", "GET"},
      {"caf\xc3\xa9", "10.0.0.1", false, "q", "POST"},
  };
  auto registry = std::make_shared<ActivityRegistry>();
  // More requests than places, one after another: every place is used again.
  for (std::size_t i = 0; i < 2 * ActivityRegistry::kSlots + 5; ++i) {
    const Case& c = cases[i % std::size(cases)];
    RequestFacts f = facts("/v0/pools/:pool/append", c.origin);
    f.first_user_agent = c.user_agent;
    f.peer_ip = c.peer_ip;
    // The context dies at the end of each pass, so exactly one record is live at every check.
    auto context = begin_request_activity(registry, f);
    record_route_activity(*context, c.method, "/v0/pools/:pool/append", c.pool, true);
    const auto records = registry->records();
    ASSERT_EQ(records.size(), 1u) << i;
    std::string pool = c.pool;
    // The suffix ".tarnwick" is 9 characters long.
    if (pool.ends_with(".tarnwick")) pool.resize(pool.size() - 9);
    EXPECT_EQ(records[0].pool, pool) << i;
    // Only the first row's user agent is expected to survive: the second has none and the third's
    // is not printable. The last two fields, pid and command, stay empty for a request.
    const Entry expected{c.origin ? "browser" : "native", c.peer_ip,
                         c.user_agent && i % std::size(cases) == 0 ? std::optional<std::string>(*c.user_agent)
                                                                     : std::nullopt,
                         std::string(c.method) + " /v0/pools/:pool/append", std::nullopt, std::nullopt};
    EXPECT_EQ(records[0].entry, expected) << i;
    // Ids count recordings from 0 and are independent of the place used, so they go on rising when
    // a place is taken again.
    EXPECT_EQ(records[0].id, i);
  }
  EXPECT_TRUE(registry->records().empty());
}

// More requests at once than the registry has places: every one is
// recorded all the same, listed in recording order, and removed by its
// last owner.
TEST(ActivityRecording, RequestsBeyondThePlacesAreRecordedAllTheSame) {
  auto registry = std::make_shared<ActivityRegistry>();
  std::vector<std::shared_ptr<RequestActivity>> live;
  const std::size_t count = ActivityRegistry::kSlots + 20;
  for (std::size_t i = 0; i < count; ++i) {
    auto context = begin_request_activity(registry, facts("/v0/pools/:pool/tail", i % 2 == 0));
    EXPECT_EQ(context->entry_template().kind, i % 2 == 0 ? "browser" : "native") << i;
    EXPECT_EQ(context->entry_template().user_agent, "curl/8.0") << i;
    // Recorded out of order: the ids follow the recording.
    live.push_back(std::move(context));
  }
  // The index is unsigned, so it is tested before it is decremented: the body sees count - 1 down
  // to 0 and the loop ends without wrapping.
  for (std::size_t i = count; i-- > 0;) {
    record_route_activity(*live[i], "GET", "/v0/pools/:pool/tail", "p" + std::to_string(i), true);
  }
  auto records = registry->records();
  ASSERT_EQ(records.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(records[i].id, i);
    // Recording ran backwards, so id 0 belongs to the last context and the record with id i to
    // context count - 1 - i.
    EXPECT_EQ(records[i].pool, "p" + std::to_string(count - 1 - i));
    EXPECT_EQ(records[i].entry.kind, (count - 1 - i) % 2 == 0 ? "browser" : "native");
    EXPECT_EQ(records[i].entry.operation, "GET /v0/pools/:pool/tail");
    EXPECT_EQ(records[i].entry.peer_ip, "::1");
  }
  // The first ones let go, and those after them: the rest stays listed.
  live.erase(live.begin(), live.begin() + 10);
  // Because of the reversed recording, the first ten contexts held the ten highest ids and the
  // last ten held ids 0 to 9, so records leave from both ends of the list.
  live.erase(live.end() - 10, live.end());
  EXPECT_EQ(registry->records().size(), count - 20);
  live.clear();
  EXPECT_TRUE(registry->records().empty());
}

TEST(ActivitySnapshot, EveryListedPoolWithItsEntriesInOrder) {
  ComputerName host("server-7");
  auto registry = std::make_shared<ActivityRegistry>();
  std::vector<std::shared_ptr<RequestActivity>> live;
  // "a.tarnwick" joins "a" after its suffix is stripped, "A" does not because names are
  // case-sensitive, and "zzz" is not among the names asked for.
  for (auto [pool, method] : {std::pair{"a", "POST"}, std::pair{"zzz", "GET"}, std::pair{"a.tarnwick", "DELETE"},
                              std::pair{"A", "GET"}}) {
    auto context = begin_request_activity(registry, facts("/v0/pools/:pool/append", true));
    record_route_activity(*context, method, "/v0/pools/:pool/append", pool, true);
    // Without this share the record would be gone before the snapshot is taken.
    live.push_back(std::move(context));
  }
  nlohmann::json snapshot = snapshot_activity(*registry, {"a", "b"});
  // The age depends on the clock, so it is checked for type and then set to 0, which lets the
  // whole text be compared. The JSON library sorts object keys, so their order is fixed.
  for (auto& entry : snapshot["pools"]["a"]["entries"]) {
    ASSERT_TRUE(entry["age_ms"].is_number_unsigned()) << entry.dump();
    entry["age_ms"] = 0;
  }
  EXPECT_EQ(snapshot.dump(),
            R"({"hostname":"server-7","pools":{"a":{"entries":[)"
            R"({"age_ms":0,"kind":"browser","operation":"POST /v0/pools/:pool/append","peer_ip":"::1","user_agent":"curl/8.0"},)"
            R"({"age_ms":0,"kind":"browser","operation":"DELETE /v0/pools/:pool/append","peer_ip":"::1","user_agent":"curl/8.0"}],)"
            R"("local_files":{"available":false,"error":"Local file observation requires macOS or Linux"}},)"
            R"("b":{"entries":[],"local_files":{"available":false,"error":"Local file observation requires macOS or Linux"}}}})");
}

TEST(ActivitySnapshot, HostnameIsNullWithoutAUsableName) {
  ActivityRegistry registry;
  // The byte 0xFF never occurs in valid UTF-8, and the JSON library's default dump throws on such
  // a string.
  ComputerName host("bad\xff");
  nlohmann::json snapshot = snapshot_activity(registry, {});
  ASSERT_TRUE(snapshot.contains("hostname"));
  EXPECT_TRUE(snapshot["hostname"].is_null());
  // With no pools asked for, the member must still be an empty object; a default JSON value would
  // be null.
  EXPECT_EQ(snapshot["pools"], nlohmann::json::object());
}

TEST(ActivitySnapshot, HostnameWithoutComputerNameIsTheHostName) {
  ActivityRegistry registry;
  ComputerName host(nullptr);
  const auto name = platform::host_name();
  ASSERT_TRUE(name);
  EXPECT_EQ(snapshot_activity(registry, {})["hostname"], *name);
}

// Absent fields are left out rather than written as null, while an empty user agent is present and
// is written as "".
TEST(ActivitySnapshot, EntryJsonHoldsOnlyPresentFields) {
  EXPECT_EQ(serialize_activity_entry(Entry{"native", {}, {}, {}, {}, {}}).dump(), R"({"kind":"native"})");
  EXPECT_EQ(serialize_activity_entry(Entry{"open_file", "1.2.3.4", "", "x", 77, "tail -f"}).dump(),
            R"({"command":"tail -f","kind":"open_file","operation":"x","peer_ip":"1.2.3.4","pid":77,"user_agent":""})");
}

TEST(ActivitySnapshot, JobListsThePoolsOfTheDirectory) {
  testing::TempDir dir;
  LocalClient client(dir.path());
  for (const char* name : {"chat", "logs"}) {
    ASSERT_TRUE(client.create_pool(PoolTarget::name(name), CreateOptions{1 << 20, {}}));
  }
  auto registry = std::make_shared<ActivityRegistry>();
  auto context = begin_request_activity(registry, facts("/v0/pools/:pool/append"));
  record_route_activity(*context, "POST", "/v0/pools/:pool/append", "chat", true);
  // Recording does not check that the pool exists. The snapshot goes by the pools found in the
  // directory, so this live record is left out of it.
  auto ghost = begin_request_activity(registry, facts("/v0/pools/:pool/append"));
  record_route_activity(*ghost, "POST", "/v0/pools/:pool/append", "gone", true);

  auto snapshot = activity_snapshot_job(dir.path(), *registry);
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  const auto& pools = (*snapshot)["pools"];
  EXPECT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools["chat"]["entries"].size(), 1u);
  EXPECT_TRUE(pools["logs"]["entries"].empty());
  EXPECT_FALSE(pools.contains("gone"));

  // A directory that does not exist counts as one without pools and succeeds; a path that is a
  // regular file, below, is an error.
  auto missing = activity_snapshot_job(dir / "missing", *registry);
  ASSERT_TRUE(missing);
  EXPECT_TRUE((*missing)["pools"].empty());

  testing::write_file_bytes(dir / "file", std::vector<std::uint8_t>{1});
  auto not_dir = activity_snapshot_job(dir / "file", *registry);
  ASSERT_FALSE(not_dir);
}

TEST(ActivityConcurrency, RequestsOfManyThreadsShareOneRegistry) {
  auto registry = std::make_shared<ActivityRegistry>();
  constexpr int kThreads = 8;
  constexpr int kRequests = 500;
  // Guards ids, which all workers insert into.
  std::mutex ids_mutex;
  std::set<std::uint64_t> ids;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // Every snapshot sees whole records only.
    while (!done.load()) {
      auto snapshot = snapshot_activity(*registry, {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"});
      for (const auto& [name, pool] : snapshot["pools"].items()) {
        for (const auto& entry : pool["entries"]) EXPECT_EQ(entry["operation"], "GET /v0/pools/:pool/tail");
      }
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it; the rest is captured by
    // reference and outlives the workers, which are joined below.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        auto context = begin_request_activity(registry, facts("/v0/pools/:pool/tail"));
        std::shared_ptr<RequestActivity> other = context;
        // Two owners race to record; one record results.
        std::thread second([&] { record_route_activity(*other, "GET", "/v0/pools/:pool/tail", "p" + std::to_string(t), true); });
        record_route_activity(*context, "GET", "/v0/pools/:pool/tail", "p" + std::to_string(t), true);
        // Joined before the id is read, so the record exists whichever call won, and before the
        // share that the second thread uses is reset.
        second.join();
        {
          std::lock_guard lock(ids_mutex);
          // The insertion fails on an id seen before, so it shows that no two requests share one.
          EXPECT_TRUE(ids.insert(*context->recorded_id()).second);
        }
        other.reset();
        context.reset();
      }
    });
  }
  // The workers finish before the flag is set, so the reader keeps taking snapshots for as long as
  // requests come and go.
  for (auto& w : workers) w.join();
  done = true;
  reader.join();
  EXPECT_TRUE(registry->records().empty());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kRequests));
  // 8 threads of 500 requests give 4000 distinct ids, the highest 3999. Each request makes two
  // recording calls, so this also shows that the losing call uses up no id.
  EXPECT_EQ(*ids.rbegin(), static_cast<std::uint64_t>(kThreads * kRequests - 1));
}

}  // namespace
}  // namespace tarnwick::activity
