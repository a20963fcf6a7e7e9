// The pool API of the real `serve` (all but the tails), driven with curl on
// the loopback listener and on the HTTPS listener with an access key.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "api/message.hpp"
#include "core/pool.hpp"
#include "platform/file.hpp"
#include "support/raw_client.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
using core::Durability;
using core::PoolTarget;
using core::append_frame;

using api::LocalClient;
using api::encode_message_payload;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A default Reply has status 0, which is what parse_reply hands back when the output holds no
// complete header block. The raw text stays in the reply so that a failed check can print what
// actually came.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  std::string raw;

  // The name must be given in lower case, since parse_reply lowers the stored names and the
  // comparison is exact. The first of several equal headers is returned. An absent header gives
  // nullopt, so comparing the result with a string fails for a missing header instead of matching
  // an empty value.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
  // Names come back in arrival order with repeats kept, which lets a test check the order of the
  // fields and not just their presence.
  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& [n, v] : headers) names.push_back(n);
    return names;
  }
  // Throws when the body is not JSON or has no "error" member, and gtest reports that as a failure
  // of the running test. Where such a body should be reported with its raw text, expect_error does
  // the checking instead.
  json error() const { return json::parse(body).at("error"); }
};

// `curl -i` output: the last header block (after any 100 Continue) and the body.
Reply parse_reply(const std::string& out) {
  // The loop walks one header block per pass. A 100 block moves start past its blank line, and the
  // first block with another status is parsed in full and ends the loop. Given "HTTP/1.1 100
  // Continue", a blank line and then "HTTP/1.1 200 OK", the result has status 200 and just the
  // headers of the second block.
  Reply reply;
  reply.raw = out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = out.find("\r\n\r\n", start);
    // With no further blank line the reply goes back as far as it was filled: status 0 for empty
    // output, or 100 when an interim block came and nothing followed it.
    if (end == std::string::npos) return reply;
    std::istringstream head(out.substr(start, end - start));
    std::string line, version;
    std::getline(head, line);
    std::istringstream status_line(line);
    // The status is the second word of the line, so "HTTP/1.1 404 Not Found" and the shorter
    // "HTTP/2 200" are read alike.
    status_line >> version >> reply.status;
    if (reply.status == 100) {
      start = end + 4;
      continue;
    }
    while (std::getline(head, line)) {
      // getline splits at the line feed and leaves the carriage return behind. The last header has
      // none, because the block was cut before its final CRLF, so the character is tested before
      // it is removed.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The split is at the first colon, so a value that holds colons itself, such as a date or an
      // address with a port, stays whole.
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // The cast to unsigned char is needed because tolower is undefined for negative values other
      // than EOF, and char may be signed.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(std::move(name), std::move(value));
    }
    // All that follows the blank line is the body. With curl's output this is already free of
    // chunk framing, since curl decodes a chunked reply before it prints it.
    reply.body = out.substr(end + 4);
    return reply;
  }
}

// An aggregate that the case tables fill by position: method, path, body, content type, headers.
// Changing the order of the fields changes the meaning of each braced case below.
struct Call {
  std::string method;
  std::string path;  // sent as it stands (--path-as-is)
  // No value sends a request without a body, while an empty string sends a body of zero bytes.
  // Both occur in the tables. The content type is used just in the second situation, so a value
  // given for a bodiless GET has no effect.
  std::optional<std::string> body;
  // With a body: nothing removes curl's own form content type.
  std::optional<std::string> content_type;
  // Whole header lines in curl's -H syntax. That includes curl's special form "Name;", which sends
  // the field with an empty value.
  std::vector<std::string> headers;
};

// curl against one listener: the loopback one, or HTTPS with the server's
// certificate and optionally a bearer secret.
class Client {
 public:
  // The extra arguments go into each request of this client, ahead of the headers of the single
  // call.
  Client(std::string base, std::vector<std::string> extra) : base_(std::move(base)), extra_(std::move(extra)) {}

  static Client local(const Server& server) { return Client("http://" + server.local(), {}); }
  // Without a secret the client still accepts the server's certificate but sends no Authorization
  // field, so a call can supply its own headers to stand for other callers.
  static Client https(const Server& server, const std::optional<std::string>& secret) {
    std::vector<std::string> extra{"--cacert", server.cacert()};
    if (secret) extra.insert(extra.end(), {"-H", "Authorization: Bearer " + *secret});
    return Client("https://" + server.https(), std::move(extra));
  }

  // Builds one curl command per call, runs it to its end and parses what it printed. The call's
  // path is appended to the base untouched, so percent escapes and dot segments reach the server
  // as written in the test.
  Reply send(const Call& call) const {
    std::vector<std::string> args{"-i", "--path-as-is", "-X", call.method};
    args.insert(args.end(), extra_.begin(), extra_.end());
    for (const std::string& h : call.headers) args.insert(args.end(), {"-H", h});
    if (call.body) {
      // The body travels through a file because a process argument cannot hold NUL bytes and is
      // limited in length, while encoded payloads are binary and some bodies here are about a
      // megabyte. The counter gives each body its own file.
      const fs::path file = *dir_ / ("body" + std::to_string(++count_));
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before curl opens the file.
      std::ofstream(file, std::ios::binary) << *call.body;
      // With --data-binary curl sends the file as it is. Its plain data option would strip line
      // breaks from a file.
      args.insert(args.end(), {"--data-binary", "@" + file.string()});
      // A header with nothing after the colon tells curl to leave out the one it would add itself.
      // So an unset content type sends "Content-Type:" to curl and no such field to the server,
      // and "text/plain" becomes "Content-Type: text/plain".
      args.insert(args.end(), {"-H", "Content-Type:" + (call.content_type ? " " + *call.content_type : "")});
    }
    args.push_back(base_ + call.path);
    Outcome r = curl(args);
    // curl exits with 0 for a 404 or a 500 too, so this checks that an exchange took place, not
    // that the request succeeded. It does not stop the test, and the caller still gets a Reply,
    // possibly with status 0.
    EXPECT_EQ(r.code, 0) << call.method << " " << call.path << ": " << r.err;
    return parse_reply(r.out);
  }
  Reply get(const std::string& path) const { return send({"GET", path, {}, {}, {}}); }
  Reply post_json(const std::string& path, const std::string& body) const {
    return send({"POST", path, body, "application/json", {}});
  }

 private:
  std::string base_;
  std::vector<std::string> extra_;
  // Held by pointer so that a Client can be moved, as PoolServer does when it puts one on the
  // heap. A client that was moved from has no directory left and must not send a body.
  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  // Mutable because send is const and yet has to pick a new file name for each body.
  mutable int count_ = 0;
};

// Gives the Lite3 encoding of a message as a string of bytes. The copy goes by iterators and so
// keeps embedded NULs, and the result can be sent as a body, measured with size() or compared with
// a reply's body.
std::string payload_text(const std::vector<std::string>& tags, const json& data) {
  auto doc = encode_message_payload(tags, data);
  EXPECT_TRUE(doc.has_value());
  auto bytes = doc->bytes();
  return std::string(bytes.begin(), bytes.end());
}

// The checks are non-fatal, so one wrong reply reports its status, type and version header
// together. A missing header shows up as a mismatch because nullopt is not equal to a string.
void expect_json_reply(const Reply& r, int status, const std::string& what) {
  EXPECT_EQ(r.status, status) << what << "\n" << r.raw;
  EXPECT_EQ(r.header("content-type"), "application/json") << what;
  EXPECT_EQ(r.header("tarnwick-version"), "0") << what;
}

// Checks the whole error record: status and headers first, then the exact kind and message, then
// that no "hint" member is sent.
void expect_error(const Reply& r, int status, const std::string& kind, const std::string& message,
                  const std::string& what) {
  expect_json_reply(r, status, what);
  // With exceptions off, text that is not JSON gives a discarded value, for which contains() is
  // false. The ASSERT after it then prints the raw reply. That ASSERT leaves this helper alone,
  // and the calling test goes on.
  json error = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(error.contains("error")) << what << "\n" << r.raw;
  EXPECT_EQ(error["error"]["kind"], kind) << what;
  EXPECT_EQ(error["error"]["message"], message) << what;
  EXPECT_FALSE(error["error"].contains("hint")) << what;
}

