// Start-up steps of a server: the limit checks, the log filter and output,
// and the ready file, which a planted link must never redirect.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "serve/listener_config.hpp"
#include "serve/startup.hpp"
#include "serve_config/serve_config.hpp"
#include "support/child_capture.hpp"
#include "support/engine_support.hpp"

namespace tarnwick::serve {
using core::ErrorKind;

namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// Several rows break more than one rule, so the expected message shows which is tested first: the
// TLS pair, then body size, tail timeout and tail concurrency. The row {true, false, 0, 0, 0}
// breaks all four and reports TLS, while {false, false, 1, 0, 0} breaks the last two and reports
// the timeout.
TEST(ServeLimits, FirstFailingRuleInOrder) {
  struct Case {
    bool cert, key;
    std::uint64_t body, timeout;
    std::size_t concurrency;
    const char* message;  // nullptr: passes
  };
  const Case cases[] = {
      {false, true, 1, 1, 1, "TLS requires both --tls-cert and --tls-key"},
      {true, false, 0, 0, 0, "TLS requires both --tls-cert and --tls-key"},
      {true, true, 1, 1, 1, nullptr},
      {false, false, 1, 1, 1, nullptr},
      {false, false, 0, 0, 1, "--max-body-bytes must fit in memory and be greater than zero"},
      {false, false, 1, 0, 0, "--max-tail-timeout-ms must be greater than zero"},
      {false, false, 1, 1, 0, "--max-tail-concurrency must be greater than zero"},
  };
  for (const Case& c : cases) {
    auto checked = check_serve_limits(c.cert, c.key, c.body, c.timeout, c.concurrency);
    if (c.message == nullptr) {
      EXPECT_TRUE(checked);
      continue;
    }
    // The assertion ends the test here if the limits passed, so error() is not read from a success
    // below.
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(checked.error().message(), c.message);
    EXPECT_FALSE(checked.error().hint());
  }
}

// Each row asks one parsed filter for the level of three logger names, so it shows both what a
// directive sets and what it leaves alone.
TEST(LogFilter, DirectivesAndTheirTargets) {
  using spdlog::level::level_enum;
  struct Case {
    const char* text;
    level_enum serve, oauth, udp;
  };
  // A bare level is the default for names that no target matches; with targets alone, such names
  // are off. In "error,tarnwick=off" the target is a prefix of all three names, so the default of
  // error applies to none of them. A target without a level means trace, and a text of separators
  // alone gives info.
  const Case cases[] = {
      {"debug", level_enum::debug, level_enum::debug, level_enum::debug},
      {"WARN", level_enum::warn, level_enum::warn, level_enum::warn},
      {"warn,tarnwick::serve::oauth=trace", level_enum::warn, level_enum::trace, level_enum::warn},
      // A target matches every name that begins with it; the longest wins.
      {"tarnwick::serve=debug", level_enum::debug, level_enum::debug, level_enum::off},
      {"tarnwick::serve::oauth=info , tarnwick::serve=error", level_enum::err, level_enum::info, level_enum::off},
      {"tarnwick::udp_input", level_enum::off, level_enum::off, level_enum::trace},
      {"error,tarnwick=off", level_enum::off, level_enum::off, level_enum::off},
      {"", level_enum::info, level_enum::info, level_enum::info},
      {" , ", level_enum::info, level_enum::info, level_enum::info},
  };
  for (const Case& c : cases) {
    auto filter = LogFilter::parse(c.text);
    ASSERT_TRUE(filter) << c.text;
    EXPECT_EQ(filter->level_for("tarnwick::serve"), c.serve) << c.text;
    EXPECT_EQ(filter->level_for("tarnwick::serve::oauth"), c.oauth) << c.text;
    EXPECT_EQ(filter->level_for("tarnwick::udp_input"), c.udp) << c.text;
  }
  // One malformed directive fails the whole text: in the last entry the valid "info" does not save
  // the target whose level is empty.
  for (const char* bad : {"loud!", "=debug", "tarnwick::serve=loud", "tarnwick serve=info", "info,tarnwick::serve="}) {
    EXPECT_FALSE(LogFilter::parse(bad)) << bad;
  }
}

// Runs `body` in a fresh process (logging is set up once per process) with
// the environment given; what it wrote to standard error, a pipe or a
// terminal. Standard output must stay empty.
std::string logged(std::optional<std::string> filter, bool no_color, const std::function<void()>& body,
                   testing::Sink err = testing::Sink::Pipe) {
  // The environment is changed inside the child, so the test process keeps its own and no case
  // sees what an earlier one set.
  auto result = testing::run_in_child(
      [&] {
        // No filter means the variable is removed, not set to empty, so a value inherited from the
        // shell that runs the tests cannot alter the default case.
        if (filter) {
          ::setenv(kLogFilterVariable, filter->c_str(), 1);
        } else {
          ::unsetenv(kLogFilterVariable);
        }
        if (no_color) {
          ::setenv("NO_COLOR", "1", 1);
        } else {
          ::unsetenv("NO_COLOR");
        }
        body();
        return 0;
      },
      testing::Sink::Pipe, err);
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  return result.err;
}

TEST(ServerLogging, LevelsComeFromTheEnvironment) {
  // One event per level and target of interest, so those that reach the output show which level
  // each logger got. Set-up belongs in here because it must run in the child after the environment
  // is prepared.
  auto events = [] {
    init_server_logging();
    server_logger(kServeTarget)->debug("debug-event");
    server_logger(kServeTarget)->info("info-event");
    server_logger(kOAuthTarget)->warn("oauth-event");
    server_logger("tarnwick::udp_input")->info("udp-event");
  };
  std::string plain = logged(std::nullopt, true, events);
  EXPECT_EQ(plain.find("debug-event"), std::string::npos) << plain;
  EXPECT_NE(plain.find("[tarnwick::serve] [info] info-event"), std::string::npos) << plain;
  EXPECT_NE(plain.find("[tarnwick::serve::oauth] [warning] oauth-event"), std::string::npos) << plain;
  EXPECT_NE(plain.find("udp-event"), std::string::npos) << plain;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;

  // Only one target is named, so udp_input matches nothing and its info event is dropped, though
  // the default filter let it through.
  std::string debug = logged("tarnwick::serve=debug", true, events);
  EXPECT_NE(debug.find("debug-event"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("udp-event"), std::string::npos) << debug;

  // A filter that cannot be parsed does not stop logging: the levels fall back to the default,
  // where info is written and debug is not.
  std::string unparsable = logged("tarnwick::serve=loud", true, events);
  EXPECT_EQ(unparsable.find("debug-event"), std::string::npos) << unparsable;
  EXPECT_NE(unparsable.find("info-event"), std::string::npos) << unparsable;

  // Colour only for a terminal, and there only without NO_COLOR.
  std::string piped = logged(std::nullopt, false, events);
  // Finding the event first keeps the next check from passing merely because nothing was written.
  EXPECT_NE(piped.find("info-event"), std::string::npos) << piped;
  EXPECT_EQ(piped.find('\x1b'), std::string::npos) << piped;
  std::string coloured = logged(std::nullopt, false, events, testing::Sink::Terminal);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos) << coloured;
  std::string terminal_plain = logged(std::nullopt, true, events, testing::Sink::Terminal);
  EXPECT_NE(terminal_plain.find("info-event"), std::string::npos) << terminal_plain;
  EXPECT_EQ(terminal_plain.find('\x1b'), std::string::npos) << terminal_plain;
}

// The event is a warning because it tells the two filters apart: "error" drops it and "trace"
// would write it. Its absence shows that the second call changed no level.
TEST(ServerLogging, TheFirstSetUpWins) {
  std::string out = logged("error", true, [] {
    init_server_logging();
    ::setenv(kLogFilterVariable, "trace", 1);
    init_server_logging();
    server_logger(kServeTarget)->warn("after-second-init");
  });
  EXPECT_EQ(out.find("after-second-init"), std::string::npos) << out;
}

class ReadyFile : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so it is removed here; otherwise a later test could
  // publish to a path in a directory that is gone.
  void TearDown() override { ::unsetenv(kReadyFileVariable); }
  void point_at(const fs::path& path) { ::setenv(kReadyFileVariable, path.c_str(), 1); }
  // A file that cannot be opened reads as an empty string, so comparing with the expected text
  // also catches a missing file.
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir.path())) out.push_back(entry.path().filename().string());
    // Directory iteration has no set order, so the names are sorted to make them comparable with a
    // fixed list.
    std::ranges::sort(out);
    return out;
  }
  testing::TempDir dir;
};

