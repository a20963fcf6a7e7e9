// The message commands where the process's surroundings are hostile: closed
// standard descriptors, a pool file cut short under a follower, a sparse
// pool on a full file system, too little memory.
#include "support/program_path.hpp"
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "stream_run.hpp"

namespace tarnwick::streamtest {
namespace {

namespace fs = std::filesystem;

std::vector<int> history_numbers(const std::vector<nlohmann::json>& lines) {
  std::vector<int> out;
  for (const auto& l : lines) out.push_back(l["data"]["n"].get<int>());
  return out;
}

// Replaces the calling (forked) process with the program; 127 if it cannot.
int exec_program(std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(tarnwick::testing::program_path())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(tarnwick::testing::program_path(), argv.data());
  return 127;
}

// Runs the program with the given standard descriptor closed.
testing::ChildResult run_with_closed(int fd, std::vector<std::string> args) {
  return testing::run_in_child(
      [&] {
        ::close(fd);
        return exec_program(args);
      },
      testing::Sink::Pipe, testing::Sink::Pipe);
}

// A closed descriptor must not become the pool file: a follower would write
// its message over the header, feed would read the pool as its input.
TEST(HostileEnvironment, ClosedStandardDescriptorsNeverBecomeThePool) {
  struct Case {
    const char* name;
    int fd;
    std::vector<std::string> args;
    int code;
  };
  const std::vector<Case> cases{
      {"stdout closed", 1, {"follow", "t", "--tail", "1", "--no-follow"}, 0},
      {"stdin closed", 0, {"feed", "t"}, 0},
  };
  for (const Case& c : cases) {
    Pools p;
    p.seed("t", numbered(1, 3));
    auto r = run_with_closed(c.fd, p.args(c.args));
    EXPECT_EQ(r.exit_code, c.code) << c.name << ": " << r.err;
    // The pool is untouched and still reads whole.
    EXPECT_EQ(history_numbers(p.history("t")), (std::vector<int>{1, 2, 3})) << c.name;
    Outcome doctor = p.tw({"doctor", "t"});
    EXPECT_EQ(doctor.code, 0) << c.name << ": " << doctor.out << doctor.err;
  }
}

// A follower whose pool file is cut short ends with an error of its own, not
// by a fault on the mapping.
TEST(HostileEnvironment, FollowerOfAShrunkPoolEndsWithAnError) {
  for (std::uint64_t cut_to : {std::uint64_t{0}, std::uint64_t{300'000}}) {
    Pools p;
    p.seed("t", numbered(1, 3));
    const fs::path file = fs::path(p.dir()) / "t.tarnwick";
    Proc follower(p.args({"follow", "t", "--tail", "1", "--timeout", "20s", "--format", "json"}));
    ASSERT_TRUE(follower.read_stdout_until([](const std::string& s) { return s.find('\n') != std::string::npos; }));
    fs::resize_file(file, cut_to);
    Outcome r = follower.wait();
    EXPECT_TRUE(r.code == 7 || r.code == 8) << cut_to << ": code " << r.code << " " << r.err;
    auto error = nlohmann::json::parse(r.err)["error"];
    EXPECT_NE(error["message"].get<std::string>().find("pool file"), std::string::npos) << r.err;
    EXPECT_EQ(error["path"], file.string());
  }
}

// A follower whose pool is deleted, or replaced by a new pool of the same
// name, ends with the identity error instead of waiting on a dead file.
TEST(HostileEnvironment, FollowerOfADeletedOrReplacedPoolEnds) {
  for (bool replace : {false, true}) {
    Pools p;
    p.seed("t", numbered(1, 3));
    const fs::path file = fs::path(p.dir()) / "t.tarnwick";
    Proc follower(p.args({"follow", "t", "--tail", "1", "--timeout", "20s", "--format", "json"}));
    ASSERT_TRUE(follower.read_stdout_until([](const std::string& s) { return s.find('\n') != std::string::npos; }));
    if (replace) {
      // Renamed into place, so the path never stops naming a pool.
      p.seed("u", numbered(1, 1));
      fs::rename(fs::path(p.dir()) / "u.tarnwick", file);
    } else {
      fs::remove(file);
    }
    Outcome r = follower.wait();
    EXPECT_EQ(r.code, 3) << replace << ": " << r.err;
    auto error = nlohmann::json::parse(r.err)["error"];
    EXPECT_EQ(error["kind"], "NotFound") << r.err;
    if (replace) {
      EXPECT_EQ(error["message"], "pool path now refers to a different file") << r.err;
    }
    EXPECT_EQ(error["path"], file.string());
  }
}

// A sparse pool (one made by an older build, or copied sparse) on a full
// file system: doctor and feed end with errors, not by a fault.
TEST(HostileEnvironment, SparsePoolOnAFullDiskGivesErrors) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  Pools p;
  p.seed("src", numbered(1, 1), "4M");
  const auto bytes = testing::read_file_bytes(fs::path(p.dir()) / "src.tarnwick");
  const fs::path mnt = p.file("mnt");
  fs::create_directory(mnt);
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "{\"data\":{\"s\":\"" + std::string(200'000, 'x') + "\"}}\n";
  write_text(p.file("big.jsonl"), lines);
  auto r = testing::run_in_child([&] {
    if (int rc = testing::full_disk_with_sparse_pool(mnt, "t.tarnwick", bytes); rc != 0) return rc;
    // doctor first: on this file system even reading a hole needs a page.
    pid_t doctor = ::fork();
    if (doctor == 0) ::_exit(exec_program({"--dir", mnt.string(), "doctor", "t"}));
    int status = 0;
    if (::waitpid(doctor, &status, 0) != doctor || !WIFEXITED(status)) return 124;
    return exec_program({"--dir", mnt.string(), "feed", "t", "-f", p.file("big.jsonl").string()});
  }, testing::Sink::Pipe, testing::Sink::Pipe);
  if (r.exit_code == 120 || r.exit_code == 121) GTEST_SKIP() << "no private mount namespace or tmpfs here";
  EXPECT_NE(r.exit_code, 124) << "doctor ended by a signal";
  EXPECT_EQ(r.exit_code, 8) << r.err;
  // Doctor, which reads every payload, fails there too, and as feed does.
  const auto errors = json_lines(r.err);
  ASSERT_FALSE(errors.empty()) << r.err;
  for (const auto& error : errors) EXPECT_EQ(error["error"]["kind"], "Io") << r.err;
}

// Memory running out ends the command with an Internal error, not an abort.
TEST(HostileEnvironment, OutOfMemoryIsAnInternalError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
  Pools p;
  // A pool that can store the message, so the reader does not refuse it
  // early: reading, parsing and encoding 50 MB need more than the limit
  // leaves beside the 64 MiB mapping.
  p.seed("t", numbered(1, 1), "64M");
  write_text(p.file("big.json"), "{\"data\":{\"s\":\"" + std::string(50'000'000, 'x') + "\"}}\n");
  std::vector<std::string> args = p.args({"feed", "t", "-f", p.file("big.json").string()});
  auto r = testing::run_in_child([&] {
    rlimit limit{200u << 20, 200u << 20};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 120;
    return exec_program(args);
  }, testing::Sink::Pipe, testing::Sink::Pipe);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  auto error = nlohmann::json::parse(r.err)["error"];
  EXPECT_EQ(error["kind"], "Internal");
  EXPECT_NE(error["message"].get<std::string>().find("memory"), std::string::npos) << r.err;
  EXPECT_EQ(history_numbers(p.history("t")), std::vector<int>{1});
}

}  // namespace
}  // namespace tarnwick::streamtest
