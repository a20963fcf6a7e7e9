// POST /mcp and GET /mcp of the real server, driven with curl: the answers
// next to those of `tarnwick mcp` on standard input, the endpoint's
// statuses and refusals, its permit limits, waits answered by another
// process and waits whose client leaves, and the HTTPS listener, which has
// no authorization server and so refuses every request.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "api/messages.hpp"
#include "core/pool.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
using core::CreateOptions;
using core::Durability;
using core::PoolTarget;

using api::LocalClient;
using api::append_json_now;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test starts its own server process, builds a JSON-RPC body with the *_text helpers, sends
// it through a curl child and picks status, headers and body out of the printed text. Pools are
// prepared beside the server, by a LocalClient on the same directory, so `env` is the state that
// test, server and command line share. start() has to come before any request, because the URLs
// are asked of the running server. TearDown then stops that server and demands exit code 0. The
// permit tests keep a second, long-lived curl in a Proc while short pings probe the server from
// outside.
const std::string kJson = "Content-Type: application/json";
const std::string kVersion = "MCP-Protocol-Version: 2025-11-25";
// The default headers of post(); a case that needs a header missing, doubled or changed passes its
// own full list, since nothing is merged with these.
const std::vector<std::string> kStandard{kJson, kVersion};

// The object is dumped with its keys in alphabetical order and without spaces: request_text(1,
// "ping") gives {"id":1,"jsonrpc":"2.0","method":"ping"}. Null `params` leave the member out,
// while an empty array is sent as such.
std::string request_text(const json& id, const std::string& method, const json& params = nullptr) {
  json r{{"jsonrpc", "2.0"}, {"method", method}};
  // A null id would still be sent, as "id":null; a discarded value is what leaves the member out.
  if (!id.is_discarded()) r["id"] = id;
  if (!params.is_null()) r["params"] = params;
  return r.dump();
}
// The absent id is what makes the message a notification. Null could not mark it, being a JSON
// value that an id may hold.
std::string notification_text(const std::string& method, const json& params = nullptr) {
  return request_text(json(json::value_t::discarded), method, params);
}
std::string call_text(int id, const std::string& tool, const json& arguments) {
  return request_text(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
}

// The value of the first `name` header of `curl -i` output, or nothing.
std::optional<std::string> header_of(const std::string& out, const std::string& name) {
  // Cutting at the blank line keeps text in the body from being taken for a header.
  std::string head = out.substr(0, out.find("\r\n\r\n"));
  // Header names match in any case, so the search runs on a lowered copy; `name` must therefore be
  // given in lower case. The bytes are changed in place, so offsets in `head` are valid in `out`
  // too.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The line break in front ties the match to the start of a line: looking for "type" does not hit
  // "content-type". The status line has no break before it and is thus passed over.
  const std::string key = "\r\n" + name + ":";
  const std::size_t at = head.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = at + key.size();
  while (start < head.size() && head[start] == ' ') ++start;
  // The value comes from `out`, not from the lowered copy, so its own case is kept.
  return out.substr(start, head.find("\r\n", start) - start);
}

// curl -i arguments of a POST with these header lines and this body.
std::vector<std::string> post_args(const std::string& url, const std::string& body,
                                   const std::vector<std::string>& headers) {
  // -i puts the response headers into the output that status_of and header_of read. --data-binary
  // sends the body as it is, so padding and length stay exact.
  std::vector<std::string> args{"-i", "-X", "POST", "--data-binary", body};
  // Each entry becomes its own -H, in order, so the same name listed twice goes out as two fields.
  for (const std::string& h : headers) {
    args.push_back("-H");
    args.push_back(h);
  }
  args.push_back(url);
  return args;
}

class McpEndpoint : public ::testing::Test {
 protected:
  // The server lives in a member and the function returns void because ASSERT_TRUE can be used
  // only in a void function.
  void start(std::vector<std::string> extra = {}) {
    server = std::make_unique<Server>(env, loopback_serve_options(std::move(extra)));
    ASSERT_TRUE(server->ready());
  }
  void TearDown() override {
    // The pointer is null when a test fails before start(); TearDown runs even then. The exit code
    // is checked for each test, also for those that killed a client in the middle of a request.
    if (server) {
      EXPECT_EQ(server->stop().code, 0);
    }
  }

  std::string mcp_url() const { return server->local_url("/mcp"); }
  Outcome post(const std::string& body, const std::vector<std::string>& headers = kStandard) {
    return curl(post_args(mcp_url(), body, headers));
  }
  // The result of a tool call that answered 200.
  json call(const std::string& tool, const json& arguments) {
    // Status 200 says only that the call was answered. A failed tool also arrives as a `result`,
    // with isError set, so callers have to look at that themselves.
    Outcome r = post(call_text(1, tool, arguments));
    EXPECT_EQ(status_of(r.out), 200) << r.out;
    return json::parse(body_of(r.out), nullptr, false)["result"];
  }
  void create_pool(const std::string& name) {
    // The pool is made straight in the server's directory while the server runs. That costs no
    // HTTP request and no permit.
    ASSERT_TRUE(LocalClient(env.pools()).create_pool(PoolTarget::name(name), CreateOptions{1 << 20, {}}));
  }
  std::uint64_t append(const std::string& pool, const json& data, const std::vector<std::string>& tags = {}) {
    auto opened = LocalClient(env.pools()).open_pool(PoolTarget::name(pool));
    EXPECT_TRUE(opened);
    auto m = append_json_now(*opened, data, tags, Durability::Fast);
    EXPECT_TRUE(m);
    // Sequence numbers in a new pool count from 1, so 0 stands for an append that failed.
    return m ? m->seq : 0;
  }
  // Retries a ping until it is answered with `status`, within a bound.
  bool ping_answers_within(int status, std::chrono::milliseconds limit) {
    // A permit comes back some time after its holder ends, so a single ping could be too early.
    // The deadline is tested before each ping, so the last one may run a little past `limit`.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (status_of(post(request_text(1, "ping")).out) == status) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // A curl that posts `body` to /mcp and keeps waiting for its answer.
  std::unique_ptr<Proc> start_post(const std::string& body) {
    Io io;
    io.program = "curl";
    // -q keeps a user's curl configuration out and works only as the first argument. -sS hides the
    // progress meter but keeps errors. --max-time ends the child after 60 seconds should the
    // server not answer.
    std::vector<std::string> args{"-q", "-sS", "--max-time", "60"};
    auto rest = post_args(mcp_url(), body, kStandard);
    args.insert(args.end(), rest.begin(), rest.end());
    // The child is still running on return, and its request may not have reached the server yet;
    // start_holding_wait() exists to close that gap.
    return std::make_unique<Proc>(args, io);
  }

  // A curl whose request, a long tarnwick_wait, holds the only MCP permit:
  // seen when a ping is refused while the wait goes on. A wait that found
  // the permit taken by a ping is refused itself, and started again.
  std::unique_ptr<Proc> start_holding_wait(const json& arguments) {
    // Both loops share this one deadline, so restarts do not add up: the whole search is bound to
    // about 10 seconds.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto waiting = start_post(call_text(1, "tarnwick_wait", arguments));
      // The loop also ends when the curl has exited, which here means that a ping won the permit
      // and the wait was turned away; the outer loop then starts another.
      while (!waiting->exited() && std::chrono::steady_clock::now() < until) {
        // 423 shows that the permit was taken when the ping arrived. The second look at the child
        // rules out a wait that ended meanwhile and holds nothing any more.
        if (status_of(post(request_text(1, "ping")).out) == 423 && !waiting->exited()) return waiting;
        std::this_thread::sleep_for(20ms);
      }
    }
    // Null tells the caller that the permit was not seen held in time, so tests assert on it
    // before they go on.
    return nullptr;
  }

  ServeEnv env;
  // Declared after `env`, so it is destroyed first: the server object is gone before the
  // environment it was started with.
  std::unique_ptr<Server> server;
};

// One method table: every request is answered over HTTP exactly as `tarnwick
// mcp` answers it on standard input, byte for byte.
TEST_F(McpEndpoint, AnswersAsTheStandardInputServerDoes) {
  start();
  create_pool("a");
  append("a", {{"n", 1}}, {"x"});
  append("a", {{"n", 2}, {"text", "é"}});
  // These requests leave the pool as it is. The whole list runs twice, first on standard input and
  // then over HTTP, and a write in the first run would change the answers of the second. An
  // unknown method is left out because HTTP gives it 404, not 200.
  const std::vector<std::string> requests{
      request_text(1, "initialize", {{"protocolVersion", "2025-06-18"}}),
      request_text("s", "tools/list"),
      request_text(3, "ping"),
      request_text(4, "resources/list"),
      request_text(5, "resources/read", {{"uri", "tarnwick:///pools/a"}}),
      request_text(6, "resources/read", {{"uri", "tarnwick:///pools/missing"}}),
      call_text(7, "tarnwick_fetch", {{"pool", "a"}, {"seq", 1}}),
      call_text(8, "tarnwick_fetch", {{"pool", "a"}, {"seq", 99}}),
      call_text(9, "tarnwick_read", {{"pool", "a"}, {"tags", {"x"}}}),
      call_text(10, "tarnwick_pool_info", {{"pool", "missing"}}),
      call_text(11, "tarnwick_read", {{"pool", "a"}, {"bogus", 1}}),
      call_text(12, "no_such_tool", json::object()),
      request_text(13, "tools/call"),
      request_text(14, "ping", json::array()),
      R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
  };
  std::string input;
  // One request per line: dump() escapes line breaks inside strings, so none is split. Each
  // request carries an id and so gets one answer line, which keeps answers and requests in step.
  for (const std::string& r : requests) input += r + "\n";
  const auto input_file = env.pools().parent_path() / "requests.jsonl";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next line reads it.
  std::ofstream(input_file) << input;
  Outcome stdio = run_tarnwick({"--dir", env.pools().string(), "mcp"}, Io{.stdin_file = input_file.string()});
  ASSERT_EQ(stdio.code, 0) << stdio.err;
  std::istringstream lines(stdio.out);
  for (const std::string& r : requests) {
    std::string expected;
    // A missing line stops the test, as there is nothing left to compare the HTTP answer with.
    ASSERT_TRUE(std::getline(lines, expected)) << r;
    Outcome http = post(r);
    // Failures inside the protocol, such as an unknown tool or a missing resource, are 200 as
    // well; the error is in the body.
    EXPECT_EQ(status_of(http.out), 200) << r;
    EXPECT_EQ(body_of(http.out), expected) << r;
    EXPECT_EQ(header_of(http.out, "content-type"), "application/json") << r;
    EXPECT_EQ(header_of(http.out, "tarnwick-version"), "0") << r;
  }

  // A sample of what those answers hold.
  json tools = json::parse(body_of(post(requests[1]).out))["result"]["tools"];
  EXPECT_EQ(tools.size(), 8u);
  json missing = call("tarnwick_fetch", {{"pool", "a"}, {"seq", 99}});
  EXPECT_EQ(missing["isError"], true);
  EXPECT_EQ(missing["structuredContent"]["error_kind"], "NotFound");
  EXPECT_EQ(missing["structuredContent"]["tool"], "tarnwick_fetch");
  // The feed waits until the comparison is over because it writes. Two messages are in the pool,
  // so the new one gets 3.
  json fed = call("tarnwick_feed", {{"pool", "a"}, {"data", {{"n", 3}}}});
  EXPECT_FALSE(fed.contains("isError"));
  EXPECT_EQ(fed["structuredContent"]["message"]["seq"], 3);
}

TEST_F(McpEndpoint, StatusesOfTheEndpoint) {
  start();
  // Bodies are compared as text, so the expected strings need the server's key order, which is
  // alphabetical.
  const std::string not_found = R"({"error":{"code":-32601,"message":"method not found: nope"},"id":2,"jsonrpc":"2.0"})";
  const std::string version_refused =
      R"({"error":{"code":-32600,"message":"unsupported or missing MCP-Protocol-Version"},"id":5,"jsonrpc":"2.0"})";
  // The rows also fix the order of the checks. An array without a version gets the version error,
  // while with a version it gets "request must be a JSON object", so the header is judged before
  // the shape of the message.
  struct Case {
    std::string name;
    std::string body;
    // Two entries below use curl's own notation: "MCP-Protocol-Version;" sends the header with an
    // empty value, and "Content-Type:" removes the one curl would add by itself.
    std::vector<std::string> headers;
    int status;
    std::string expected;  // the whole body; a trailing "*" matches a prefix
    // True for the answers with 200, 202 and 404, false for the refusals with 400 and 415.
    bool version_header;
  } cases[] = {
      {"ping", request_text(1, "ping"), kStandard, 200, R"({"id":1,"jsonrpc":"2.0","result":{}})", true},
      {"unknown method", request_text(2, "nope"), kStandard, 404, not_found, true},
      {"notification", notification_text("ping"), kStandard, 202, "", true},
      {"initialized without version", notification_text("notifications/initialized"), {kJson}, 202, "", true},
      {"initialized with id", request_text(3, "notifications/initialized"), {kJson}, 200,
       R"({"id":3,"jsonrpc":"2.0","result":{}})", true},
      {"initialize without version", request_text(4, "initialize"), {kJson}, 200,
       R"({"id":4,"jsonrpc":"2.0","result":{"capabilities":*)", true},
      {"tools/list without version", request_text(5, "tools/list"), {kJson}, 400, version_refused, false},
      {"empty version", request_text(5, "tools/list"), {kJson, "MCP-Protocol-Version;"}, 400, version_refused, false},
      {"other version", request_text(5, "tools/list"), {kJson, "MCP-Protocol-Version: 2025-06-18"}, 400,
       version_refused, false},
      {"two versions", request_text(5, "initialize"), {kJson, kVersion, kVersion}, 400,
       R"({"error":{"code":-32020,"message":"invalid MCP-Protocol-Version header"},"id":5,"jsonrpc":"2.0"})", false},
      {"client response", R"({"jsonrpc":"2.0","id":7,"result":{}})", kStandard, 400,
       R"({"error":{"code":-32600,"message":"JSON-RPC responses are not accepted"},"id":7,"jsonrpc":"2.0"})", false},
      {"response without jsonrpc", R"({"id":7,"result":{}})", kStandard, 200,
       R"({"error":{"code":-32600,"message":"missing jsonrpc field"},"id":7,"jsonrpc":"2.0"})", true},
      {"response without method", R"({"jsonrpc":"2.0","id":7})", kStandard, 200,
       R"({"error":{"code":-32600,"message":"missing method field"},"id":7,"jsonrpc":"2.0"})", true},
      {"array", "[1]", kStandard, 200,
       R"({"error":{"code":-32600,"message":"request must be a JSON object"},"id":null,"jsonrpc":"2.0"})", true},
      {"array without version", "[1]", {kJson}, 400,
       R"({"error":{"code":-32600,"message":"unsupported or missing MCP-Protocol-Version"},"id":null,"jsonrpc":"2.0"})",
       false},
      {"not JSON", R"({"jsonrpc":)", kStandard, 400, "Failed to parse the request body as JSON: *", false},
      {"two documents", "{} {}", kStandard, 400, "Failed to parse the request body as JSON: *", false},
      {"not JSON content", request_text(1, "ping"), {"Content-Type: text/plain", kVersion}, 415,
       "Expected request with `Content-Type: application/json`", false},
      {"no content type", request_text(1, "ping"), {"Content-Type:", kVersion}, 415,
       "Expected request with `Content-Type: application/json`", false},
      {"json suffix", request_text(1, "ping"), {"Content-Type: application/rpc+json; charset=utf-8", kVersion}, 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})", true},
  };
  for (const Case& c : cases) {
    Outcome r = post(c.body, c.headers);
    EXPECT_EQ(status_of(r.out), c.status) << c.name << "\n" << r.out;
    const std::string body = body_of(r.out);
    if (c.expected.ends_with("*")) {
      // The star itself is cut off before the comparison. It serves bodies whose end this test
      // leaves open, such as the parser's message or the list of capabilities.
      EXPECT_TRUE(body.starts_with(c.expected.substr(0, c.expected.size() - 1))) << c.name << ": " << body;
    } else {
      EXPECT_EQ(body, c.expected) << c.name;
    }
    EXPECT_EQ(header_of(r.out, "tarnwick-version").has_value(), c.version_header) << c.name;
  }
}