// A server of its own directory with the pool "p" and a client of its
// loopback listener.
struct PoolServer {
  // Declared before server because members are built in order and destroyed in reverse: the server
  // is constructed from env, and env must outlive it.
  ServeEnv env;
  Server server;
  // Null until start() has found the server ready, so tests assert start() before they dereference
  // it.
  std::unique_ptr<Client> local;

  explicit PoolServer(std::vector<std::string> extra = {}) : server(env, std::move(extra)) {}
  // False when the server did not start or "p" could not be created.
  bool start() {
    // The readiness test comes first, since the client made next is built from the server's
    // address.
    if (!server.ready()) return false;
    local = std::make_unique<Client>(Client::local(server));
    return local->post_json("/v0/pools", R"({"pool":"p"})").status == 200;
  }
};

// ---- pool-directory routes -------------------------------------------------------

TEST(ServePoolRoutes, PoolDirectoryRoutesCreateListOpenInspectAndDelete) {
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());
  Client c = Client::local(server);

  Reply empty = c.get("/v0/pools");
  expect_json_reply(empty, 200, "empty list");
  // Compared as text, so a directory without pools must give an empty array and not a missing or
  // null member.
  EXPECT_EQ(empty.body, R"({"pools":[]})");

  Reply created = c.post_json("/v0/pools", R"({"pool":"alpha"})");
  expect_json_reply(created, 200, "create");
  json pool = json::parse(created.body).at("pool");
  EXPECT_EQ(pool.at("name"), "alpha");
  // A request without a size gets 1 MiB, 1024 * 1024 = 1048576 bytes. The next check finds the
  // same size on disk, in a file named by the pool name plus ".tarnwick".
  EXPECT_EQ(pool.at("file_size"), 1048576);
  EXPECT_EQ(fs::file_size(env.pools() / "alpha.tarnwick"), 1048576u);
  // Members in ascending key order at every depth: the text is json's own.
  EXPECT_EQ(created.body, json::parse(created.body).dump());
  // A pool without messages reports its bounds as an empty object.
  EXPECT_TRUE(created.body.starts_with(R"({"pool":{"bounds":{},"file_size":1048576,)")) << created.body;

  // The array form, a null size, an extension kept in the reply's name.
  expect_json_reply(c.post_json("/v0/pools", R"(["beta.tarnwick",65536])"), 200, "array form");
  Reply with_ext = c.post_json("/v0/pools", R"({"pool":"gamma.tarnwick","size_bytes":null})");
  expect_json_reply(with_ext, 200, "extension");
  // The reply to a create repeats the name as it was given, while the list further down shows the
  // same pool as "gamma".
  EXPECT_EQ(json::parse(with_ext.body)["pool"]["name"], "gamma.tarnwick");
  EXPECT_EQ(fs::file_size(env.pools() / "beta.tarnwick"), 65536u);

  Reply list = c.get("/v0/pools");
  expect_json_reply(list, 200, "list");
  std::vector<std::string> names;
  // The parsed document needs a name of its own: iterating over a member of a temporary would
  // leave the loop with a reference into a destroyed object.
  const json listed = json::parse(list.body);
  for (const json& p : listed.at("pools")) names.push_back(p.at("name"));
  // Sorted here so that the check does not depend on the order in which the server lists the
  // directory.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));

  // open and both info paths answer the same record.
  Reply opened = c.post_json("/v0/pools/open", R"({"pool":"alpha"})");
  expect_json_reply(opened, 200, "open");
  Reply info = c.get("/v0/pools/alpha/info");
  Reply ui_info = c.get("/v0/ui/pools/alpha/info");
  expect_json_reply(info, 200, "info");
  expect_json_reply(ui_info, 200, "ui info");
  // Removes the whole metrics object, whose age values move on between one request and the next.
  // The rest is compared as JSON values.
  auto without_ages = [](std::string body) {
    json v = json::parse(body);
    v["pool"].erase("metrics");
    return v;
  };
  EXPECT_EQ(without_ages(opened.body), without_ages(info.body));
  EXPECT_EQ(without_ages(info.body), without_ages(ui_info.body));
  EXPECT_EQ(json::parse(info.body)["pool"]["path"], (env.pools() / "alpha.tarnwick").string());

  Reply deleted = c.send({"DELETE", "/v0/pools/alpha", {}, {}, {}});
  expect_json_reply(deleted, 200, "delete");
  EXPECT_EQ(deleted.body, R"({"ok":true})");
  // The file itself must be gone, not just the server's record of the pool.
  EXPECT_FALSE(fs::exists(env.pools() / "alpha.tarnwick"));
  // A second delete fails to open the pool, as the open route does.
  expect_error(c.send({"DELETE", "/v0/pools/alpha", {}, {}, {}}), 404, "NotFound", "not found", "second delete");
  expect_error(c.post_json("/v0/pools/open", R"({"pool":"alpha"})"), 404, "NotFound", "not found", "open missing");
  // Opening a missing pool must not create it as a side effect.
  EXPECT_FALSE(fs::exists(env.pools() / "alpha.tarnwick"));

  // A literal segment wins: DELETE /v0/pools/open is the open route's 405.
  Reply open_delete = c.send({"DELETE", "/v0/pools/open", {}, {}, {}});
  // Were "open" taken as a pool name, this request would be a delete of a missing pool and answer
  // 404.
  EXPECT_EQ(open_delete.status, 405);
  EXPECT_EQ(open_delete.header("allow"), "POST");
  EXPECT_EQ(server.stop().code, 0);
}

// ---- refusals before the handler ----------------------------------------------

TEST(ServePoolRoutes, FrameworkRefusalsArePlainTextWithoutTheVersionHeader) {
  // Port 0 lets the system pick free ports, so test servers can run side by side. The body limit
  // of 4096 bytes is what the 413 cases run into.
  PoolServer s({"--bind", "127.0.0.1:0", "--remote-bind", "127.0.0.1:0", "--max-body-bytes", "4096"});
  ASSERT_TRUE(s.start());
  Server& server = s.server;
  const Client& c = *s.local;

  // prefix must open the body, and contains may stand at any place in it. An empty contains
  // matches every body, because find of an empty string returns 0.
  struct Case {
    Call call;
    int status;
    std::string prefix;
    std::string contains;
  };
  const std::string json_type = "application/json";
  const std::string fits(4096 - 13, ' ');
  // Broken JSON answers 400 and readable JSON of the wrong shape 422, with the array form split
  // the same way: two elements for the one-field open request give 400, none gives 422. The body
  // of 4097 bytes is one over the limit. The sequence number 18446744073709551616 is 2^64, the
  // first value that does not fit in 64 bits, and %FF does not decode to valid UTF-8.
  const std::vector<Case> cases = {
      {{"POST", "/v0/pools", R"({"pool":"q"})", "text/plain", {}}, 415,
       "Expected request with `Content-Type: application/json`", ""},
      {{"POST", "/v0/pools", R"({"pool":"q"})", std::nullopt, {}}, 415, "Expected request with", ""},
      {{"POST", "/v0/pools", "{", json_type, {}}, 400, "Failed to parse the request body as JSON: ", ""},
      {{"POST", "/v0/pools", "", json_type, {}}, 400, "Failed to parse the request body as JSON: ", ""},
      {{"POST", "/v0/pools/open", R"(["a","b"])", json_type, {}}, 400, "Failed to parse the request body as JSON: ", ""},
      {{"POST", "/v0/pools", R"({"Pool":"q"})", json_type, {}}, 422,
       "Failed to deserialize the JSON body into the target type: ", "missing field `pool`"},
      {{"POST", "/v0/pools", R"({"pool":"q","size_bytes":-1})", json_type, {}}, 422,
       "Failed to deserialize the JSON body into the target type: ", ""},
      {{"POST", "/v0/pools/open", "[]", json_type, {}}, 422, "Failed to deserialize the JSON body into the target type: ",
       "invalid length 0, expected struct PoolRequest with 1 element"},
      {{"POST", "/v0/pools/p/append", R"({"tags":["a"]})", json_type, {}}, 422,
       "Failed to deserialize the JSON body into the target type: ", "missing field `data`"},
      {{"POST", "/v0/pools/p/append", R"({"data":{},"data":{}})", json_type, {}}, 422,
       "Failed to deserialize the JSON body into the target type: ", "duplicate field `data`"},
      {{"POST", "/v0/pools/p/append", "null", json_type, {}}, 422,
       "Failed to deserialize the JSON body into the target type: ", ""},
      {{"POST", "/v0/pools/p/append", R"({"data":{},"pad":")" + std::string(4096, 'x') + "\"}", json_type, {}}, 413,
       "Failed to buffer the request body: length limit exceeded", ""},
      {{"POST", "/v0/pools/p/append_lite3", std::string(4097, 'x'), std::nullopt, {}}, 413,
       "Failed to buffer the request body: length limit exceeded", ""},
      {{"POST", "/v0/pools/p/append_lite3?durability=flush&durability=fast", "x", std::nullopt, {}}, 400,
       "Failed to deserialize query string: ", "duplicate field `durability`"},
      {{"GET", "/v0/pools/p/messages/abc", {}, {}, {}}, 400, "Invalid URL: ", ""},
      {{"GET", "/v0/pools/p/messages/-1", {}, {}, {}}, 400, "Invalid URL: ", ""},
      {{"GET", "/v0/pools/p/messages/18446744073709551616/lite3", {}, {}, {}}, 400, "Invalid URL: ", ""},
      {{"GET", "/v0/pools/%FF/info", {}, {}, {}}, 400, "Invalid URL: ", ""},
  };
  for (const Case& k : cases) {
    // Names the case in each message. The checks in the loop are non-fatal, so a single run
    // reports all the cases that fail.
    const std::string what = k.call.method + " " + k.call.path;
    Reply r = c.send(k.call);
    EXPECT_EQ(r.status, k.status) << what << "\n" << r.raw;
    EXPECT_TRUE(r.body.starts_with(k.prefix)) << what << "\n" << r.body;
    EXPECT_NE(r.body.find(k.contains), std::string::npos) << what << "\n" << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << what;
    EXPECT_FALSE(r.header("tarnwick-version")) << what;
  }

  // A body of exactly the limit passes the limit.
  Reply at_limit = c.post_json("/v0/pools/p/append", R"({"data":{}})" + fits);
  EXPECT_EQ(at_limit.status, 200) << at_limit.raw;
  EXPECT_EQ(server.stop().code, 0);
}

