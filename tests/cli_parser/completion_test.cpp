// Each generated script is checked by its own shell where one is installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/cli.hpp"
#include "cli/kit/completion.hpp"
#include "support/run_program.hpp"

namespace tarnwick::cli {
namespace {

using namespace kit;

namespace fs = std::filesystem;

// Checks the scripts that completion_script builds from the full command tree. SetUp makes a
// scratch directory, write saves a script there, and shell finds an installed shell to parse or
// run it. A shell that is not installed is skipped, so on a machine with none of them only the
// text search in the last test checks anything.
class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("tw-completion-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(CompletionShell shell, const std::string& name, std::string_view extra = {}) {
    fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a shell opens the path that is returned.
    std::ofstream(p) << completion_script(shell, cli_command(), "tarnwick") << extra;
    return p;
  }
  static std::string shell(const char* name) {
    // PATH is not consulted. The first of these directories that holds the name wins, and an empty
    // result means the shell is not installed.
    for (const char* d : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
      if (fs::exists(std::string(d) + name)) return std::string(d) + name;
    }
    return {};
  }

  fs::path dir_;
};

TEST_F(Completion, BashParsesAndCompletesCommandsAndValues) {
  std::string bash = shell("bash");
  if (bash.empty()) GTEST_SKIP() << "bash not installed";
  fs::path script = write(CompletionShell::Bash, "tarnwick.bash");
  // With -n bash parses the script without running it, which catches syntax errors before the
  // completions are tried.
  EXPECT_EQ(testing::run_program(bash, {"-n", script.string()}).code, 0);
  struct Case {
    std::string words;
    std::string expected;
  } cases[] = {
      {"tarnwick ver", "version"},
      {"tarnwick compl", "completion"},
      {"tarnwick --dir x completion z", "zsh"},
      {"tarnwick version --format ya", "yaml"},
      {"tarnwick --color ne", "never"},
  };
  for (const Case& c : cases) {
    // Sets up by hand what bash prepares on a Tab press. For "tarnwick ver" the array has two
    // words and COMP_CWORD is 1, the word being completed.
    std::string program = "source '" + script.string() + "'; COMP_WORDS=(" + c.words +
                          "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _tarnwick; echo \"${COMPREPLY[*]}\"";
    auto r = testing::run_program(bash, {"-c", program});
    // The echo joins the candidates with spaces, so a second, unwanted candidate also fails this
    // comparison.
    EXPECT_EQ(r.out, c.expected + "\n") << c.words << "\n" << r.err;
  }
}

TEST_F(Completion, OtherShellsAcceptTheirScripts) {
  if (std::string zsh = shell("zsh"); !zsh.empty()) {
    EXPECT_EQ(testing::run_program(zsh, {"-n", write(CompletionShell::Zsh, "_tarnwick").string()}).code, 0);
  }
  if (std::string fish = shell("fish"); !fish.empty()) {
    fs::path script = write(CompletionShell::Fish, "tarnwick.fish");
    EXPECT_EQ(testing::run_program(fish, {"--no-execute", script.string()}).code, 0);
    auto r = testing::run_program(fish, {"-c", "source " + script.string() + "; complete -C 'tarnwick ver'"});
    // fish prints a candidate, a tab and its description; only the first candidate is compared
    // here.
    EXPECT_TRUE(r.out.starts_with("version\t")) << r.out << r.err;
  }
  if (std::string elvish = shell("elvish"); !elvish.empty()) {
    // The editor module exists only in an interactive shell: run the completer
    // through a stand-in that collects the candidates.
    std::string text = completion_script(CompletionShell::Elvish, cli_command(), "tarnwick");
    std::string head = "set edit:completion:arg-completer[tarnwick] = ";
    // Each text must be found before it is replaced: replace throws when it is given npos as its
    // position.
    ASSERT_TRUE(text.find(head) != std::string::npos);
    text.replace(text.find(head), head.size(), "var completer = ");
    std::string cand = "edit:complex-candidate $c[0] &display=$c[0]' '$c[1]";
    ASSERT_TRUE(text.find(cand) != std::string::npos);
    text.replace(text.find(cand), cand.size(), "echo $c[0]");
    fs::path script = dir_ / "tarnwick.elv";
    // The two appended calls run the completer on a command prefix and on a value prefix, in the
    // order of the output expected below.
    std::ofstream(script) << text << "$completer tarnwick ver\n$completer tarnwick completion po\n";
    auto r = testing::run_program(elvish, {script.string()});
    EXPECT_EQ(r.out, "version\npowershell\n") << r.err;
  }
}

TEST_F(Completion, ScriptsListEveryCommandAndEnumValue) {
  for (CompletionShell s : {CompletionShell::Bash, CompletionShell::Elvish, CompletionShell::Fish,
                            CompletionShell::Powershell, CompletionShell::Zsh}) {
    std::string text = completion_script(s, cli_command(), "tarnwick");
    for (const char* word : {"version", "completion", "tap", "duplex", "echo-self", "create-size", "--dir", "--color",
                             "--format", "lite3-raw", "powershell"}) {
      // A plain substring search shows that the word occurs in the script, not at which point it
      // is offered.
      EXPECT_NE(text.find(word), std::string::npos) << static_cast<int>(s) << " " << word;
    }
  }
}

}  // namespace
}  // namespace tarnwick::cli