// A notification runs its method all the same.
TEST_F(McpEndpoint, ANotifiedFeedAppends) {
  start();
  Outcome r = post(notification_text("tools/call", {{"name", "tarnwick_feed"},
                                                    {"arguments", {{"pool", "n"}, {"create", true}, {"data", {{"k", 1}}}}}}));
  EXPECT_EQ(status_of(r.out), 202) << r.out;
  // The empty answer says nothing about the outcome, so the pool is read back. Pool "n" does not
  // exist before, and the read follows at once, so the append must be done when the 202 arrives.
  EXPECT_EQ(body_of(r.out), "");
  json read = call("tarnwick_read", {{"pool", "n"}});
  ASSERT_EQ(read["structuredContent"]["messages"].size(), 1u) << read;
  EXPECT_EQ(read["structuredContent"]["messages"][0]["data"], json({{"k", 1}}));
}

TEST_F(McpEndpoint, TheRouterBodyLimitApplies) {
  start({"--max-body-bytes", "256"});
  std::string body = request_text(1, "ping");
  // The ping is 40 bytes long; 216 spaces bring it to the limit. Blanks after a JSON document are
  // allowed, so length is all that changes.
  body.resize(256, ' ');
  Outcome fits = post(body);
  EXPECT_EQ(status_of(fits.out), 200) << fits.out;
  // Byte 257 is the first one too many: the limit itself still passes.
  body.push_back(' ');
  Outcome over = post(body);
  EXPECT_EQ(status_of(over.out), 413) << over.out;
  EXPECT_EQ(body_of(over.out), "Failed to buffer the request body: length limit exceeded");
}