TEST_F(ReadyFile, HoldsTheAddressAloneAndNothingBeside) {
  ::unsetenv(kReadyFileVariable);
  // With the variable unset, publishing succeeds and writes nothing.
  EXPECT_TRUE(publish_ready_file(tcp::endpoint(make_address("127.0.0.1"), 9743)));
  EXPECT_TRUE(names().empty());

  point_at(dir / "ready.txt");
  ASSERT_TRUE(publish_ready_file(tcp::endpoint(make_address("127.0.0.1"), 9743)));
  EXPECT_EQ(contents(dir / "ready.txt"), "127.0.0.1:9743");
  // The second address is shorter, 11 characters after 14, so any tail left from the first would
  // show. An IPv6 address is put in brackets to keep its colons apart from the port's.
  ASSERT_TRUE(publish_ready_file(tcp::endpoint(make_address("::1"), 40001)));
  EXPECT_EQ(contents(dir / "ready.txt"), "[::1]:40001");
  EXPECT_EQ(names(), std::vector<std::string>{"ready.txt"});
}

// A writer that followed any of these links would overwrite the victim, so its four bytes must
// survive. The link at the final path is itself replaced by a regular file.
TEST_F(ReadyFile, PlantedLinksRedirectNothing) {
  const fs::path victim = dir / "victim";
  testing::write_file_bytes(victim, std::vector<std::uint8_t>{'k', 'e', 'e', 'p'});
  // Every fixed name a writer might use beside the file, and the file itself.
  for (const char* name : {"ready.tmp", "ready.txt.tmp", ".ready.txt.tmp", ".ready.tmp", "ready.txt"}) {
    fs::create_symlink(victim, dir / name);
  }
  point_at(dir / "ready.txt");
  ASSERT_TRUE(publish_ready_file(tcp::endpoint(make_address("127.0.0.1"), 9743)));
  EXPECT_EQ(contents(victim), "keep");
  // This check is needed beside the next one, since is_regular_file follows links and would also
  // accept a link to the victim.
  EXPECT_FALSE(fs::is_symlink(dir / "ready.txt"));
  EXPECT_TRUE(fs::is_regular_file(dir / "ready.txt"));
  EXPECT_EQ(contents(dir / "ready.txt"), "127.0.0.1:9743");
  for (const char* name : {"ready.tmp", "ready.txt.tmp", ".ready.txt.tmp", ".ready.tmp"}) {
    // The other links must still be there, so publishing neither reuses nor clears away these
    // neighbouring names.
    EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
  }
}