// The table ties each error kind to one status: Usage to 400, NotFound to 404, AlreadyExists to
// 409 and Corrupt to 500. The set-up before it puts one undecodable message, one plain directory
// and one file that is no pool into the pool directory, and the cases depend on all three.
TEST(ServePoolRoutes, ErrorsAreJsonBodiesWithTheStatusOfTheirKind) {
  PoolServer s;
  ASSERT_TRUE(s.start());
  ServeEnv& env = s.env;
  Server& server = s.server;
  const Client& c = *s.local;
  // A message whose stored payload breaks the payload rules.
  {
    // The pool file is opened from the test process while the server runs. Appending a raw frame
    // skips the message encoder, which would not produce such bytes, and the append routes check
    // what they are sent.
    auto pool = LocalClient(env.pools()).open_pool(PoolTarget::name("p"));
    ASSERT_TRUE(pool.has_value());
    const std::vector<std::uint8_t> junk{1, 2, 3, 4, 5, 6, 7, 8};
    // The frame must get sequence number 1, because the cases read message 1 as the corrupt one
    // and message 2 as one that does not exist.
    ASSERT_EQ(append_frame(*pool, junk, 1, Durability::Fast).value_or(0), 1u);
  }
  // The directory really exists, so the refusal of "sub%2Fp" comes from the separator in the name
  // and not from a missing directory.
  fs::create_directories(env.pools() / "sub");
  // This one file makes its own info route fail and the listing of the whole directory as well;
  // both are expected to answer Corrupt.
  std::ofstream(env.pools() / "junk.tarnwick") << "not a pool";

  struct Case {
    Call call;
    int status;
    std::string kind;
    // An empty message means that just the kind is compared, for errors whose wording is not
    // pinned down here.
    std::string message;
  };
  const std::string lite3 = "application/x-tarnwick-lite3";
  const std::string sep = "pool name must not contain path separators";
  const std::string prefix = "pool name must be nonempty and must not contain NUL or a path prefix";
  const std::string too_long = "pool name is too long: its file name, with the .tarnwick extension, must fit in 255 bytes";
  // The extension adds 9 characters, so 255 makes a file name of 264, past the 255 bytes that fit.
  // The longest usable name has 246 characters, as 246 + 9 = 255, and is created after the loop.
  const std::string long_name(255, 'n');
  // A well-formed payload, so that the two cases with a wrong content type can be refused for the
  // type alone.
  const std::string valid = payload_text({}, json::object());
  // Some cases fix which check comes first. An empty Lite3 body sent to the pool "a/b" is refused
  // for the missing payload, not for the name. Double backslashes are reported as separators and
  // not as a path prefix. An encoded ".." passes the name rules and ends as a pool that is not
  // found.
  const std::vector<Case> cases = {
      {{"DELETE", "/v0/pools/a%2Fb", {}, {}, {}}, 400, "Usage", sep},
      {{"GET", "/v0/pools/sub%2Fp/info", {}, {}, {}}, 400, "Usage", sep},
      {{"GET", "/v0/ui/pools/sub%2Fp/info", {}, {}, {}}, 400, "Usage", sep},
      {{"GET", "/v0/pools/a%2Fb/messages/1", {}, {}, {}}, 400, "Usage", sep},
      {{"POST", "/v0/pools/a%2Fb/append", R"({"data":{}})", "application/json", {}}, 400, "Usage", sep},
      {{"POST", "/v0/pools", R"({"pool":"a/b"})", "application/json", {}}, 400, "Usage", sep},
      {{"GET", "/v0/pools/a%5Cb/info", {}, {}, {}}, 400, "Usage", sep},
      {{"GET", "/v0/pools/a%00b/info", {}, {}, {}}, 400, "Usage", prefix},
      {{"POST", "/v0/pools", R"({"pool":""})", "application/json", {}}, 400, "Usage", prefix},
      {{"GET", "/v0/pools/C:x/info", {}, {}, {}}, 400, "Usage", prefix},
      {{"POST", "/v0/pools", R"({"pool":"C:x"})", "application/json", {}}, 400, "Usage", prefix},
      {{"GET", "/v0/pools/%5C%5Cserver%5Cshare/info", {}, {}, {}}, 400, "Usage", sep},
      {{"GET", "/v0/pools/%2E%2E/info", {}, {}, {}}, 404, "NotFound", "not found"},
      // A name the file system cannot hold is the caller's fault.
      {{"POST", "/v0/pools", R"({"pool":")" + long_name + R"("})", "application/json", {}}, 400, "Usage", too_long},
      {{"GET", "/v0/pools/" + std::string(300, 'n') + "/info", {}, {}, {}}, 400, "Usage", too_long},
      {{"DELETE", "/v0/pools/" + long_name, {}, {}, {}}, 400, "Usage", too_long},
      {{"POST", "/v0/pools", R"({"pool":"p"})", "application/json", {}}, 409, "AlreadyExists", "pool already exists"},
      {{"POST", "/v0/pools", R"({"pool":"tiny","size_bytes":16})", "application/json", {}}, 400, "Usage",
       "file_size must exceed header and index size"},
      {{"GET", "/v0/pools/missing/info", {}, {}, {}}, 404, "NotFound", "not found"},
      {{"GET", "/v0/pools/missing/messages/1/lite3", {}, {}, {}}, 404, "NotFound", "not found"},
      {{"POST", "/v0/pools/missing/append", R"({"data":{}})", "application/json", {}}, 404, "NotFound", "not found"},
      {{"GET", "/v0/pools/p/messages/0", {}, {}, {}}, 404, "NotFound", "message not found"},
      {{"GET", "/v0/pools/p/messages/2/lite3", {}, {}, {}}, 404, "NotFound", "message not found"},
      {{"POST", "/v0/pools/p/append", R"({"data":[1]})", "application/json", {}}, 400, "Usage", "data must be object"},
      {{"POST", "/v0/pools/p/append", R"({"data":null})", "application/json", {}}, 400, "Usage", "data must be object"},
      {{"POST", "/v0/pools/p/append", R"({"data":5})", "application/json", {}}, 400, "Usage", "data must be object"},
      {{"POST", "/v0/pools/p/append_lite3", valid, "application/octet-stream", {}}, 400, "Usage",
       "invalid content-type for lite3 append"},
      {{"POST", "/v0/pools/p/append_lite3", valid, "Application/x-tarnwick-lite3", {}}, 400, "Usage",
       "invalid content-type for lite3 append"},
      {{"POST", "/v0/pools/a%2Fb/append_lite3", "", lite3, {}}, 400, "Usage", "lite3 payload is required"},
      {{"POST", "/v0/pools/p/append_lite3", "not lite3 at all", lite3, {}}, 400, "Usage", ""},
      {{"GET", "/v0/pools/p/messages/1", {}, {}, {}}, 500, "Corrupt", ""},
      {{"GET", "/v0/pools/p/messages/1/lite3", {}, {}, {}}, 500, "Corrupt", ""},
      {{"GET", "/v0/pools/junk/info", {}, {}, {}}, 500, "Corrupt", ""},
      {{"GET", "/v0/pools", {}, {}, {}}, 500, "Corrupt", ""},
  };
  for (const Case& k : cases) {
    const std::string what = k.call.method + " " + k.call.path;
    Reply r = c.send(k.call);
    // Cases without a message still have their status, headers and kind checked.
    if (k.message.empty()) {
      expect_json_reply(r, k.status, what);
      EXPECT_EQ(r.error().value("kind", ""), k.kind) << what << "\n" << r.body;
    } else {
      expect_error(r, k.status, k.kind, k.message, what);
    }
  }

  // The longest name that fits is served.
  EXPECT_EQ(c.post_json("/v0/pools", R"({"pool":")" + std::string(246, 'n') + R"("})").status, 200);
  // Looks for the file on disk, at exactly 255 bytes of file name.
  EXPECT_TRUE(fs::exists(env.pools() / (std::string(246, 'n') + ".tarnwick")));

  // The body keeps the record's member order; path and seq where the error has them.
  Reply missing = c.get("/v0/pools/missing/info");
  EXPECT_EQ(missing.body, R"({"error":{"kind":"NotFound","message":"not found","path":")" +
                              (env.pools() / "missing.tarnwick").string() + "\"}}");
  EXPECT_EQ(c.get("/v0/pools/p/messages/0").body,
            R"({"error":{"kind":"NotFound","message":"message not found","seq":0}})");
  // Refused messages left the pool as it was, and nothing was created.
  EXPECT_EQ(json::parse(c.get("/v0/pools/p/info").body)["pool"]["bounds"]["newest"], 1);
  // Neither reading a missing pool nor a create refused for its size may leave a file behind.
  EXPECT_FALSE(fs::exists(env.pools() / "missing.tarnwick"));
  EXPECT_FALSE(fs::exists(env.pools() / "tiny.tarnwick"));
  EXPECT_EQ(server.stop().code, 0);
}

