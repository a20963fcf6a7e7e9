// The UI's pages and assets as the real server serves them: their exact
// header sets and policy, their bytes against the files in web/, and the
// access page that exists on the loopback listener alone.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/serve_fixture.hpp"

#ifndef TARNWICK_WEB_DIR
#error "TARNWICK_WEB_DIR names the web assets directory"
#endif

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

std::string web_file_bytes(const std::string& name) {
  std::ifstream in(fs::path(TARNWICK_WEB_DIR) / name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The header lines of a `curl -i` head after its status line, the framing
// and date fields left out.
std::vector<std::string> page_header_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out.substr(0, out.find("\r\n\r\n")));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("content-length:") || line.starts_with("date:")) continue;
    lines.push_back(line);
  }
  return lines;
}

const std::string kPolicy =
    "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'; font-src 'self'; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

TEST(UiPages, HeadersAndBytesOfEveryPageAndAsset) {
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(kPolicy.size(), 178u);
  const std::vector<std::string> page_headers = {
      "content-type: text/html; charset=utf-8", "tarnwick-version: 0",  "cache-control: no-store",
      "referrer-policy: no-referrer",           "content-security-policy: " + kPolicy, "x-content-type-options: nosniff"};
  struct Case {
    std::string path;
    std::string file;
    std::vector<std::string> headers;
  };
  const std::vector<Case> cases = {
      {"/", "index.html", page_headers},
      {"/ui", "index.html", page_headers},
      {"/access", "access.html", page_headers},
      {"/ui/map", "map.html", page_headers},
      {"/ui/pools/no-such-pool", "pool.html", page_headers},
      {"/ui/pools/%E2%9C%93%20x", "pool.html", page_headers},
      {"/ui/assets/common.js", "common.js",
       {"content-type: text/javascript; charset=utf-8", "x-content-type-options: nosniff", "cache-control: no-store"}},
      {"/ui/assets/inconsolata.woff2", "inconsolata.woff2",
       {"content-type: font/woff2", "x-content-type-options: nosniff", "cache-control: public, max-age=86400"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome head = curl({"-sD-", "-o", "/dev/null", server.local_url(c.path)});
    EXPECT_TRUE(head.out.starts_with("HTTP/1.1 200")) << head.out;
    EXPECT_EQ(page_header_lines(head.out), c.headers);
    const fs::path saved = env.pools().parent_path() / "served";
    Outcome got = curl({"-o", saved.string(), server.local_url(c.path)});
    ASSERT_EQ(got.code, 0) << got.err;
    const std::string bytes = read_text(saved);
    EXPECT_EQ(bytes, web_file_bytes(c.file));
    EXPECT_FALSE(bytes.empty());
  }
  // The text assets keep their CRLF line ends, every one of them.
  for (const char* name : {"common.js", "index.html", "map.html", "pool.html", "access.html"}) {
    SCOPED_TRACE(name);
    const std::string text = web_file_bytes(name);
    std::size_t bare = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      if (at == 0 || text[at - 1] != '\r') ++bare;
    }
    EXPECT_EQ(bare, 0u);
    EXPECT_NE(text.find("\r\n"), std::string::npos);
  }
  EXPECT_EQ(server.stop().code, 0);
}

TEST(UiPages, AccessPageIsHiddenOnTheHttpsListener) {
  ServeEnv env;
  prepare_server_with_key(env);
  Server server(env);
  ASSERT_TRUE(server.ready());
  Outcome hidden = curl({"-i", "--cacert", server.cacert(), server.https_url("/access")});
  EXPECT_EQ(status_of(hidden.out), 404);
  EXPECT_EQ(body_of(hidden.out), "");
  EXPECT_EQ(hidden.out.find("content-security-policy"), std::string::npos);
  Outcome index = curl({"-i", "--cacert", server.cacert(), server.https_url("/ui")});
  EXPECT_EQ(status_of(index.out), 200);
  EXPECT_EQ(body_of(index.out), web_file_bytes("index.html"));
  EXPECT_EQ(status_of(curl({"-i", server.local_url("/access")}).out), 200);
  EXPECT_EQ(server.stop().code, 0);
}

// A pool segment that does not decode to UTF-8 is the framework's plain-text
// refusal, byte for byte the one the pool API gives, and no page.
TEST(UiPages, PoolPageRefusesASegmentThatIsNotUtf8) {
  ServeEnv env;
  Server server(env);
  ASSERT_TRUE(server.ready());
  Outcome page = curl({"-sD-", server.local_url("/ui/pools/%FF")});
  Outcome api = curl({"-sD-", server.local_url("/v0/pools/%FF/info")});
  EXPECT_EQ(status_of(page.out), 400);
  EXPECT_EQ(body_of(page.out), "Invalid URL: Cannot parse `%FF` to a UTF-8 string");
  EXPECT_EQ(body_of(page.out), body_of(api.out));
  EXPECT_EQ(page_header_lines(page.out), page_header_lines(api.out));
  EXPECT_EQ(status_of(curl({"-i", server.local_url("/ui/pools/%C3%A9")}).out), 200);
  EXPECT_EQ(server.stop().code, 0);
}

}  // namespace
}  // namespace tarnwick::testing