TEST_F(ReadyFile, FailuresNameTheStep) {
  // The parent is missing, the path is empty, or the path is a directory. A variable set to an
  // empty path is thus an error, unlike an unset one.
  for (const fs::path& path : {dir / "missing" / "ready.txt", fs::path(), dir.path()}) {
    point_at(path);
    auto published = publish_ready_file(tcp::endpoint(make_address("127.0.0.1"), 9743));
    ASSERT_FALSE(published) << path;
    EXPECT_EQ(published.error().kind(), ErrorKind::Io);
    EXPECT_EQ(published.error().message(), "failed to publish bound server address");
    // The message is the same for all three failures, so what sets them apart has to be in the
    // causes.
    EXPECT_FALSE(published.error().cause_texts().empty());
  }
  // A directory in the way is left as it is, with nothing beside it.
  fs::create_directory(dir / "ready.txt");
  point_at(dir / "ready.txt");
  EXPECT_FALSE(publish_ready_file(tcp::endpoint(make_address("127.0.0.1"), 9743)));
  EXPECT_TRUE(fs::is_directory(dir / "ready.txt"));
  // The listing proves that the failed attempt left no temporary file behind.
  EXPECT_EQ(names(), std::vector<std::string>{"ready.txt"});
}

}  // namespace
}  // namespace tarnwick::serve
