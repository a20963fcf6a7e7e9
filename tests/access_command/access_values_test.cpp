// The small pieces of the access driver: error replies of the local
// server, the MCP client setup commands, the certificate expiry text and
// the key line.
#include <gtest/gtest.h>

#include "cli/access.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;

namespace {

TEST(AccessValues, LocalReplyErrors) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> body;
    ErrorKind kind;
    std::string message;
  };
  // The first row has a readable error envelope, whose kind and message win. The others fall back
  // to a kind chosen by status and a generic message with the number; an empty body counts as
  // unreadable, just like no body. 418 has no kind of its own here and becomes Io, while 500 and
  // 502 become Internal.
  const std::vector<Case> cases{
      {404, R"({"error":{"kind":"NotFound","message":"access key not found"}})", ErrorKind::NotFound,
       "access key not found"},
      {404, "<html>nope</html>", ErrorKind::NotFound, "local server returned HTTP 404"},
      {502, "", ErrorKind::Internal, "local server returned HTTP 502"},
      {418, std::nullopt, ErrorKind::Io, "local server returned HTTP 418"},
      {400, std::nullopt, ErrorKind::Usage, "local server returned HTTP 400"},
      {413, std::nullopt, ErrorKind::Usage, "local server returned HTTP 413"},
      {403, std::nullopt, ErrorKind::Permission, "local server returned HTTP 403"},
      {409, std::nullopt, ErrorKind::AlreadyExists, "local server returned HTTP 409"},
      {423, std::nullopt, ErrorKind::Busy, "local server returned HTTP 423"},
      // Not an envelope: an unknown kind, a repeated member, causes null.
      {500, R"({"error":{"kind":"Weird","message":"x"}})", ErrorKind::Internal, "local server returned HTTP 500"},
      {500, R"({"error":{"kind":"Busy","kind":"Busy"}})", ErrorKind::Internal, "local server returned HTTP 500"},
      {500, R"({"error":{"kind":"Busy","causes":null}})", ErrorKind::Internal, "local server returned HTTP 500"},
  };
  for (const Case& c : cases) {
    Error e = local_reply_error(c.status, c.body);
    EXPECT_EQ(e.kind(), c.kind) << c.status << " " << c.body.value_or("-");
    EXPECT_EQ(e.message(), c.message) << c.status << " " << c.body.value_or("-");
    EXPECT_FALSE(e.hint()) << c.message;
  }
  // Every optional member is present once. A null offset is read as no offset, unlike null causes,
  // which make the whole envelope unreadable in the table above.
  Error full = local_reply_error(
      400, R"({"error":{"kind":"Usage","message":"m","hint":"h","path":"/p","seq":3,"offset":null,"causes":["c"]}})");
  EXPECT_EQ(full.kind(), ErrorKind::Usage);
  EXPECT_EQ(full.hint(), "h");
  EXPECT_EQ(full.path(), std::filesystem::path("/p"));
  EXPECT_EQ(full.seq(), 3u);
  EXPECT_FALSE(full.offset());
  EXPECT_EQ(full.source(), nullptr);  // the causes are dropped
}

TEST(AccessValues, McpSetupCommandsQuoteForAPosixShell) {
  // The URL's final slash is dropped before /mcp is added, so the path does not start with two.
  auto [claude, codex] = mcp_setup_commands("https://pools.example.net:9743/");
  EXPECT_EQ(claude, "claude mcp add --scope user --transport http tarnwick 'https://pools.example.net:9743/mcp'");
  EXPECT_EQ(codex,
            "codex mcp add tarnwick --url 'https://pools.example.net:9743/mcp' --oauth-client-registration dcr "
            "--oauth-resource 'https://pools.example.net:9743/mcp'");
  // Both trailing slashes go. The apostrophe ends the quoted text, is written as an escaped quote,
  // and a new quoted part begins, so a POSIX shell joins the pieces back into it's.
  auto quoted = mcp_setup_commands("https://it's//");
  EXPECT_EQ(quoted.first, "claude mcp add --scope user --transport http tarnwick 'https://it'\\''s/mcp'");
}

TEST(AccessValues, UnixTimeText) {
  EXPECT_EQ(format_unix_time(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_unix_time(1798761600), "2027-01-01T00:00:00Z");
  // The last second with a four-digit year. One second more, and on the next line but one a second
  // before year 0, the plain number is printed instead of a date.
  EXPECT_EQ(format_unix_time(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_unix_time(253402300800), "253402300800");
  EXPECT_EQ(format_unix_time(-62167219201), "-62167219201");  // the second before year 0
  EXPECT_EQ(format_unix_time(-62167219200), "0000-01-01T00:00:00Z");
}

TEST(AccessValues, KeyLineLosesOnlyItsLineEnd) {
  EXPECT_EQ(strip_key_line("tw1.k\r\n"), "tw1.k");
  // A whole run of line-end characters goes, in whichever order they come. Spaces are kept on both
  // sides, as the next line shows.
  EXPECT_EQ(strip_key_line("tw1.k\n\n\r"), "tw1.k");
  EXPECT_EQ(strip_key_line(" tw1.k \n"), " tw1.k ");
  EXPECT_EQ(strip_key_line(""), "");
}

}  // namespace
}  // namespace tarnwick::cli
