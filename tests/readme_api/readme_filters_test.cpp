// The README's Filters section, run through the program: its setup lines
// make the pool, each example (`$ tarnwick ...`) prints what the section
// says below it, on a terminal as a user sees it, and its list of named
// filters is the filter language's own. Also the pool sizes of its Using it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "jq_filter/ast.hpp"
#include "readme_api/readme.hpp"
#include "support/engine_support.hpp"
#include "support/run_program.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

struct Example {
  std::string command;               // as typed, after "$ "
  std::vector<std::string> printed;  // the lines the README shows below it
};

struct Section {
  std::string prose;                // the text outside the indented blocks, lines joined by spaces
  std::vector<std::string> setup;   // indented `tarnwick ...` lines, in order
  std::vector<Example> examples;
};

Section readme_section(const std::string& heading) {
  std::ifstream in(readme_path());
  Section s;
  bool inside = false;
  Example* open = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) inside = line == heading;
    if (!inside) continue;
    if (line.starts_with("    $ ")) {
      s.examples.push_back({line.substr(6), {}});
      open = &s.examples.back();
    } else if (line.starts_with("    ")) {
      if (open) {
        open->printed.push_back(line.substr(4));
      } else if (line.starts_with("    tarnwick ")) {
        s.setup.push_back(line.substr(4));
      }
    } else {
      open = nullptr;
      s.prose += line + " ";
    }
  }
  return s;
}

// Lines of `text` without carriage returns or a last empty line, times blanked.
std::vector<std::string> shown_lines(const std::string& text) {
  static const std::regex time(R"("time":"[^"]*")");
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(std::regex_replace(line, time, R"("time":"TIME")"));
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(std::regex_replace(line, time, R"("time":"TIME")"));
  return lines;
}

// `command` run by a shell in which `tarnwick` is the built program on `dir`,
// its standard output a terminal.
Outcome run_as_typed(const fs::path& dir, const std::string& command) {
  Io io;
  io.program = "sh";
  io.stdout_terminal = true;
  const std::string script =
      "tarnwick() { '" + std::string(program_path()) + "' --dir '" + dir.string() + "' \"$@\"; }\n" + command + "\n";
  return Proc({"-c", script}, io).wait();
}

TEST(ReadmeFilters, EveryExamplePrintsWhatTheReadmeShows) {
  const Section section = readme_section("## Filters");
  ASSERT_FALSE(section.setup.empty()) << readme_path();
  ASSERT_GE(section.examples.size(), 4u);
  // The cases the section tells of each have their example.
  std::string all;
  for (const Example& e : section.examples) all += e.command + "\n";
  for (const std::string shown :
       {"--where '.data.note == null'", "--where '(.data.note // null) == null'", "--where '.data.qty'", "has("}) {
    EXPECT_NE(all.find(shown), std::string::npos) << shown;
  }

  TempDir dir;
  for (const std::string& line : section.setup) {
    const Outcome made = run_as_typed(dir.path(), line);
    ASSERT_EQ(made.code, 0) << line << "\n" << made.err;
  }
  for (const Example& e : section.examples) {
    SCOPED_TRACE(e.command);
    const Outcome run = run_as_typed(dir.path(), e.command);
    std::vector<std::string> got = shown_lines(run.out);
    for (std::string& line : shown_lines(run.err)) got.push_back(std::move(line));
    std::vector<std::string> want;
    for (const std::string& line : e.printed) want.push_back(shown_lines(line + "\n").front());
    EXPECT_EQ(got, want);
    // An example that shows an error ends with the usage code the section gives.
    const bool error = !want.empty() && want.front().starts_with("error:");
    EXPECT_EQ(run.code, error ? 2 : 0);
  }
}

// The named filters the section lists are exactly those of the language,
// and the jq filters it says are missing are refused.
TEST(ReadmeFilters, TheNamedFiltersAreTheLanguagesOwn) {
  const Section section = readme_section("## Filters");
  const std::string listed = section.prose.substr(0, section.prose.find(" do not exist"));
  const auto from = listed.find("Named filters, and no others:");
  ASSERT_NE(from, std::string::npos);
  std::set<std::string> named;
  const std::regex name("`([a-z_0-9]+)(\\(|`)");
  const std::string list = listed.substr(from, listed.rfind("(always empty here)") - from);
  for (auto it = std::sregex_iterator(list.begin(), list.end(), name); it != std::sregex_iterator(); ++it) {
    named.insert((*it)[1].str());
  }
  std::set<std::string> natives{"empty"};
  for (const auto& native : jq_filter::native_table()) natives.insert(native.name);
  EXPECT_EQ(named, natives);

  TempDir dir;
  ASSERT_EQ(run_as_typed(dir.path(), "tarnwick pool create p").code, 0);
  const std::string missing = listed.substr(listed.rfind("(always empty here)"));
  std::vector<std::string> refused;
  for (auto it = std::sregex_iterator(missing.begin(), missing.end(), name); it != std::sregex_iterator(); ++it) {
    refused.push_back((*it)[1].str());
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"length", "select", "has", "not", "test", "keys", "map"}));
  for (const std::string& filter : refused) {
    for (const std::string& call : {filter, filter + "(.)"}) {
      const Outcome run = run_tarnwick({"--dir", dir.path().string(), "follow", "p", "--no-follow", "--tail", "1",
                                        "--format", "json", "--where", "false and (" + call + ")"});
      EXPECT_EQ(run.code, 2) << call;
      EXPECT_NE(run.err.find("invalid filter expression"), std::string::npos) << call << ": " << run.err;
    }
  }
}

// What the README says a pool of a size holds: as many small messages as
// it names, fed through the program until the ring has wrapped.
TEST(ReadmeFilters, APoolHoldsAsManySmallMessagesAsTheReadmeSays) {
  const Section section = readme_section("## Using it");
  const auto at = section.prose.find("small messages per megabyte");
  ASSERT_NE(at, std::string::npos);
  const std::string sentence = section.prose.substr(at, section.prose.find('.', at) - at);
  const std::regex held(R"(([0-9]+[KM]) (?:holds )?([0-9,]+))");
  std::vector<std::pair<std::string, std::uint64_t>> sizes;
  for (auto it = std::sregex_iterator(sentence.begin(), sentence.end(), held); it != std::sregex_iterator(); ++it) {
    std::string count = (*it)[2].str();
    std::erase(count, ',');
    sizes.emplace_back((*it)[1].str(), std::stoull(count));
  }
  ASSERT_GE(sizes.size(), 3u) << sentence;
  TempDir dir;
  for (const auto& [size, count] : sizes) {
    SCOPED_TRACE(size);
    const std::string pool = "p" + size;
    ASSERT_EQ(run_as_typed(dir.path(), "tarnwick pool create " + pool + " --size " + size + " > /dev/null").code, 0);
    std::string lines;
    for (std::uint64_t id = 1; id <= count + count / 4; ++id) lines += R"({"data":{"id":)" + std::to_string(id) + "}}\n";
    const fs::path input = dir.path() / (pool + ".jsonl");
    std::ofstream(input) << lines;
    ASSERT_EQ(run_as_typed(dir.path(), "tarnwick feed " + pool + " < '" + input.string() + "' > /dev/null").code, 0);
    const Outcome info = run_tarnwick({"--dir", dir.path().string(), "pool", "info", pool, "--format", "json"});
    ASSERT_EQ(info.code, 0) << info.err;
    const std::regex messages(R"("message_count":([0-9]+))");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(info.out, found, messages)) << info.out;
    EXPECT_EQ(std::stoull(found[1].str()), count);
  }
}

}  // namespace
}  // namespace tarnwick::testing