TEST_F(McpEndpoint, OriginOnTheLoopbackListener) {
  start();
  const std::string host = server->local();
  const std::string ok = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  const std::string invalid = R"({"error":{"kind":"Permission","message":"forbidden: invalid Origin header"}})";
  // The two texts tell which check refused: a malformed origin that names the right host gets
  // `invalid`, one that names another scheme, host or port gets this.
  const std::string untrusted = R"({"error":{"kind":"Permission","message":"untrusted local request origin"}})";
  struct Case {
    std::string origin;
    int status;
    std::string body;
  } cases[] = {
      {"http://" + host, 200, ok},
      {"http://" + host + "/", 200, ok},
      {"http://" + host + "/mcp", 403, invalid},
      {"http://" + host + "/?q=1", 403, invalid},
      {"http://" + host + "/#f", 403, invalid},
      // Refused by the listener's own guard before the handler.
      {"null", 403, untrusted},
      {"https://" + host, 403, untrusted},
      {"http://localhost:1", 403, untrusted},
  };
  for (const Case& c : cases) {
    Outcome r = post(request_text(1, "ping"), {kJson, kVersion, "Origin: " + c.origin});
    EXPECT_EQ(status_of(r.out), c.status) << c.origin << "\n" << r.out;
    EXPECT_EQ(body_of(r.out), c.body) << c.origin;
  }
}

