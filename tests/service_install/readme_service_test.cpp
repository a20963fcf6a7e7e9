// The README's Background service section, followed as written by an
// unprivileged owner: its sudo rule, then its commands one after the other,
// against a private service manager (the built programs for the installed
// ones, free loopback ports for the addresses it names).
#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "service/service_operations.hpp"
#include "service_install/service_install_support.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

fs::path source_dir() { return fs::path(__FILE__).parent_path().parent_path().parent_path(); }

// The indented lines of the README section `heading`, in order.
std::vector<std::string> readme_section_lines(const std::string& heading) {
  std::ifstream in(source_dir() / "README.md");
  std::vector<std::string> out;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) inside = line == "## " + heading;
    if (inside && line.starts_with("    ")) out.push_back(line.substr(4));
  }
  return out;
}

std::string line_starting(const std::vector<std::string>& lines, const std::string& start) {
  for (const auto& line : lines) {
    if (line.starts_with(start)) return line;
  }
  ADD_FAILURE() << "no README line starts with " << start;
  return {};
}

// A command line's words without the program's name and the comment.
std::vector<std::string> command_words(std::string line) {
  if (auto comment = line.find(" #"); comment != std::string::npos) line.erase(comment);
  std::istringstream words(line);
  std::vector<std::string> out;
  for (std::string word; words >> word;) out.push_back(word);
  if (!out.empty()) out.erase(out.begin());
  return out;
}

TEST(ReadmeService, TheBackgroundServiceSectionWorksAsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a service needs root";
  const auto lines = readme_section_lines("Background service");
  ASSERT_FALSE(lines.empty());
  // The manager's unit is the shipped one, and the way without systemd is
  // what the manager's hint says.
  const std::string copy = line_starting(lines, "cp ");
  EXPECT_TRUE(fs::exists(source_dir() / copy.substr(3, copy.find(' ', 3) - 3))) << copy;
  const std::string by_hand = line_starting(lines, "nohup ");
  EXPECT_NE(std::string(service::kStartManagerHint).find("`" + by_hand + "`"), std::string::npos) << by_hand;

  InstallBench bench(true, line_starting(lines, "OWNER "));
  fs::create_directories(bench.pools());
  ::chown(bench.pools().c_str(), bench.owner(), static_cast<gid_t>(bench.owner()));
  const auto addresses = free_loopback_addresses(2);
  for (const auto& line : lines) {
    if (!line.starts_with("tarnwick ")) continue;
    std::vector<std::string> args = command_words(line);
    for (auto& word : args) {
      if (word == "~/pools") word = bench.pools().string();
      if (word == "127.0.0.1:9700") word = addresses[0];
      if (word == "0.0.0.0:9743") word = addresses[1];
    }
    auto ran = bench.tarnwick(args, true);
    EXPECT_EQ(ran.code, 0) << line << "\n" << ran.err;
    if (std::find(args.begin(), args.end(), "install") != args.end()) {
      EXPECT_TRUE(bench.service_registered()) << line;
    }
  }
  EXPECT_FALSE(bench.service_registered());
  EXPECT_FALSE(bench.account_exists());
}

}  // namespace
}  // namespace tarnwick::testing