// ---- appends and reads -----------------------------------------------------------

TEST(ServePoolRoutes, AppendJsonAnswersTheStoredMessageAndReadsGiveItBack) {
  PoolServer s;
  ASSERT_TRUE(s.start());
  Server& server = s.server;
  const Client& c = *s.local;

  // The tags are the ones expected back, which differ from those sent where the request has null
  // or leaves them out: both give an empty list.
  struct Case {
    std::string path;
    std::string body;
    std::vector<std::string> tags;
  };
  // The durability texts: only "flush" flushes, and none is refused.
  const std::vector<Case> cases = {
      {"/v0/pools/p/append", R"({"durability":"flush","tags":["x","","x"],"data":{"b":1,"a":{"d":2,"c":3}}})",
       {"x", "", "x"}},
      {"/v0/pools/p/append", R"({"data":{"b":1,"a":{"d":2,"c":3}},"tags":null,"durability":"Flush"})", {}},
      {"/v0/pools/p/append?durability=flush", R"({"data":{"b":1,"a":{"d":2,"c":3}},"durability":""})", {}},
      {"/v0/pools/p/append", R"([{"b":1,"a":{"d":2,"c":3}},["t"],"fast"])", {"t"}},
      {"/v0/pools/p/append", R"({"data":{"b":1,"a":{"d":2,"c":3}},"extra":[1],"durability":"whatever"})", {}},
  };
  // All cases append to the same pool, so the number goes up by one per case, from 1 to 5. A case
  // inserted in the table shifts the later ones without further changes.
  std::uint64_t expected_seq = 0;
  for (const Case& k : cases) {
    Reply r = c.post_json(k.path, k.body);
    expect_json_reply(r, 200, k.body);
    ++expected_seq;
    json message = json::parse(r.body).at("message");
    EXPECT_EQ(message.at("seq"), expected_seq) << k.body;
    // The time is the one part the test cannot predict. It is taken from the reply and put back
    // into the expected text, so all the other bytes are compared exactly.
    const std::string time = message.at("time");
    // The data was sent as b before a and d before c, and must come back sorted by key at both
    // levels. Tags keep their order, their empty entries and their repeats, as in "x", "", "x".
    EXPECT_EQ(r.body, R"({"message":{"data":{"a":{"c":3,"d":2},"b":1},"meta":{"tags":)" +
                          json(k.tags).dump() + R"(},"seq":)" + std::to_string(expected_seq) + R"(,"time":")" +
                          time + "\"}}")
        << r.body;
    EXPECT_TRUE(time.ends_with("Z")) << time;

    Reply read = c.get("/v0/pools/p/messages/" + std::to_string(expected_seq));
    expect_json_reply(read, 200, "read " + k.body);
    // The read gives the same bytes as the append did, the time included, so the append's answer
    // is the stored message and not an echo of the request.
    EXPECT_EQ(read.body, r.body);
  }

  // A number above the signed range comes back as sent; the stored form
  // is the float the payload keeps.
  Reply big = c.post_json("/v0/pools/p/append", R"({"data":{"n":18446744073709551615}})");
  expect_json_reply(big, 200, "big");
  EXPECT_NE(big.body.find(R"("data":{"n":18446744073709551615})"), std::string::npos) << big.body;
  // Read from the reply rather than counted, so that this step does not depend on how many cases
  // ran before it.
  const std::string big_seq = std::to_string(json::parse(big.body)["message"]["seq"].get<std::uint64_t>());
  Reply big_read = c.get("/v0/pools/p/messages/" + big_seq);
  // 18446744073709551615 is 2^64 - 1 and has no exact double; the nearest one is 2^64. The literal
  // with ".0" rounds the same way, so the two sides are equal.
  EXPECT_EQ(json::parse(big_read.body)["message"]["data"]["n"], 18446744073709551615.0) << big_read.body;
  EXPECT_TRUE(json::parse(big_read.body)["message"]["data"]["n"].is_number_float());

  // The same over HTTP/2 without TLS.
  Outcome h2 = curl({"-i", "--http2-prior-knowledge", "-H", "Content-Type: application/json", "--data-binary",
                     R"({"data":{"h":2}})", server.local_url("/v0/pools/p/append")});
  // parse_reply needs no special case for HTTP/2: the status is again the second word of the first
  // line.
  Reply h2_reply = parse_reply(h2.out);
  expect_json_reply(h2_reply, 200, "h2");
  EXPECT_NE(h2_reply.body.find(R"("data":{"h":2})"), std::string::npos) << h2.out;
  EXPECT_EQ(server.stop().code, 0);
}

