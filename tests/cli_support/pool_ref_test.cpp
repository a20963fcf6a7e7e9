// Pool names, pool references and the hints for a missing pool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cli/command_pool.hpp"
#include "cli/pool_dir.hpp"
#include "cli/pool_hints.hpp"
#include "cli/pool_ref.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::PoolNameError;
using core::pool_name_to_path;

namespace {

namespace fs = std::filesystem;

// A relative directory, so an expected path is simply "pools/" followed by the file name.
const fs::path kDir = "pools";

// The suffix is added unless the name already ends in exactly ".tarnwick". The comparison minds
// case, so "chat.TARNWICK" gets a second suffix. The name ".." also gets one and becomes the file
// "...tarnwick" inside the directory, not a step up to the parent.
TEST(PoolName, FileNamesInTheDirectory) {
  EXPECT_EQ(pool_name_to_path("chat", kDir), fs::path("pools/chat.tarnwick"));
  EXPECT_EQ(pool_name_to_path("chat.tarnwick", kDir), fs::path("pools/chat.tarnwick"));
  EXPECT_EQ(pool_name_to_path("chat.TARNWICK", kDir), fs::path("pools/chat.TARNWICK.tarnwick"));
  EXPECT_EQ(pool_name_to_path("..", kDir), fs::path("pools/...tarnwick"));
  // The separator is 0 unless the case is Separator, when it holds the character that was found.
  // The name with a NUL in it is built with its length of 3, because a plain literal would end at
  // the NUL and leave just "a".
  struct Refused {
    std::string name;
    PoolNameError::Case which;
    char separator;
  } refused[] = {
      {"", PoolNameError::Case::Invalid, 0},
      {std::string("a\0b", 3), PoolNameError::Case::Invalid, 0},
      {"C:x", PoolNameError::Case::Invalid, 0},
      {"\\\\server\\share", PoolNameError::Case::Separator, '\\'},
      {"a/b", PoolNameError::Case::Separator, '/'},
      {"\\a", PoolNameError::Case::Separator, '\\'},
  };
  for (const Refused& r : refused) {
    auto p = pool_name_to_path(r.name, kDir);
    ASSERT_FALSE(p) << r.name;
    EXPECT_EQ(p.error().which, r.which) << r.name;
    EXPECT_EQ(p.error().separator, r.separator) << r.name;
  }
}

// An unset HOME and an empty one give the same result, a directory relative to the current one.
TEST(PoolName, DefaultDirectoryFollowsHome) {
  const char* saved = std::getenv("HOME");
  // The text is copied at once, because the pointer from getenv may no longer be valid after the
  // setenv calls below.
  std::string keep = saved ? saved : "";
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(default_pool_dir(), fs::path("/home/u/.tarnwick/pools"));
  ::unsetenv("HOME");
  EXPECT_EQ(default_pool_dir(), fs::path(".tarnwick/pools"));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(default_pool_dir(), fs::path(".tarnwick/pools"));
  if (saved) ::setenv("HOME", keep.c_str(), 1);
}

TEST(PoolRef, AcceptedForms) {
  struct Case {
    std::string text;
    std::string expect;  // "local:<path>" or "remote:<base>|<pool>" or "udp:<endpoint>|<pool>"
  } cases[] = {
      {"logs", "local:pools/logs.tarnwick"},
      {"logs.tarnwick", "local:pools/logs.tarnwick"},
      {"./logs", "local:./logs"},
      {"data\\logs", "local:data\\logs"},
      {"http://127.0.0.1:9700/logs", "remote:http://127.0.0.1:9700/|logs"},
      {"https://127.0.0.1:443/logs", "remote:https://127.0.0.1/|logs"},
      {"http://127.0.0.1/name", "remote:http://127.0.0.1/|name"},
      {"http://127.0.0.1:9700/my%20pool", "remote:http://127.0.0.1:9700/|my%20pool"},
      {"http://127.0.0.1:9700/my pool", "remote:http://127.0.0.1:9700/|my%20pool"},
      {"http://127.0.0.1:9700/Pool", "remote:http://127.0.0.1:9700/|Pool"},
      {"https://EXAMPLE.com:8443\\logs", "remote:https://example.com:8443/|logs"},
      {"https://user:pw@example.com/logs", "remote:https://user:pw@example.com/|logs"},
      {"https://b\xC3\xBC" "cher.example/logs", "remote:https://xn--bcher-kva.example/|logs"},
      {"http://0x7f.1/logs", "remote:http://127.0.0.1/|logs"},
      {"http://[0:0::1]:9700/logs", "remote:http://[::1]:9700/|logs"},
      {"http://h/./a/../logs", "remote:http://h/|logs"},
      {"udp://127.0.0.1:9701/logs", "udp:udp://127.0.0.1:9701|logs"},
      {"UDP://127.0.0.1:9701/my%20logs", "udp:udp://127.0.0.1:9701|my logs"},
  };
  for (const Case& c : cases) {
    auto ref = parse_pool_ref(c.text, kDir);
    ASSERT_TRUE(ref) << c.text << ": " << ref.error().display();
    // The three kinds of reference have different members, so the branch is picked at compile time
    // for each type. The last branch takes whatever is neither local nor remote; a further kind of
    // reference would land there and need its own branch.
    std::string got = std::visit(
        [](const auto& r) -> std::string {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, LocalPoolRef>) return "local:" + r.path.string();
          else if constexpr (std::is_same_v<T, RemotePoolRef>) return "remote:" + r.base_url + "|" + r.pool;
          else return "udp:" + r.url.endpoint + "|" + r.url.pool;
        },
        *ref);
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

TEST(PoolRef, RefusalsWithTheirMessagesAndHints) {
  const std::string shorthand = "Use shorthand: http(s)://host:port/<pool>.";
  const std::string api = "API-shaped URLs are not accepted as pool refs.";
  struct Case {
    std::string text;
    std::string message;
    std::string hint;  // empty: none
  } cases[] = {
      {"", "pool name must be nonempty and must not contain NUL or a path prefix", ""},
      {"C:logs", "pool name must be nonempty and must not contain NUL or a path prefix", ""},
      {"http://", "invalid remote pool ref", shorthand},
      {"http://:9700/logs", "invalid remote pool ref", shorthand},
      {"http://127.0.0.1:99999/logs", "invalid remote pool ref", shorthand},
      {"http://127.0.0.1:9700/logs?x=1", "remote pool ref must not include query or fragment", shorthand},
      {"http://127.0.0.1:9700/logs#", "remote pool ref must not include query or fragment", shorthand},
      {"http://127.0.0.1:9700/logs?", "remote pool ref must not include query or fragment", shorthand},
      {"http://127.0.0.1:9700/a%2Fb", "remote pool name must not contain path separators",
       "Use a single pool segment: http(s)://host:port/<pool>."},
      {"http://127.0.0.1:9700", "remote pool ref must use shorthand http(s)://host:port/<pool>", api},
      {"http://127.0.0.1:9700/", "remote pool ref must use shorthand http(s)://host:port/<pool>", api},
      {"http://127.0.0.1:9700/logs/", "remote pool ref must use shorthand http(s)://host:port/<pool>", api},
      {"http://127.0.0.1:9700/v0/pools/logs", "remote pool ref must use shorthand http(s)://host:port/<pool>", api},
      {"http://127.0.0.1:9700/pool", "remote pool ref must use shorthand http(s)://host:port/<pool>", api},
      {"HTTP://127.0.0.1:9700/logs", "pool ref must use http, https, or udp scheme",
       "Use http(s)://host:port/<pool> or udp://host:port/<pool>."},
      {"ftp://127.0.0.1/logs", "pool ref must use http, https, or udp scheme",
       "Use http(s)://host:port/<pool> or udp://host:port/<pool>."},
  };
  for (const Case& c : cases) {
    auto ref = parse_pool_ref(c.text, kDir);
    ASSERT_FALSE(ref) << c.text;
    const Error& e = ref.error();
    EXPECT_EQ(e.kind(), ErrorKind::Usage) << c.text;
    EXPECT_EQ(e.message(), c.message) << c.text;
    // A missing hint is turned into an empty text, so that rows without a hint can be compared in
    // the same way.
    EXPECT_EQ(e.hint().value_or(""), c.hint) << c.text;
    // The refusals for local names carry no path either, since the text never became one.
    EXPECT_FALSE(e.path());
    // Only the URL refusal carries the parser's error as its cause.
    EXPECT_EQ(e.source() != nullptr, c.message == "invalid remote pool ref") << c.text;
  }
}

TEST(PoolRef, LocalResolutionAlone) {
  auto udp = resolve_local_pool_ref("udp://127.0.0.1:9701/logs", kDir);
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().message(), "this command does not support UDP pool refs");
  EXPECT_EQ(udp.error().hint(), "Use udp://HOST:PORT/POOL with feed, follow, or duplex.");
  EXPECT_EQ(resolve_local_pool_ref("UDP://127.0.0.1:9701/logs", kDir), fs::path("UDP://127.0.0.1:9701/logs"));
  EXPECT_EQ(resolve_local_pool_ref("http://127.0.0.1:9700/logs", kDir), fs::path("http://127.0.0.1:9700/logs"));
}

TEST(PoolRef, NotFoundHints) {
  // Each call makes a new error without a hint, so a hint seen below was added by the function
  // under test.
  auto nf = [] { return Error(ErrorKind::NotFound).with_message("pool not found"); };
  EXPECT_EQ(hint_pool_not_found(nf(), "chat").hint(),
            "Create it first: tarnwick pool create chat (or pass --dir for a different pool directory).");
  EXPECT_EQ(hint_pool_not_found(nf(), "./chat").hint(),
            "Pool path not found. Check the path or pass --dir for a different pool directory.");
  // The remote hint wins even though an exact retry command, "x", is passed along.
  EXPECT_EQ(hint_missing_pool(nf(), "feed", "http://h/chat", "x").hint(),
            "Remote pool not found. Create it with server-side tooling first.");
  EXPECT_EQ(hint_missing_pool(nf(), "feed", "a\\chat", {}).hint(),
            "Pool path not found. Check the path or pass --dir for a different pool directory.");
  // With no exact command given, the suggestion is built from the command and the reference: "tap"
  // and "chat" give "tarnwick tap chat --create".
  EXPECT_EQ(hint_missing_pool(nf(), "tap", "chat", {}).hint(),
            "Pool is missing. Re-run with --create (local refs only), e.g. tarnwick tap chat --create.");
  EXPECT_EQ(hint_missing_pool(nf(), "follow", "chat", "tarnwick follow chat --create").hint(),
            "Pool is missing. Retry with exact command: tarnwick follow chat --create");
  // The sequence number on the error marks a missing message rather than a missing pool. Without
  // it, as in the next check, no hint is added.
  EXPECT_EQ(hint_fetch_not_found(nf().with_seq(7), "chat").hint(),
            "Check available messages: tarnwick pool info chat (or tarnwick follow chat --tail 10).");
  EXPECT_FALSE(hint_fetch_not_found(nf(), "chat").hint());
  // Other kinds and existing hints pass unchanged.
  Error busy(ErrorKind::Busy);
  EXPECT_FALSE(hint_pool_not_found(busy, "x").hint());
  EXPECT_FALSE(hint_missing_pool(busy, "feed", "x", {}).hint());
  EXPECT_FALSE(hint_fetch_not_found(Error(ErrorKind::Busy).with_seq(1), "x").hint());
  EXPECT_EQ(hint_pool_not_found(nf().with_hint("kept"), "x").hint(), "kept");
}

TEST(PoolDir, EnsureCreatesOrReportsIo) {
  // The process id keeps test runs at the same time apart, and the removal below clears what an
  // earlier process with the same id may have left.
  fs::path base = fs::temp_directory_path() / ("tw-dir-" + std::to_string(::getpid()));
  fs::remove_all(base);
  EXPECT_TRUE(ensure_pool_dir(base / "a" / "b"));
  // The second call finds the directory already there, which must count as success.
  EXPECT_TRUE(ensure_pool_dir(base / "a" / "b"));
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the next call.
  std::ofstream(base / "file") << "x";
  // No directory can be made beneath a regular file, whatever the user's permissions, so this
  // fails even when the tests run as root.
  auto bad = ensure_pool_dir(base / "file" / "pools");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Io);
  EXPECT_EQ(bad.error().path(), base / "file" / "pools");
  // The error has no message of its own; the path and the underlying cause say what went wrong.
  EXPECT_FALSE(bad.error().message());
  EXPECT_TRUE(bad.error().source());
  fs::remove_all(base);
}

}  // namespace
}  // namespace tarnwick::cli
