// The README's Background service section, followed as written by an
// unprivileged owner: its sudo rule, then its commands one after the other,
// against a private service manager (the built programs for the installed
// ones, free loopback ports for the addresses it names); and once more on
// a machine without systemd: the manager started by the README's own line,
// in its own places, in a mount namespace where those places are new.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "api/state_policy.hpp"
#include "platform/process.hpp"
#include "platform/system_account.hpp"
#include "service/service_identity.hpp"
#include "service/service_operations.hpp"
#include "service_install/service_install_support.hpp"
#include "support/engine_support.hpp"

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

// A word for a shell script, as the shell reads it back.
std::string shell_word(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(ReadmeService, WithoutSystemdTheSectionWorksInTheDefaultPlaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a service needs root";
  auto isolated = platform::run_captured({"/usr/bin/unshare", "--mount", "/bin/true"});
  if (!isolated || isolated->exit.code != 0) GTEST_SKIP() << "no mount namespace for the default places";
  const auto lines = readme_section_lines("Background service");
  ASSERT_FALSE(lines.empty());
  TempDir base;
  ::chmod(base.path().c_str(), 0755);
  TestAccount owner("rdme");
  const fs::path home = base.path() / "home";
  const fs::path pools = home / "pools";
  fs::create_directories(pools);
  for (const fs::path& dir : {home, pools}) ::chown(dir.c_str(), owner.uid(), static_cast<gid_t>(owner.uid()));
  // The helper takes the owner's home from the account database alone.
  auto moved = platform::run_captured({"/usr/sbin/usermod", "--home", home.string(), owner.name()});
  ASSERT_TRUE(moved && moved->exit.code == 0);
  const auto addresses = free_loopback_addresses(2);

  // The places the program and its manager use by default are fresh,
  // root's, and seen by this script and what it starts alone; the real
  // ones are left as they are.
  std::string script = "set -u\n";
  script += "for d in /run /var/lib /var/log /opt /usr/local/bin /etc/sudoers.d; do\n";
  script += "  mount -t tmpfs -o mode=755 tmpfs \"$d\" || exit 90\ndone\n";
  script += "install -m 755 " + shell_word(program_path()) + " /usr/local/bin/tarnwick || exit 91\n";
  script += "install -m 755 " + shell_word(service_manager_program()) +
            " /usr/local/bin/tarnwick-service-manager || exit 91\n";
  script += "unset TARNWICK_SERVICE_MANAGER_SOCKET TARNWICK_SERVICE_MANAGER_STATE TARNWICK_PROGRAM_FILES\n";
  script += "export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin\n";
  script += line_starting(lines, "nohup ") + "\nmanager=$!\n";
  script += "trap 'kill $manager; wait $manager' EXIT\n";
  script += "for i in $(seq 1200); do [ -S /run/tarnwick/service-manager.sock ] && break; sleep 0.05; done\n";
  std::string rule = line_starting(lines, "OWNER ");
  rule.replace(0, 5, owner.name());
  script += "printf '%s\\n' " + shell_word(rule) + " >/etc/sudoers.d/tarnwick\n";
  script += "chmod 440 /etc/sudoers.d/tarnwick\n";
  script += "visudo -cf /etc/sudoers.d/tarnwick >/dev/null || exit 92\n";
  std::size_t commands = 0;
  for (const auto& line : lines) {
    if (!line.starts_with("tarnwick ")) continue;
    std::vector<std::string> args = command_words(line);
    std::string command = "runuser -u " + owner.name() + " -- env HOME=" + shell_word(home.string()) + " tarnwick";
    for (auto word : args) {
      if (word == "~/pools") word = pools.string();
      if (word == "127.0.0.1:9700") word = addresses[0];
      if (word == "0.0.0.0:9743") word = addresses[1];
      command += " " + shell_word(word);
    }
    script += command + " </dev/null >/dev/null; echo \"rc $?\"\n";
    ++commands;
  }
  const fs::path script_file = base.path() / "section.sh";
  std::ofstream(script_file) << script;

  auto ran = platform::run_captured({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash",
                                     script_file.string()});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit.code, 0) << ran->out << ran->err;
  std::vector<std::string> codes;
  std::istringstream out(ran->out);
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("rc ")) codes.push_back(line.substr(3));
  }
  EXPECT_EQ(codes, std::vector<std::string>(commands, "0")) << ran->out << ran->err;
  // The section ends with `serve uninstall`, which takes the account along.
  const std::string account =
      service::service_account_name(api::canonical_pool_dir(pools).value_or(pools.string()));
  EXPECT_EQ(::getpwnam(account.c_str()), nullptr) << account;
  (void)platform::remove_system_account(account);
}

}  // namespace
}  // namespace tarnwick::testing
