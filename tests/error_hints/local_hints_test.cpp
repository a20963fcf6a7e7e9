// Refusals a user meets before any server answers: the texts of the
// address rules, the refusal of UDP addresses by `access`, the hint of
// input the automatic detection cannot place, and hints of several lines
// shown as lines.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/serve_fixture.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets a fresh fixture, with a pool directory under `dir_` and HOME pointed into it. The
// tests run the program there without starting a server, then compare the exit code and the error
// text, mostly through `error_of`, which reads the structured form.
class LocalHints : public ::testing::Test {
 protected:
  void SetUp() override { guard_.set("HOME", (dir_ / "home").string()); }

  // The program with this test's pool directory and `--format json`; the
  // error object it wrote.
  json error_of(std::vector<std::string> args, int code, const std::string& input = {}) {
    // `--dir` goes before the subcommand and `--format json` after its arguments: {"feed",
    // "orders"} runs as `--dir <pools> feed orders --format json`.
    args.insert(args.begin(), {"--dir", (dir_ / "pools").string()});
    args.insert(args.end(), {"--format", "json"});
    Io io;
    // Empty `input` leaves `stdin_file` unset, so this helper cannot stand for a present but empty
    // input file.
    if (!input.empty()) {
      // The unnamed stream closes at the end of this statement, so the bytes are in the file
      // before the program runs.
      std::ofstream(dir_ / "stdin", std::ios::binary) << input;
      io.stdin_file = (dir_ / "stdin").string();
    }
    Outcome r = run_tarnwick(args, io);
    EXPECT_EQ(r.code, code) << r.err;
    // With exceptions off, output that is no JSON gives a discarded value, then an empty object;
    // the caller's check of `message` fails instead of the parse throwing.
    const json parsed = json::parse(r.err, nullptr, false);
    return parsed.is_discarded() ? json::object() : parsed.value("error", json::object());
  }

  TempDir dir_;
  EnvGuard guard_;
};

TEST_F(LocalHints, ServerAddressesOfAnotherSchemeAndUdpRefusalsUseTheirOwnTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string hint;
  };
  const std::string udp_hint = "Use udp://HOST:PORT/POOL with feed, follow, or duplex.";
  const std::vector<Case> cases = {
      {{"pool", "list", "ftp://127.0.0.1:9700"}, "remote base url must use http or https scheme", ""},
      {{"pool", "list", "gopher://127.0.0.1"}, "remote base url must use http or https scheme", ""},
      {{"pool", "list", "http://[::1"}, "invalid remote base url", ""},
      {{"access", "connect", "udp://127.0.0.1:9701"}, "this command does not support UDP pool refs", udp_hint},
      {{"access", "status", "udp://127.0.0.1:9701"}, "this command does not support UDP pool refs", udp_hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    const json error = error_of(c.args, 2);
    EXPECT_EQ(error.value("message", ""), c.message);
    // An expected "" also matches an error with no `hint` key, since `value` falls back to its
    // default.
    EXPECT_EQ(error.value("hint", ""), c.hint);
  }
}

TEST_F(LocalHints, InputOfNoKnownFormatSaysWhatEachFormatLooksLike) {
  ASSERT_EQ(run_tarnwick({"--dir", (dir_ / "pools").string(), "pool", "create", "orders"}).code, 0);
  // YAML with no leading `---`, and JSON whose top level is an array, not an object. The YAML text
  // is accepted below once `-i yaml` names its format.
  for (const std::string input : {"data:\n  id: 5\n", "[1, 2]\n"}) {
    const json error = error_of({"feed", "orders"}, 2, input);
    EXPECT_EQ(error.value("message", ""), "unknown input format");
    EXPECT_EQ(error.value("hint", ""),
              "Send JSON objects such as {\"data\":{\"id\":5}}, start YAML documents with ---, or pass -i yaml.");
  }
  // The hint's way out works.
  Outcome yaml = run_tarnwick({"--dir", (dir_ / "pools").string(), "feed", "orders", "-i", "yaml"}, [&] {
    std::ofstream(dir_ / "yaml", std::ios::binary) << "data:\n  id: 5\n";
    Io io;
    io.stdin_file = (dir_ / "yaml").string();
    return io;
  }());
  EXPECT_EQ(yaml.code, 0) << yaml.err;
}

TEST_F(LocalHints, AHintOfSeveralLinesIsPrintedAsLines) {
  ASSERT_EQ(run_tarnwick({"--dir", (dir_ / "pools").string(), "pool", "create", "orders"}).code, 0);
  Outcome r = run_tarnwick(
      {"--dir", (dir_ / "pools").string(), "follow", "orders", "--where", ".data.id >", "--format", "pretty"});
  EXPECT_EQ(r.code, 2) << r.err;
  // Continuation lines are indented six spaces, the width of "hint: ".
  EXPECT_NE(r.err.find("hint: Failed to parse/compile `.data.id >`.\n      Details: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n      Example: "), std::string::npos) << r.err;
  // Looks for a backslash followed by the letter n, the sign of a line break printed in escaped
  // form.
  EXPECT_EQ(r.err.find("\\n"), std::string::npos) << r.err;
  // The structured form keeps the one text.
  const json error = error_of({"follow", "orders", "--where", ".data.id >"}, 2);
  // Parsing has turned the JSON escape back into a real line break, here without the indent.
  EXPECT_NE(error.value("hint", "").find(".\nDetails: "), std::string::npos) << error.dump();
}

}  // namespace
}  // namespace tarnwick::testing
