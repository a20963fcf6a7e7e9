#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "serve/header_checks.hpp"

namespace tarnwick::serve {
namespace {

struct OriginCase {
  std::vector<std::string> hosts;
  std::vector<std::string> origins;
  std::optional<std::string> authority;
  const char* scheme;
  bool matches;
};

TEST(OriginMatchesHost, SameOriginTable) {
  const std::vector<OriginCase> cases = {
      {{"pools.example:9743"}, {"https://pools.example:9743"}, {}, "https", true},
      // Letter case of the host and the default port spelled out still match.
      {{"pools.example"}, {"https://POOLS.example"}, {}, "https", true},
      {{"pools.example"}, {"https://pools.example:443"}, {}, "https", true},
      {{"Pools.Example:443"}, {"https://pools.example"}, {}, "https", true},
      {{"[::1]:9743"}, {"https://[::1]:9743"}, {}, "https", true},
      {{"localhost:8080"}, {"http://localhost:8080"}, {}, "http", true},
      // Another port, scheme or host does not.
      {{"pools.example:9743"}, {"https://pools.example:9744"}, {}, "https", false},
      {{"pools.example:9743"}, {"http://pools.example:9743"}, {}, "https", false},
      {{"pools.example"}, {"https://other.example"}, {}, "https", false},
      // User information on either side.
      {{"pools.example"}, {"https://user@pools.example"}, {}, "https", false},
      {{"user@pools.example"}, {"https://pools.example"}, {}, "https", false},
      // Origin: exactly one, header text, a URL with a tuple origin.
      {{"pools.example"}, {}, {}, "https", false},
      {{"pools.example"}, {"https://pools.example", "https://pools.example"}, {}, "https", false},
      {{"pools.example"}, {"null"}, {}, "https", false},
      {{"pools.example"}, {"https://pools.example\x80"}, {}, "https", false},
      {{"pools.example:9"}, {"udp://pools.example:9"}, {}, "udp", false},
      // Host: several fail; without one the URI's authority stands in.
      {{"pools.example", "pools.example"}, {"https://pools.example"}, {}, "https", false},
      {{}, {"https://pools.example"}, {}, "https", false},
      {{}, {"https://pools.example"}, "pools.example", "https", true},
      {{}, {"https://pools.example"}, "", "https", false},
      {{"pools.example\x01"}, {"https://pools.example"}, "pools.example", "https", true},
      {{"pools.example\x01"}, {"https://pools.example"}, {}, "https", false},
      // A Host must agree with the authority, ignoring case.
      {{"POOLS.example"}, {"https://pools.example"}, "pools.example", "https", true},
      {{"evil.example"}, {"https://evil.example"}, "pools.example", "https", false},
      {{"pools.example"}, {"https://pools.example"}, "pools.example:443", "https", false},
  };
  for (const OriginCase& c : cases) {
    RequestHeaders h;
    for (const auto& v : c.hosts) h.add("host", v);
    for (const auto& v : c.origins) h.add("origin", v);
    std::optional<std::string_view> authority;
    if (c.authority) authority = *c.authority;
    std::string what = "hosts=" + std::to_string(c.hosts.size()) + (c.hosts.empty() ? "" : ":" + c.hosts[0]) +
                       " origin=" + (c.origins.empty() ? "<none>" : c.origins[0]);
    EXPECT_EQ(origin_matches_host(h, authority, c.scheme), c.matches) << what;
  }
}

const std::string kToken(64, 'a');
const std::string kMixedToken = std::string(32, 'F') + std::string(32, '0');

struct CookieCase {
  std::vector<std::string> cookies;
  std::optional<std::string> token;
};

TEST(ParseSessionCookie, FindsTheFirstWellFormedSessionCookie) {
  const std::vector<CookieCase> cases = {
      {{"tarnwick_session=" + kToken}, kToken},
      {{"theme=dark; tarnwick_session=" + kMixedToken + "; lang=en"}, kMixedToken},
      {{"  tarnwick_session=" + kToken + "  "}, kToken},
      {{"tarnwick_session=" + kToken + ";tarnwick_session=" + kMixedToken}, kToken},
      // Pieces that fail are skipped and the search goes on.
      {{"tarnwick_session=short; tarnwick_session=" + kToken}, kToken},
      {{"tarnwick_session=" + std::string(63, 'a') + "g; tarnwick_session=" + kMixedToken}, kMixedToken},
      // Not found: other spacing, another case of the name, wrong length.
      {{"tarnwick_session =" + kToken}, {}},
      {{"tarnwick_session= " + kToken}, {}},
      {{"Tarnwick_Session=" + kToken}, {}},
      {{"tarnwick_session=" + kToken + "a"}, {}},
      {{"tarnwick_session"}, {}},
      {{}, {}},
      // A field with a byte outside header text is skipped whole; the next is read.
      {{"x=\xff; tarnwick_session=" + kToken}, {}},
      {{"x=\xff; tarnwick_session=" + kToken, "tarnwick_session=" + kMixedToken}, kMixedToken},
  };
  for (const CookieCase& c : cases) {
    RequestHeaders h;
    h.add("authorization", "Bearer " + kToken);
    for (const auto& v : c.cookies) h.add("cookie", v);
    auto got = parse_session_cookie(h);
    std::string what = c.cookies.empty() ? "<none>" : c.cookies[0];
    if (c.token) {
      ASSERT_TRUE(got) << what;
      EXPECT_EQ(*got, *c.token) << what;
    } else {
      EXPECT_FALSE(got) << what;
    }
  }
}

}  // namespace
}  // namespace tarnwick::serve