TEST_F(McpEndpoint, GetIsRefusedOnBothListeners) {
  const std::string key = prepare_server_with_key(env);
  start();
  // The same GET on loopback, on HTTPS without a credential and on HTTPS with a valid key. All
  // must give the same 405, so neither listener nor key makes a difference.
  const std::vector<std::vector<std::string>> requests{
      {"-i", server->local_url("/mcp")},
      {"-i", "--cacert", server->cacert(), server->https_url("/mcp")},
      {"-i", "--cacert", server->cacert(), "-H", "Authorization: Bearer " + access_secret_of(key),
       server->https_url("/mcp")},
  };
  for (const auto& args : requests) {
    Outcome r = curl(args);
    EXPECT_EQ(status_of(r.out), 405) << r.out;
    EXPECT_EQ(body_of(r.out), "");
    EXPECT_EQ(header_of(r.out, "tarnwick-version"), "0");
    EXPECT_EQ(header_of(r.out, "allow"), "POST") << r.out;
  }
}

// Without an authorization server (no shared HTTPS address) the HTTPS
// listener serves no MCP request, whatever it carries: not even an access
// key is accepted.
TEST_F(McpEndpoint, TheHttpsListenerRefusesWithoutAnAuthorizationServer) {
  const std::string key = prepare_server_with_key(env);
  start();
  const std::string refused =
      R"({"error":{"kind":"Permission","message":"direct MCP requires a configured shared HTTPS address"}})";
  const std::string bearer = "Authorization: Bearer " + access_secret_of(key);
  // The content type is judged before the missing authorization server: the text/plain row gets
  // 415 although everything else gets 503. The notification gets a refusal with a body, not an
  // empty 202.
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string expected;
  } cases[] = {
      {"initialize", request_text(1, "initialize"), {kJson}, 503, refused},
      {"with a key", request_text(1, "tools/list"), {kJson, kVersion, bearer}, 503, refused},
      {"notification", notification_text("ping"), {kJson, kVersion}, 503, refused},
      {"not JSON content", request_text(1, "ping"), {"Content-Type: text/plain", bearer}, 415,
       "Expected request with `Content-Type: application/json`"},
  };
  for (const Case& c : cases) {
    // post() would go to the loopback listener, so the arguments are put together here, with the
    // server's own CA to verify its certificate.
    std::vector<std::string> args{"--cacert", server->cacert()};
    auto rest = post_args(server->https_url("/mcp"), c.body, c.headers);
    args.insert(args.end(), rest.begin(), rest.end());
    Outcome r = curl(args);
    EXPECT_EQ(status_of(r.out), c.status) << c.name << "\n" << r.out;
    EXPECT_EQ(body_of(r.out), c.expected) << c.name;
  }
  // Nothing ran.
  EXPECT_FALSE(std::filesystem::exists(env.pools() / "x.tarnwick"));
}