// Requests written at once on one connection are answered in their order,
// each as it would be alone: reads, appends to the kept pool (each read
// finds the append before it) and a refusal, the last asking to close.
TEST(ServePoolRoutes, PipelinedRequestsOfOneWriteAreAnsweredInTheirOrder) {
  PoolServer s;
  ASSERT_TRUE(s.start());
  Server& server = s.server;
  // Message 1 exists before the pipelined requests go out, so their three appends get the numbers
  // 2, 3 and 4.
  ASSERT_EQ(s.local->post_json("/v0/pools/p/append", R"({"data":{"n":0}})").status, 200);
  const std::string host = "Host: " + server.local() + "\r\n";
  // Extra header lines are passed in more, each ending in its own CRLF. The last CRLF added here
  // is the blank line that closes the request.
  auto get = [&](const std::string& path, const std::string& more = "") {
    return "GET " + path + " HTTP/1.1\r\n" + host + more + "\r\n";
  };
  // Content-Length is computed from the body, since on a shared connection it is what tells the
  // server where the next request begins.
  auto append = [&](int n) {
    const std::string body = R"({"data":{"n":)" + std::to_string(n) + "}}";
    return "POST /v0/pools/p/append HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Each read asks for the message that the append just before it creates. If the server ran the
  // requests out of order, messages 2 or 4 would not be found or the sequence numbers would
  // differ.
  const std::string requests = get("/healthz") + append(1) + get("/v0/pools/p/messages/2") + append(2) +
                               get("/v0/pools/absent/info") + append(3) +
                               get("/v0/pools/p/messages/4", "Connection: close\r\n");
  // The port is what follows the last colon of the server's address.
  RawClient raw("127.0.0.1", static_cast<std::uint16_t>(std::stoi(server.local().substr(server.local().rfind(':') + 1))));
  ASSERT_TRUE(raw.connected());
  raw.send(requests);
  // Reading to the end works because the last request carries "Connection: close". Without it the
  // server could keep the connection open.
  const RawClient::Read read = raw.read_until_closed();
  EXPECT_TRUE(read.closed);

  // The replies one after another, each framed by its content-length.
  std::vector<Reply> replies;
  std::size_t at = 0;
  while (at < read.data.size()) {
    const std::size_t head_end = read.data.find("\r\n\r\n", at);
    ASSERT_NE(head_end, std::string::npos) << read.data.substr(at);
    // The slice runs through the blank line, as parse_reply needs that to find the end of the
    // headers. The body is cut by its length afterwards, because the bytes behind it belong to the
    // next reply.
    Reply head = parse_reply(read.data.substr(at, head_end + 4 - at));
    const std::size_t length = std::stoul(head.header("content-length").value_or("0"));
    head.body = read.data.substr(head_end + 4, length);
    at = head_end + 4 + length;
    replies.push_back(std::move(head));
  }
  // One entry per request in the order sent, each a status and a piece of the body. The reads name
  // their data as well: message 2 holds n = 1 and message 4 holds n = 3, one append each.
  const std::vector<std::pair<int, std::string>> want = {
      {200, R"({"ok":true})"},
      {200, R"("seq":2)"},
      {200, R"({"message":{"data":{"n":1},"meta":{"tags":[]},"seq":2,)"},
      {200, R"("seq":3)"},
      {404, R"("kind":"NotFound")"},
      {200, R"("seq":4)"},
      {200, R"({"message":{"data":{"n":3},"meta":{"tags":[]},"seq":4,)"},
  };
  // Fatal, because the loop after it indexes replies by the length of want.
  ASSERT_EQ(replies.size(), want.size()) << read.data;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(replies[i].status, want[i].first) << i << ": " << replies[i].body;
    EXPECT_NE(replies[i].body.find(want[i].second), std::string::npos) << i << ": " << replies[i].body;
  }
  EXPECT_EQ(replies.back().header("connection"), "close");
  EXPECT_EQ(server.stop().code, 0);
}

// An append is taken up to the stored-payload limit the pool states, and
// one byte more is refused with that limit in the message: the only text
// an HTTP error carries.
TEST(ServePoolRoutes, AppendsAreTakenUpToTheStoredPayloadLimitAndRefusedPastIt) {
  PoolServer s;
  ASSERT_TRUE(s.start());
  const Client& c = *s.local;
  // The stored size of a message whose one string is empty. Each ASCII character added is expected
  // to add one byte, and the ASSERT on the encoded size in the loop confirms that for the sizes
  // used.
  const std::size_t overhead = payload_text({}, {{"s", ""}}).size();
  for (const std::string size : {"16K", "1M"}) {
    const std::string pool = "p" + size;
    ASSERT_EQ(run_tarnwick({"--dir", s.env.pools().string(), "pool", "create", pool, "--size", size}).code, 0);
    // The largest payload is the ring size the pool reports less 72 bytes. Both tested sizes
    // follow from the reply, so they move with the pool's size.
    const std::uint64_t max = json::parse(c.get("/v0/pools/" + pool + "/info").body)["pool"]["ring_size"].get<std::uint64_t>() - 72;
    std::uint64_t seq = 0;
    for (const std::uint64_t payload : {max, max + 1}) {
      const json data = {{"s", std::string(payload - overhead, 'x')}};
      const std::string lite3 = payload_text({}, data);
      ASSERT_EQ(lite3.size(), payload);
      // The same message goes to both routes, once as JSON and once already encoded. The entries
      // of a braced list are evaluated left to right, so the JSON append comes first and takes the
      // lower sequence number.
      const std::vector<std::pair<std::string, Reply>> replies = {
          {"json", c.post_json("/v0/pools/" + pool + "/append", json{{"data", data}}.dump())},
          {"lite3", c.send({"POST", "/v0/pools/" + pool + "/append_lite3", lite3, "application/x-tarnwick-lite3", {}})},
      };
      for (const auto& [route, r] : replies) {
        const std::string what = size + " " + route + " " + std::to_string(payload);
        if (payload <= max) {
          expect_json_reply(r, 200, what);
          // The counter moves on just for accepted appends: 1 for the JSON route and 2 for the
          // Lite3 route in each pool.
          EXPECT_EQ(json::parse(r.body)["message"]["seq"], ++seq) << what;
        } else {
          // The message gives the stored size and not the length of the HTTP body, so both routes
          // must report the same two numbers.
          expect_error(r, 400, "Usage",
                       "payload exceeds ring capacity (" + std::to_string(payload) + " bytes stored, at most " +
                           std::to_string(max) + ")",
                       what);
        }
      }
    }
  }
}

// The length of the whole reply at the start of `bytes`, interim 100
// replies included; npos until all of it has come.
std::size_t whole_reply_length(std::string_view bytes, bool head) {
  // The flag head says that the request was a HEAD, whose reply may announce a content-length and
  // yet has no body. The bytes alone do not show this, so the caller has to say it.
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::string_view::npos;
  // Two bytes past the end keep the CRLF of the last header line, so searches for a line between
  // two CRLFs find the last field too.
  std::string lower(bytes.substr(0, end + 2));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // An interim reply has no body, so the real one starts right behind it and its length is added.
  // "HTTP/1.1 100 Continue" has 21 characters, so the recursion starts at 21 + 4 = 25.
  if (lower.starts_with("http/1.1 1")) {
    const std::size_t rest = whole_reply_length(bytes.substr(end + 4), head);
    return rest == std::string_view::npos ? rest : end + 4 + rest;
  }
  if (head) return end + 4;
  // The search text is 18 characters long, so the number starts there, and stoul stops at the
  // carriage return. The result may be larger than what has come so far, and callers compare it
  // with the bytes they hold.
  if (const std::size_t at = lower.find("\r\ncontent-length: "); at != std::string::npos)
    return end + 4 + std::stoul(lower.substr(at + 18));
  if (lower.find("\r\ntransfer-encoding: chunked\r\n") == std::string::npos) return std::string_view::npos;
  // Walks the chunks: a size in hexadecimal, CRLF, the data, CRLF. For "5", CRLF, "hello", CRLF
  // the size line ends 1 byte in, and the next chunk starts 1 + 2 + 5 + 2 = 10 bytes in.
  for (std::size_t at = end + 4;;) {
    const std::size_t line = bytes.find("\r\n", at);
    if (line == std::string_view::npos) return line;
    const std::size_t size = std::stoul(std::string(bytes.substr(at, line - at)), nullptr, 16);
    // The final chunk is the size 0 and two CRLFs, so the reply ends 4 bytes after the digit. No
    // trailer fields are allowed for.
    if (size == 0) return bytes.size() >= line + 4 ? line + 4 : std::string_view::npos;
    at = line + 2 + size + 2;
    if (at > bytes.size()) return std::string_view::npos;
  }
}

