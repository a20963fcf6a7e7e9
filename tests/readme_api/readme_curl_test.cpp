// The curl examples of the README's HTTP API section, run as written, in
// order, against a real server on free loopback ports: each must succeed
// (an error status fails it), and together they cover every pool, tail,
// access and MCP route the section describes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "readme_api/readme.hpp"
#include "support/env_guard.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// The indented curl lines of one README section, in order.
std::vector<std::string> readme_curl_lines(const std::string& heading) {
  std::ifstream in(readme_path());
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) inside = line == heading;
    if (inside && line.starts_with("    curl ")) lines.push_back(line.substr(4));
  }
  return lines;
}

TEST(ReadmeApi, EveryCurlExampleRunsAsWrittenAgainstServe) {
  const std::vector<std::string> examples = readme_curl_lines("## HTTP API");
  ASSERT_FALSE(examples.empty()) << readme_path();

  // Each route of the section has an example.
  std::string all;
  for (const std::string& line : examples) all += line + "\n";
  for (const std::string route :
       {"/healthz", "/v0/serve/status", "-X POST \"$TW/v0/pools\"", "\"$TW/v0/pools\"\n", "/v0/pools/open",
        "/v0/pools/orders/info", "/v0/pools/orders/append\"", "/v0/pools/orders/append_lite3",
        "/v0/pools/orders/messages/1\"", "/v0/pools/orders/messages/1/lite3", "/v0/pools/orders/tail?",
        "/v0/pools/orders/tail_lite3?", "-X DELETE \"$TW/v0/pools/orders\"", "/v0/access/status", "/v0/access/invite",
        "/v0/access/keys", "/v0/access/check", "/v0/browser/session", "/mcp"}) {
    EXPECT_NE(all.find(route), std::string::npos) << route;
  }

  ServeEnv env;
  const std::string key = prepare_server_with_key(env);
  Server server(env);
  ASSERT_TRUE(server.ready());
  const nlohmann::json status = nlohmann::json::parse(curl({server.local_url("/v0/access/status")}).out);

  // The names the section's prose gives its values.
  EnvGuard guard;
  guard.set("TW", "http://" + server.local());
  guard.set("TWS", "https://" + server.https());
  guard.set("TWCA", server.cacert());
  guard.set("KEY", key);
  guard.set("SECRET", access_secret_of(key));
  guard.set("FP", status.at("server_fingerprint").get<std::string>());

  // One shell runs them all in a scratch directory, stopping at the first
  // that fails; an error status counts as a failure.
  TempDir scratch;
  std::string script = "set -ex\ncd '" + scratch.path().string() + "'\n";
  script += "curl() { command curl --fail-with-body --max-time 20 \"$@\"; }\n";
  for (const std::string& line : examples) script += line + "\necho\n";
  Outcome run = run_program("sh", {"-c", script});
  EXPECT_EQ(run.code, 0) << run.err << "\n" << run.out;
  EXPECT_EQ(run.out.find("\"error\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("{\"accepted\":true}"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"access_key\":\"tw1."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"tools\""), std::string::npos) << run.out;

  // The examples leave the server as they found it: the pool is gone again.
  EXPECT_EQ(status_of(curl({"-i", server.local_url("/v0/pools/orders/info")}).out), 404);
  EXPECT_EQ(server.stop().code, 0);
}

// The README as one text, its lines joined by spaces.
std::string readme_prose() {
  std::ifstream in(readme_path());
  std::string text;
  for (std::string line; std::getline(in, line);) text += line + " ";
  return text;
}

// The text between the first `before` after `anchor` and the next `after`.
std::string quoted_after(const std::string& text, const std::string& anchor, const std::string& before = "`",
                         const std::string& after = "`") {
  const auto at = text.find(anchor);
  if (at == std::string::npos) return {};
  const auto start = text.find(before, at + anchor.size());
  if (start == std::string::npos) return {};
  const auto end = text.find(after, start + before.size());
  return end == std::string::npos ? std::string() : text.substr(start + before.size(), end - start - before.size());
}

// What the README says of stopping a server and of the access status
// holds: the stop line it quotes is the one an open tail gets, and the
// status names every member the sentence lists.
TEST(ReadmeApi, TheStopLineAndTheAccessStatusAreAsTheReadmeSays) {
  const std::string prose = readme_prose();
  const std::string stop_line = quoted_after(prose, "a server that stops ends it with");
  ASSERT_FALSE(stop_line.empty());

  ServeEnv env;
  ASSERT_EQ(run_tarnwick({"--dir", env.pools().string(), "pool", "create", "orders"}).code, 0);
  Server server(env);
  ASSERT_TRUE(server.ready());
  const nlohmann::json status = nlohmann::json::parse(curl({server.local_url("/v0/access/status")}).out);
  const std::string sentence = quoted_after(prose, "`GET /v0/access/status` answers", "", "The key routes");
  for (const std::string member : {"server_fingerprint", "serve_options", "remote_bind"}) {
    EXPECT_NE(sentence.find("`" + member + "`"), std::string::npos) << member << " in: " << sentence;
    EXPECT_TRUE(status.contains(member)) << member << " in: " << status.dump();
  }

  // A tail is open once it has sent the message already stored.
  ASSERT_EQ(run_tarnwick({"feed", server.local_url("/orders"), "--data", "{}"}).code, 0);
  Io io = Io::of_program("curl");
  Proc tail({"-q", "-sS", "-N", "--max-time", "20", server.local_url("/v0/pools/orders/tail?since_seq=1")}, io);
  ASSERT_TRUE(tail.read_stdout_until([](const std::string& out) { return out.find("\"seq\":1") != std::string::npos; }));
  EXPECT_EQ(server.stop().code, 0);
  Outcome ended = tail.wait();
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_NE(ended.out.find(stop_line), std::string::npos) << ended.out;
}

}  // namespace
}  // namespace tarnwick::testing