// With one MCP permit, a waiting tarnwick_wait holds it: the next request is
// refused at once, until a message fed by another process ends the wait.
TEST_F(McpEndpoint, AWaitHoldsThePermitUntilAnotherProcessFeeds) {
  start({"--max-tail-concurrency", "1"});
  create_pool("w");
  // The wait has to pass over this older message. If it counted, the wait would return at once and
  // not hold the permit.
  append("w", {{"old", true}});
  // 30 seconds outlast the 10 that start_holding_wait() may take, and stay below curl's own 60.
  auto waiting = start_holding_wait({{"pool", "w"}, {"timeout_ms", 30000}});
  ASSERT_TRUE(waiting) << "the wait never held its permit";
  Outcome busy = post(request_text(1, "ping"));
  EXPECT_EQ(body_of(busy.out), R"({"error":{"kind":"Busy","message":"too many concurrent MCP requests"}})");

  // The feed goes through the command line because the only MCP permit is taken; over HTTP it
  // would be refused like the ping.
  Outcome fed = run_tarnwick({"--dir", env.pools().string(), "feed", "w", "--data", R"({"n":2})"});
  ASSERT_EQ(fed.code, 0) << fed.err;
  Outcome answer = waiting->wait();
  ASSERT_EQ(answer.code, 0) << answer.err;
  EXPECT_EQ(status_of(answer.out), 200) << answer.out;
  json result = json::parse(body_of(answer.out), nullptr, false)["result"];
  ASSERT_TRUE(result.is_object()) << answer.out;
  const json& batch = result["structuredContent"];
  EXPECT_EQ(batch["timed_out"], false);
  // One message, not two: the batch holds the new message 2 and leaves out message 1.
  ASSERT_EQ(batch["messages"].size(), 1u) << batch;
  EXPECT_EQ(batch["messages"][0]["seq"], 2);
  EXPECT_EQ(batch["messages"][0]["data"], json({{"n", 2}}));
  // The answer can reach the client a moment before the permit is free, hence the retries.
  EXPECT_TRUE(ping_answers_within(200, 10s));
}