// What a server answers to `requests` sent in pieces of `piece` bytes (0:
// all in one write; npos: each request alone, once the one before it is
// answered), with the times that differ between runs blanked.
std::string pipelined_answers(const Server& server, const std::vector<std::string>& requests, std::size_t piece) {
  // Each call uses one new connection for all its requests, and the last request must ask to close
  // it, or the read at the end waits for its time limit.
  RawClient raw("127.0.0.1", static_cast<std::uint16_t>(std::stoi(server.local().substr(server.local().rfind(':') + 1))));
  std::string got;
  if (piece == std::string::npos) {
    for (const std::string& request : requests) {
      // Marks where the reply to this request begins, so that its length is measured without the
      // replies before it.
      const std::size_t before = got.size();
      raw.send(request);
      const bool head = request.starts_with("HEAD ");
      for (;;) {
        const std::size_t length = whole_reply_length(std::string_view(got).substr(before), head);
        // The buffer is tested before each read. Both conditions are needed, since a reply framed
        // by content-length has a known length before its body has arrived.
        if (length != std::string_view::npos && got.size() - before >= length) break;
        const RawClient::Read read = raw.read_some(10s);
        // An empty read means that nothing more came in time or that the connection ended. The
        // marker is returned with the bytes so far, and the comparison then fails instead of
        // hanging.
        if (read.data.empty()) return got + "\n[no whole reply]";
        got += read.data;
      }
    }
  } else {
    std::string all;
    for (const std::string& request : requests) all += request;
    // For piece 0 the step is the whole length, so the loop runs once and sends everything in one
    // write. For 61 it sends bytes 0 to 60, then 61 to 121 and so on, cutting through header lines
    // and bodies alike.
    for (std::size_t at = 0; at < all.size(); at += piece == 0 ? all.size() : piece) {
      raw.send(all.substr(at, piece == 0 ? std::string::npos : piece));
      // The short pause makes it likely that the server reads the pieces separately, rather than
      // finding them joined in its socket buffer.
      if (piece != 0) std::this_thread::sleep_for(1ms);
    }
  }
  got += raw.read_until_closed(10s).data;
  return got;
}

// The replies in `bytes`, one for each of `requests` by its framing, with
// what differs between runs blanked: times (and so the lengths) and the
// pool directory. What is left over comes last.
std::vector<std::string> replies_of(std::string_view bytes, const std::vector<std::string>& requests,
                                    const fs::path& pools) {
  // The content-length has to be blanked with the times, because the digits of a time's fraction
  // may vary in number and change the length of the body.
  static const std::regex varying(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z|content-length: \d+|_age_ms":\d+)");
  std::vector<std::string> replies;
  for (const std::string& request : requests) {
    const std::size_t length = whole_reply_length(bytes, request.starts_with("HEAD "));
    // At the first incomplete reply the loop stops and the rest goes into the last entry. A
    // complete run therefore gives one entry more than there are requests, and that last one is
    // empty.
    if (length == std::string_view::npos || length > bytes.size()) break;
    std::string reply(bytes.substr(0, length));
    // Where a stream's chunks end depends on when its pieces came: only
    // what they carry is compared.
    if (const std::size_t head = reply.find("\r\n\r\n"); reply.find("transfer-encoding: chunked") < head) {
      std::string body;
      // Takes the chunks apart and joins their data, ending at the chunk of size 0. stoul stops at
      // the CR behind the hexadecimal digits, so it can be handed the whole remainder.
      for (std::size_t at = head + 4, size; (size = std::stoul(reply.substr(at), nullptr, 16)) != 0;) {
        const std::size_t data = reply.find("\r\n", at) + 2;
        body += reply.substr(data, size);
        at = data + size + 2;
      }
      reply = reply.substr(0, head + 4) + body;
    }
    // Each run has a server with its own directory, so paths in info and error replies differ.
    // Both the path and the varying values are replaced in a copy; the length used to step on is
    // that of the original bytes.
    for (std::size_t at; (at = reply.find(pools.string())) != std::string::npos;) reply.replace(at, pools.string().size(), "POOLS");
    replies.push_back(std::regex_replace(reply, varying, "<varies>"));
    bytes.remove_prefix(length);
  }
  // What is left is kept rather than dropped, so that surplus bytes after the last reply show up
  // as a difference.
  replies.emplace_back(bytes);
  return replies;
}

