/*
 * Checks matching, registration, merging and the router's own refusals by calling them directly,
 * with no server or socket involved. A match result is a variant; a helper flattens it into two
 * strings, so that table-driven tests can list a method, a path and the expected result and
 * compare both fields. A hand-built table with string handlers exercises the matching rules, and
 * the server's own table, keyed by route ids, then goes through the same comparison. No test
 * shares a router with another, so registrations do not carry over.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "serve/route_table.hpp"
#include "serve/router.hpp"

namespace tarnwick::serve {
namespace {

// What a match came to, in a form a table can state.
struct Outcome {
  std::string kind;  // "found", "405", "404"
  std::string detail;  // handler name, or the Allow value
};

// Two get_if checks peel off a found route and a method refusal; what remains is reported as 404.
// A handler that is not a string is cast to int and printed in decimal, so a table of ids must
// write its expected text the same way.
template <typename H>
Outcome outcome(const RouteMatch<H>& m) {
  if (auto* f = std::get_if<RouteFound<H>>(&m)) {
    if constexpr (std::is_same_v<H, std::string>) {
      return {"found", *f->handler};
    } else {
      return {"found", std::to_string(static_cast<int>(*f->handler))};
    }
  }
  if (auto* n = std::get_if<RouteMethodNotAllowed>(&m)) return {"405", n->allow};
  return {"404", ""};
}

// The order of registration shows in the results: POST on /v0/pools is added before GET, and the
// Allow value expected for that path is "POST, GET, HEAD". EXPECT_ is used because ASSERT_ does
// not compile in a function that returns a value.
Router<std::string> sample_router() {
  Router<std::string> r;
  EXPECT_TRUE(r.add("GET", "/", "index"));
  EXPECT_TRUE(r.add("GET", "/healthz", "health"));
  EXPECT_TRUE(r.add("POST", "/v0/pools", "create"));
  EXPECT_TRUE(r.add("GET", "/v0/pools", "list"));
  // Stands in the same position as the :pool parameter below, which gives the table its cases of a
  // literal competing with a parameter.
  EXPECT_TRUE(r.add("POST", "/v0/pools/open", "open"));
  EXPECT_TRUE(r.add("GET", "/v0/pools/:pool/info", "info"));
  EXPECT_TRUE(r.add("DELETE", "/v0/pools/:pool", "delete"));
  EXPECT_TRUE(r.add("GET", "/v0/pools/:pool/messages/:seq", "message"));
  EXPECT_TRUE(r.add("GET", "/v0/pools/:pool/tail", "tail"));
  return r;
}

// A path that exists under other methods gives 405 with the methods it has, and GET brings HEAD
// with it; a path that fits no pattern gives 404. PUT /v0/pools is therefore a 405, while GET
// /v0/poolsx is a 404.
TEST(Router, PathFirstThenMethod) {
  const Router<std::string> r = sample_router();
  struct Case {
    const char* method;
    const char* path;
    Outcome want;
  };
  const Case cases[] = {
      {"GET", "/", {"found", "index"}},
      {"POST", "", {"405", "GET, HEAD"}},  // an empty path counts as "/"
      {"GET", "/healthz", {"found", "health"}},
      {"HEAD", "/healthz", {"found", "health"}},
      {"POST", "/healthz", {"405", "GET, HEAD"}},
      {"get", "/healthz", {"405", "GET, HEAD"}},  // methods compare exactly
      {"GET", "/v0/pools", {"found", "list"}},
      {"PUT", "/v0/pools", {"405", "POST, GET, HEAD"}},
      // The literal wins: DELETE of a pool named "open" is not routed to delete.
      {"DELETE", "/v0/pools/open", {"405", "POST"}},
      {"POST", "/v0/pools/open", {"found", "open"}},
      {"DELETE", "/v0/pools/other", {"found", "delete"}},
      // ... and the match backs off to the parameter where the literal leads nowhere.
      {"GET", "/v0/pools/open/info", {"found", "info"}},
      {"POST", "/v0/pools/x/tail", {"405", "GET, HEAD"}},
      {"HEAD", "/v0/pools/x/tail", {"found", "tail"}},
      {"HEAD", "/v0/pools/open", {"405", "POST"}},
      {"GET", "/v0/pools/a/messages/7", {"found", "message"}},
      // Nothing is normalised.
      {"GET", "/healthz/", {"404", ""}},
      {"GET", "//healthz", {"404", ""}},
      {"GET", "/v0/./pools", {"404", ""}},
      {"GET", "/v0/%70ools", {"404", ""}},
      {"GET", "/HEALTHZ", {"404", ""}},
      {"GET", "/v0/poolsx", {"404", ""}},
      {"GET", "healthz", {"404", ""}},
      // A parameter is exactly one non-empty segment.
      {"GET", "/v0/pools/a/b/info", {"404", ""}},
      {"GET", "/v0/pools//info", {"404", ""}},
      {"DELETE", "/v0/pools/", {"404", ""}},
      {"GET", "/v0/pools/a%2Fb/info", {"found", "info"}},
      {"GET", "/nowhere", {"404", ""}},
  };
  // EXPECT_ rather than ASSERT_ lets the remaining rows run after a failure, and the streamed
  // method and path tell which row it was.
  for (const Case& c : cases) {
    const Outcome got = outcome(r.match(c.method, c.path));
    EXPECT_EQ(got.kind, c.want.kind) << c.method << " " << c.path;
    EXPECT_EQ(got.detail, c.want.detail) << c.method << " " << c.path;
  }
}

TEST(Router, ParametersAreDecodedOnlyAsValues) {
  const Router<std::string> r = sample_router();
  // The pointer taken from get_if on the next line points into `m`, so the match result has to
  // stay alive for all the checks below. The path is split before decoding: the %2F in a%2Fb%20c
  // does not end the segment, and the slash appears only in the decoded value.
  auto m = r.match("GET", "/v0/pools/a%2Fb%20c/messages/%37");
  auto* found = std::get_if<RouteFound<std::string>>(&m);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->pattern, "/v0/pools/:pool/messages/:seq");
  ASSERT_EQ(found->params.items.size(), 2u);
  EXPECT_EQ(found->params.items[0].name, "pool");
  EXPECT_EQ(found->params.items[0].raw, "a%2Fb%20c");
  EXPECT_EQ(found->params.items[0].value, "a/b c");
  // The segment %37 decodes to the digit 7; find() returns the decoded value, not the raw text.
  EXPECT_EQ(found->params.find("seq"), "7");
  EXPECT_EQ(found->params.find("other"), std::nullopt);
  EXPECT_FALSE(found->head_as_get);
}

// /a has only GET, so HEAD reaches that handler with head_as_get set. /b has a HEAD of its own,
// which wins and leaves the flag false.
TEST(Router, HeadIsServedByGetUnlessRegisteredItself) {
  Router<std::string> r;
  ASSERT_TRUE(r.add("GET", "/a", "get-a"));
  ASSERT_TRUE(r.add("GET", "/b", "get-b"));
  ASSERT_TRUE(r.add("HEAD", "/b", "head-b"));
  auto a = r.match("HEAD", "/a");
  ASSERT_TRUE(std::holds_alternative<RouteFound<std::string>>(a));
  EXPECT_TRUE(std::get<RouteFound<std::string>>(a).head_as_get);
  auto b = r.match("HEAD", "/b");
  ASSERT_TRUE(std::holds_alternative<RouteFound<std::string>>(b));
  EXPECT_EQ(*std::get<RouteFound<std::string>>(b).handler, "head-b");
  EXPECT_FALSE(std::get<RouteFound<std::string>>(b).head_as_get);
  // GET would bring HEAD along by itself, but /b registers it too; the Allow value must still name
  // it once.
  EXPECT_EQ(outcome(r.match("PUT", "/b")).detail, "GET, HEAD");
}

TEST(Router, RefusesPatternsItCannotServe) {
  Router<std::string> r;
  ASSERT_TRUE(r.add("GET", "/v0/pools/:pool", "a"));
  EXPECT_FALSE(r.add("GET", "/v0/pools/:pool", "again"));
  // Method and full path are both new here. What clashes is the parameter name, :name at a
  // position where :pool already stands.
  EXPECT_FALSE(r.add("GET", "/v0/pools/:name/info", "renamed"));
  EXPECT_FALSE(r.add("GET", "v0", "relative"));
  EXPECT_FALSE(r.add("GET", "", "empty"));
  EXPECT_FALSE(r.add("GET", "/a//b", "empty segment"));
  EXPECT_FALSE(r.add("GET", "/a/:", "unnamed"));
  // A refused registration leaves the router as it was.
  EXPECT_EQ(outcome(r.match("GET", "/v0/pools/x")).detail, "a");
  // The refused /:name/info pattern must not leave a half-built /info branch behind, so this path
  // is still unknown.
  EXPECT_EQ(outcome(r.match("GET", "/v0/pools/x/info")).kind, "404");
}

// Merging takes its argument as an rvalue, so `status` and `clash` are not used again after their
// merge.
TEST(Router, MergeAddsRoutesAndRefusesClashes) {
  Router<std::string> main = sample_router();
  Router<std::string> status;
  ASSERT_TRUE(status.add("GET", "/v0/serve/status", "status"));
  ASSERT_TRUE(main.merge(std::move(status)));
  EXPECT_EQ(outcome(main.match("GET", "/v0/serve/status")).detail, "status");
  EXPECT_EQ(outcome(main.match("GET", "/healthz")).detail, "health");

  // GET /healthz is already in the sample table, and one such duplicate is enough to make merge()
  // return false.
  Router<std::string> clash;
  ASSERT_TRUE(clash.add("GET", "/healthz", "other"));
  EXPECT_FALSE(main.merge(std::move(clash)));
}

TEST(Router, RepliesOfTheRouterItself) {
  const Rejection nf = route_not_found_reply();
  EXPECT_EQ(nf.status, 404u);
  EXPECT_EQ(nf.content_type, "text/plain; charset=utf-8");
  const Rejection na = method_not_allowed_reply(RouteMethodNotAllowed{"GET, HEAD"});
  EXPECT_EQ(na.status, 405u);
  // The text handed in as the allowed methods comes out unchanged in the allow header.
  EXPECT_EQ(na.headers.find("allow"), "GET, HEAD");
}

TEST(ServerRoutes, TableMatchesAsTheListenersServeIt) {
  auto router = server_route_ids();
  ASSERT_TRUE(router) << router.error().display();
  struct Case {
    const char* method;
    const char* path;
    Outcome want;
  };
  // Formats an id just as outcome() does, so both sides of the comparison are the same decimal
  // text.
  auto id = [](RouteId r) { return std::to_string(static_cast<int>(r)); };
  const Case cases[] = {
      {"DELETE", "/v0/pools/open", {"405", "POST"}},
      {"DELETE", "/v0/pools/x", {"found", id(RouteId::DeletePool)}},
      {"POST", "/v0/pools/x/tail", {"405", "GET, HEAD"}},
      {"HEAD", "/healthz", {"found", id(RouteId::Healthz)}},
      {"GET", "/v0/browser/session", {"found", id(RouteId::BrowserSession)}},
      {"DELETE", "/v0/browser/session", {"found", id(RouteId::BrowserLogout)}},
      {"PUT", "/v0/browser/session", {"405", "GET, HEAD, POST, DELETE"}},
      {"PUT", "/mcp", {"405", "POST, GET, HEAD"}},
      {"GET", "/v0/ui/pools/stream", {"found", id(RouteId::UiPoolsStream)}},
      {"GET", "/v0/ui/pools/stream/info", {"found", id(RouteId::UiPoolInfo)}},
      {"GET", "/v0/ui/pools/p/info", {"found", id(RouteId::UiPoolInfo)}},
      {"GET", "/v0/pools/p/messages/3/lite3", {"found", id(RouteId::GetMessageLite3)}},
      {"GET", "/ui/pools/p", {"found", id(RouteId::UiPoolPage)}},
      {"GET", "/ui/pools/p/q", {"404", ""}},
      {"POST", "/v0/pools/p/append_lite3", {"found", id(RouteId::AppendLite3)}},
      // Added by the run loop to the local router only.
      {"GET", "/v0/serve/status", {"404", ""}},
  };
  for (const Case& c : cases) {
    const Outcome got = outcome(router->match(c.method, c.path));
    EXPECT_EQ(got.kind, c.want.kind) << c.method << " " << c.path;
    EXPECT_EQ(got.detail, c.want.detail) << c.method << " " << c.path;
  }

  // `*router` is moved from here on, so the checks below use only `local`. The status route is
  // registered from a one-element array with an identity function as the handler mapping; once
  // merged, the path that gave 404 in the table above is found.
  Router<RouteId> local = std::move(*router);
  Router<RouteId> status;
  ASSERT_TRUE(add_routes(status, std::array{kServeStatusRoute}, [](RouteId r) { return r; }));
  ASSERT_TRUE(local.merge(std::move(status)));
  EXPECT_EQ(outcome(local.match("GET", "/v0/serve/status")).detail, id(RouteId::ServeStatus));
}

}  // namespace
}  // namespace tarnwick::serve