// A wait whose client has gone ends long before its timeout: its permits
// come back.
TEST_F(McpEndpoint, AWaitEndsWhenItsClientLeaves) {
  start({"--max-tail-concurrency", "1"});
  create_pool("w");
  auto waiting = start_holding_wait({{"pool", "w"}, {"timeout_ms", 60000}});
  ASSERT_TRUE(waiting) << "the wait never held its permit";
  ::kill(waiting->pid(), SIGKILL);
  // Returns once the killed curl has ended, so its connection is closed when the pings begin.
  waiting->wait();
  // 15 seconds are far below the wait's 60, so a success here cannot come from the timeout.
  EXPECT_TRUE(ping_answers_within(200, 15s)) << "the wait kept its permit";
  // The tail permit came back too.
  json again = call("tarnwick_wait", {{"pool", "w"}, {"timeout_ms", 0}});
  // With a timeout of 0 the wait ends at once, but it still needs a tail permit. Refused, it would
  // carry an error_kind and no timed_out.
  EXPECT_EQ(again["structuredContent"]["timed_out"], true) << again;
}

// Waits and tail streams share the tail permits; reads do not need one.
TEST_F(McpEndpoint, TailStreamsAndWaitsShareTheTailPermits) {
  start({"--max-tail-concurrency", "1"});
  create_pool("w");
  append("w", {{"n", 1}});
  Io io;
  io.program = "curl";
  // since_seq=0 makes the stream send message 1 at once, and -N lets curl pass it on unbuffered.
  // That first output proves the stream is running and holds the permit before the next call is
  // made.
  Proc tail({"-q", "-sS", "-N", "--max-time", "60", server->local_url("/v0/pools/w/tail?since_seq=0")}, io);
  ASSERT_TRUE(tail.read_stdout_until([](const std::string& out) { return !out.empty(); })) << "no tail line";
  // call() expects 200 here, so the MCP permit is free and the refusal comes from the tail permit,
  // inside the tool's result. A lack of MCP permits would show as 423.
  json busy = call("tarnwick_wait", {{"pool", "w"}, {"timeout_ms", 0}});
  EXPECT_EQ(busy["isError"], true) << busy;
  EXPECT_EQ(busy["content"][0]["text"], "busy: too many concurrent tail or MCP wait requests");
  EXPECT_EQ(busy["structuredContent"], json({{"error_kind", "Busy"},
                                             {"hint", "Try again later or reduce long-lived read concurrency."},
                                             {"tool", "tarnwick_wait"}}));
  json read = call("tarnwick_read", {{"pool", "w"}});
  EXPECT_FALSE(read.contains("isError")) << read;
  ::kill(tail.pid(), SIGKILL);
  // The stream would go on until curl's time limit, so it is killed and collected before TearDown
  // stops the server.
  tail.wait();
}

}  // namespace
}  // namespace tarnwick::testing