// Requests that cover every way of answering: reads, appends whose replies
// together pass what one write holds, a refusal, HEAD, an interim 100, a
// streamed tail, the last asking to close.
std::vector<std::string> pipelined_requests(const std::string& authority) {
  // The Host field names the server under test, which is why the list is built anew for each
  // server and not shared.
  const std::string host = "Host: " + authority + "\r\n";
  auto get = [&](const std::string& path, const std::string& method = "GET", const std::string& more = "") {
    return method + " " + path + " HTTP/1.1\r\n" + host + more + "\r\n";
  };
  auto append = [&](const std::string& text, const std::string& more = "") {
    const std::string body = R"({"data":{"s":")" + text + R"("}})";
    return "POST /v0/pools/p/append HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" + more +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The order is part of the contract: tests pick requests 0 and 2 and check replies 12 and 14 by
  // index. The four appends get the numbers 1 to 4 in a new pool, so message 9 is missing and the
  // closing read of message 4 finds "waits". The request with the single byte "{" is malformed
  // JSON. The tail asks for two messages that are stored by then, so it can end without waiting.
  return {
      get("/healthz"),
      get("/healthz", "HEAD"),
      append("one"),
      get("/v0/pools/p/messages/1"),
      get("/v0/pools/absent/info"),
      get("/v0/pools/p/messages/9"),
      append(std::string(30000, 'a')),
      get("/v0/pools/p/messages/2"),
      get("/healthz"),
      append(std::string(40000, 'b')),
      get("/v0/pools/p/messages/3"),
      get("/v0/pools/p/messages/1"),
      append("waits", "Expect: 100-continue\r\n"),
      "POST /v0/pools/p/append HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 1\r\n\r\n{",
      get("/v0/pools/p/tail?since_seq=1&max=2&timeout_ms=2000"),
      get("/v0/pools/p/info"),
      get("/healthz"),
      get("/v0/pools/p/messages/4", "GET", "Connection: close\r\n"),
  };
}

// Replies to pipelined requests may go out together; what a client gets is
// byte for byte what it gets when it sends each request alone.
TEST(ServePoolRoutes, PipelinedRequestsGetTheBytesTheyGetOneAtATime) {
  // Filled by the first pass and then the standard for the others. The value npos, which sends
  // each request alone, must stay first in the list of piece sizes.
  std::optional<std::vector<std::string>> alone;
  for (const std::size_t piece : {std::string::npos, std::size_t{0}, std::size_t{4096}, std::size_t{61}}) {
    // A new server and pool for each pass, so that the sequence numbers start from 1 each time and
    // the replies can be equal.
    PoolServer s;
    ASSERT_TRUE(s.start());
    const std::vector<std::string> requests = pipelined_requests(s.server.local());
    const std::vector<std::string> got = replies_of(pipelined_answers(s.server, requests, piece), requests, s.env.pools());
    EXPECT_EQ(s.server.stop().code, 0);
    if (!alone) {
      alone = got;
      // Fatal, because the checks after it index into got. One entry per request plus the
      // remainder is expected.
      ASSERT_EQ(got.size(), requests.size() + 1);
      EXPECT_EQ(got.back(), "");
      // The interim 100 and the final 200 count as one reply to the request that sent "Expect:
      // 100-continue".
      EXPECT_TRUE(got[12].starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK")) << got[12];
      EXPECT_NE(got[14].find("transfer-encoding: chunked"), std::string::npos) << got[14];
      // The last entry is the remainder, so the reply to the closing request is the one before it.
      EXPECT_NE(got.end()[-2].find("connection: close"), std::string::npos) << got.end()[-2];
      continue;
    }
    ASSERT_EQ(got.size(), alone->size()) << "pieces of " << piece;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The four-iterator form stops at the end of the shorter text, so the position is within
      // both and the substr calls in the message cannot throw, even when one reply is a prefix of
      // the other.
      const std::size_t at = std::mismatch(got[i].begin(), got[i].end(), (*alone)[i].begin(), (*alone)[i].end()).first -
                             got[i].begin();
      // The comparison is wrapped in EXPECT_TRUE so that a failure prints 200 bytes from the first
      // difference, not two replies of tens of thousands of characters.
      EXPECT_TRUE(got[i] == (*alone)[i]) << "pieces of " << piece << ", reply " << i << " differs at " << at << ": "
                                         << got[i].substr(at, 200) << "\nalone: " << (*alone)[i].substr(at, 200);
    }
  }
}

// A reply held to go out with the next one's does not wait for a request
// with a body, which may wait long: here an append waits for a writer lock
// held elsewhere.
TEST(ServePoolRoutes, APipelinedReplyGoesOutWhileTheAppendAfterItWaits) {
  PoolServer s;
  ASSERT_TRUE(s.start());
  ASSERT_EQ(s.local->post_json("/v0/pools/p/append", R"({"data":{"n":1}})").status, 200);
  // The lock is taken through a descriptor of the test's own, and the server's append has to wait
  // until it is released further down.
  auto held = platform::open_file(s.env.pools() / "p.tarnwick", O_RDONLY);
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(platform::lock_exclusive(held->fd()), 0);
  const std::vector<std::string> requests = pipelined_requests(s.server.local());
  RawClient raw("127.0.0.1", static_cast<std::uint16_t>(std::stoi(s.server.local().substr(s.server.local().rfind(':') + 1))));
  // Request 0 is a health check and request 2 a short append. Both go out in one write, so the
  // server can have the second in hand while it answers the first.
  raw.send(requests[0] + requests[2]);
  const std::string first = raw.read_until(R"({"ok":true})", 10s);
  EXPECT_NE(first.find(R"({"ok":true})"), std::string::npos) << first;
  // The health reply has come and the append's has not. Message 1 was stored before the lock was
  // taken, so the waiting append will be number 2.
  EXPECT_EQ(first.find(R"("seq":2)"), std::string::npos) << first;
  // Releasing the lock lets the append finish, and its reply follows on the same connection.
  platform::unlock(held->fd());
  const std::string both = raw.read_until(R"("seq":2)", 10s);
  EXPECT_NE(both.find(R"("seq":2)"), std::string::npos) << both;
  EXPECT_EQ(s.server.stop().code, 0);
}

// The server keeps pools open between requests: a pool deleted, re-created
// or replaced by another file under the running server answers as a fresh
// open of its path would, on every route that opens it.
TEST(ServePoolRoutes, APoolChangedUnderTheRunningServerAnswersAsAFreshOpenWould) {
  PoolServer s;
  ASSERT_TRUE(s.start());
  const Client& c = *s.local;
  // Works on the pool files from the test process, so the server learns of these changes just from
  // the files themselves.
  LocalClient outside(s.env.pools());
  auto seq_of = [](const Reply& r) { return json::parse(r.body).at("message").at("seq").get<std::uint64_t>(); };
  // This append and the read after it make the server use the pool before it is changed from
  // outside, so there is an earlier open for the later requests to go wrong on.
  ASSERT_EQ(seq_of(c.post_json("/v0/pools/p/append", R"({"data":{"at":"first"}})")), 1u);
  ASSERT_EQ(c.get("/v0/pools/p/messages/1").status, 200);

  // Deleted by another process: every route as for a pool never created.
  ASSERT_TRUE(outside.delete_pool(PoolTarget::name("p")));
  struct Probe {
    std::string method;
    std::string route;
  };
  const std::vector<Probe> probes = {{"POST", "/append"}, {"GET", "/messages/1"}, {"GET", "/info"}};
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.method + " " + probe.route);
    // A GET gets no body, and the content type passed with it is then ignored by send.
    const std::optional<std::string> body =
        probe.method == "POST" ? std::optional<std::string>(R"({"data":{}})") : std::nullopt;
    // The changed pool is compared with a name that was not created at any point, so the test
    // needs no fixed error text. Kind and message are compared one by one, since the whole record
    // may hold the path, which differs between the two names.
    Reply gone = c.send({probe.method, "/v0/pools/p" + probe.route, body, "application/json", {}});
    Reply never = c.send({probe.method, "/v0/pools/never" + probe.route, body, "application/json", {}});
    EXPECT_EQ(gone.status, never.status) << gone.raw;
    EXPECT_EQ(gone.error().at("kind"), never.error().at("kind"));
    EXPECT_EQ(gone.error().at("message"), never.error().at("message"));
  }

  // Re-created: a pool of its own, from seq 1.
  ASSERT_TRUE(outside.create_pool(PoolTarget::name("p"), core::CreateOptions{1 << 20, {}}));
  Reply fresh = c.post_json("/v0/pools/p/append", R"({"data":{"at":"recreated"}})");
  ASSERT_EQ(fresh.status, 200) << fresh.raw;
  // A server still writing to the deleted file would answer 2 here, since that file already held
  // one message.
  EXPECT_EQ(seq_of(fresh), 1u);

  // Replaced by renaming another pool over its path: that pool's messages.
  ASSERT_TRUE(outside.create_pool(PoolTarget::name("other"), core::CreateOptions{1 << 20, {}}));
  // These appends go through the server, so it has used the other pool under its old name before
  // the rename.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(c.post_json("/v0/pools/other/append", R"({"data":{"at":"other"}})").status, 200);
  }
  // The rename puts the other file in place of p in one step, so the path p exists throughout and
  // leads to a different file afterwards.
  fs::rename(s.env.pools() / "other.tarnwick", s.env.pools() / "p.tarnwick");
  // The three messages of the renamed pool are there, so the next number is 4. The pool that was
  // replaced held one message and would have given 2.
  EXPECT_EQ(seq_of(c.post_json("/v0/pools/p/append", R"({"data":{"at":"renamed"}})")), 4u);
  Reply first = c.get("/v0/pools/p/messages/1");
  ASSERT_EQ(first.status, 200) << first.raw;
  // The number 1 exists in both files, and the data tells them apart: "other" here, "recreated" in
  // the replaced one.
  EXPECT_EQ(json::parse(first.body)["message"]["data"]["at"], "other");

  // Deleted through the server and created again through it.
  ASSERT_EQ(c.send({"DELETE", "/v0/pools/p", {}, {}, {}}).status, 200);
  EXPECT_EQ(c.get("/v0/pools/p/info").status, 404);
  ASSERT_EQ(c.post_json("/v0/pools", R"({"pool":"p"})").status, 200);
  EXPECT_EQ(seq_of(c.post_json("/v0/pools/p/append", R"({"data":{}})")), 1u);
  EXPECT_EQ(s.server.stop().code, 0);
}

// Sends encoded payloads and checks them twice: decoded in the append's JSON reply, and byte for
// byte through the Lite3 read.
TEST(ServePoolRoutes, AppendLite3StoresThePayloadAndTheLite3ReadGivesTheSameBytes) {
  PoolServer s;
  ASSERT_TRUE(s.start());
  Server& server = s.server;
  const Client& c = *s.local;

  struct Case {
    std::optional<std::string> content_type;
    std::string query;
  };
  // All four are accepted. The content type may be absent, carry parameters or go on after the
  // expected text, as in "lite3x", while the errors test shows that a different case at its start
  // is refused. An unknown query field is ignored, and durability may stand without a value.
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"application/x-tarnwick-lite3", "?durability=flush"},
      {"application/x-tarnwick-lite3; v=1", "?other=1&durability=fast"},
      {"application/x-tarnwick-lite3x", "?durability"},
  };
  std::uint64_t seq = 0;
  for (const Case& k : cases) {
    ++seq;
    // Covers text outside ASCII and an array of mixed types, so both the encoding and the decoded
    // reply are exercised beyond plain strings.
    const json data = {{"i", seq}, {"s", "text \u00e9"}, {"z", {1, 2.5, nullptr, true}}};
    const std::string payload = payload_text({"t", std::to_string(seq)}, data);
    Reply r = c.send({"POST", "/v0/pools/p/append_lite3" + k.query, payload, k.content_type, {}});
    const std::string what = k.content_type.value_or("(none)") + k.query;
    expect_json_reply(r, 200, what);
    json message = json::parse(r.body).at("message");
    EXPECT_EQ(message.at("seq"), seq) << what;
    EXPECT_EQ(message.at("data"), data) << what;
    EXPECT_EQ(message.at("meta").at("tags"), json({"t", std::to_string(seq)})) << what;

    Reply raw = c.get("/v0/pools/p/messages/" + std::to_string(seq) + "/lite3");
    EXPECT_EQ(raw.status, 200) << what;
    EXPECT_EQ(raw.body, payload) << what;
    EXPECT_EQ(raw.header("tarnwick-seq"), std::to_string(seq));
    // The three fields in their order, ahead of the framing fields.
    std::vector<std::string> names = raw.header_names();
    // These two are removed because they belong to the transport, and what remains is compared in
    // order, not as a set.
    std::erase_if(names, [](const std::string& n) { return n == "content-length" || n == "date"; });
    EXPECT_EQ(names, (std::vector<std::string>{"content-type", "tarnwick-seq", "tarnwick-version"}));
    EXPECT_EQ(raw.header("content-type"), "application/x-tarnwick-lite3");
    EXPECT_EQ(raw.header("tarnwick-version"), "0");
  }
  // A JSON payload that was stored from JSON reads back as the bytes the
  // engine stored: the same as the Lite3 encoding of that message.
  Reply appended = c.post_json("/v0/pools/p/append", R"({"data":{"b":[1],"a":"x"},"tags":["j"]})");
  ASSERT_EQ(appended.status, 200);
  // The loop left seq at the last of its four messages, so the one just appended is number 5.
  Reply raw = c.get("/v0/pools/p/messages/" + std::to_string(seq + 1) + "/lite3");
  // The request has b before a and this text a before b. The parsed objects are the same, since
  // json keeps its keys sorted, so both encode to the same bytes.
  EXPECT_EQ(raw.body, payload_text({"j"}, json::parse(R"({"a":"x","b":[1]})")));
  // HEAD answers the fields without the body.
  Outcome head = curl({"-I", server.local_url("/v0/pools/p/messages/1/lite3")});
  EXPECT_EQ(status_of(head.out), 200);
  EXPECT_NE(head.out.find("tarnwick-seq: 1"), std::string::npos) << head.out;
  EXPECT_EQ(server.stop().code, 0);
}

// ---- the HTTPS listener ----------------------------------------------------------

TEST(ServePoolRoutes, HttpsListenerAdmitsABearerKeyAndRefusesOtherCallers) {
  ServeEnv env;
  // The key has to be prepared in the directory before the server starts on it.
  const std::string key = prepare_server_with_key(env);
  Server server(env);
  ASSERT_TRUE(server.ready());
  const Client keyed = Client::https(server, access_secret_of(key));
  const std::string lite3 = "application/x-tarnwick-lite3";
  const std::string payload = payload_text({"r"}, {{"remote", true}});

  struct Case {
    Call call;
    int status;
  };
  // The cases build on one another in this order: the pool r is created, then gets message 1 as
  // JSON and message 2 as Lite3, so message 3 is missing. The delete of "a/b" reaches the name
  // check and gets 400, which shows that the key was accepted. No case deletes r, so the table can
  // be run again for the other callers.
  const std::vector<Case> served = {
      {{"GET", "/v0/pools", {}, {}, {}}, 200},
      {{"POST", "/v0/pools", R"({"pool":"r"})", "application/json", {}}, 200},
      {{"POST", "/v0/pools/open", R"({"pool":"r"})", "application/json", {}}, 200},
      {{"GET", "/v0/pools/r/info", {}, {}, {}}, 200},
      {{"GET", "/v0/ui/pools/r/info", {}, {}, {}}, 200},
      {{"POST", "/v0/pools/r/append", R"({"data":{"n":1}})", "application/json", {}}, 200},
      {{"POST", "/v0/pools/r/append_lite3", payload, lite3, {}}, 200},
      {{"GET", "/v0/pools/r/messages/1", {}, {}, {}}, 200},
      {{"GET", "/v0/pools/r/messages/2/lite3", {}, {}, {}}, 200},
      {{"GET", "/v0/pools/r/messages/3", {}, {}, {}}, 404},
      {{"DELETE", "/v0/pools/a%2Fb", {}, {}, {}}, 400},
  };
  for (const Case& k : served) {
    Reply r = keyed.send(k.call);
    EXPECT_EQ(r.status, k.status) << k.call.method << " " << k.call.path << "\n" << r.raw;
    // The header is expected on the 404 and 400 cases as well as on the successful ones.
    EXPECT_EQ(r.header("tarnwick-version"), "0") << k.call.path;
  }
  EXPECT_EQ(keyed.get("/v0/pools/r/messages/2/lite3").body, payload);
  EXPECT_EQ(json::parse(keyed.get("/v0/pools/r/messages/1").body)["message"]["data"], json({{"n", 1}}));

  // Every route authorises on this listener, before the name and the job.
  const std::string secret = access_secret_of(key);
  struct Caller {
    std::vector<std::string> headers;
    std::string message;
    bool reads_only = false;  // a cookie alone on a write meets the browser origin rule first
  };
  // The scheme is matched with its case, and exactly one space may stand before the secret: both
  // variants carry the right secret and are refused. A missing field and an empty one get
  // different messages.
  const std::vector<Caller> callers = {
      {{}, "missing access key"},
      {{"Authorization: bearer " + secret}, "invalid access key"},
      {{"Authorization: Bearer  " + secret}, "invalid access key"},
      {{"Authorization: Bearer " + std::string(64, '0')}, "invalid access key"},
      {{"Authorization;"}, "invalid access key"},  // an empty field
      {{"Cookie: tarnwick_session=" + std::string(64, 'a')}, "browser session ended", true},
  };
  const Client bare = Client::https(server, std::nullopt);
  for (const Caller& caller : callers) {
    // Taken by value because the caller's headers are written into the case, and the table is used
    // again for the next caller.
    for (Case k : served) {
      if (caller.reads_only && k.call.method != "GET") continue;
      k.call.headers = caller.headers;
      Reply r = bare.send(k.call);
      // All cases give 401 here, including those that answer 400 and 404 with the key, so a caller
      // without access learns nothing about names or messages.
      expect_error(r, 401, "Permission", caller.message, k.call.method + " " + k.call.path);
    }
  }
  // The pool made with the key is still there after the refused calls, and the delete after this
  // needs it.
  EXPECT_TRUE(fs::exists(env.pools() / "r.tarnwick"));
  expect_json_reply(keyed.send({"DELETE", "/v0/pools/r", {}, {}, {}}), 200, "delete");
  EXPECT_FALSE(fs::exists(env.pools() / "r.tarnwick"));
  EXPECT_EQ(server.stop().code, 0);
}

// ---- storage permits -------------------------------------------------------------

TEST(ServePoolRoutes, WithEveryStoragePermitTakenARequestIsRefusedAtOnce) {
  // With this limit set to 1 there is a single storage permit, so one blocked request is enough to
  // use them all up.
  PoolServer s({"--bind", "127.0.0.1:0", "--remote-bind", "127.0.0.1:0", "--max-tail-concurrency", "1"});
  ASSERT_TRUE(s.start());
  ServeEnv& env = s.env;
  Server& server = s.server;
  const Client& c = *s.local;

  // The test holds the pool's writer lock, so the append's job waits for
  // it while holding the one storage permit.
  const fs::path file = env.pools() / "p.tarnwick";
  auto held = platform::open_file(file, O_RDONLY);
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(platform::lock_exclusive(held->fd()), 0);
  Io io;
  io.program = "curl";
  // Started in the background, unlike the calls through Client, which wait for curl to end. The
  // limit of 20 seconds keeps a stuck append from holding up the test for good.
  Proc append({"-q", "-sS", "--max-time", "20", "-H", "Content-Type: application/json", "--data-binary",
               R"({"data":{"late":true}})", server.local_url("/v0/pools/p/append")},
              io);
  // Waits until the append is seen blocked on the lock. Before that point it might not hold the
  // permit yet, and the requests below could be served instead of refused.
  ASSERT_TRUE(lock_waiter_seen(file)) << "the append never waited for the lock";

  // The pool "other" does not exist and still gets 423, not 404, so the permit is asked for before
  // the pool is looked up.
  for (const Call& call : std::vector<Call>{{"GET", "/v0/pools", {}, {}, {}},
                                            {"GET", "/v0/pools/other/info", {}, {}, {}},
                                            {"POST", "/v0/pools/p/append", R"({"data":{}})", "application/json", {}}}) {
    Reply busy = c.send(call);
    expect_json_reply(busy, 423, call.path);
    EXPECT_EQ(busy.body, R"({"error":{"kind":"Busy","message":"server storage executor is saturated"}})");
  }
  // The health route takes no permit.
  EXPECT_EQ(c.get("/healthz").status, 200);

  platform::unlock(held->fd());
  Outcome done = append.wait();
  // The held append gets number 1, so the append refused in the loop stored nothing.
  EXPECT_EQ(json::parse(done.out)["message"]["seq"], 1) << done.out << done.err;
  // The permit is free again once the append is done, and a route refused before now succeeds.
  EXPECT_EQ(c.get("/v0/pools").status, 200);
  EXPECT_EQ(server.stop().code, 0);
}

}  // namespace
}  // namespace tarnwick::testing
