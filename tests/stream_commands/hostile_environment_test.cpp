// The message commands where the process's surroundings are hostile: closed
// standard descriptors, a pool file cut short under a follower, a sparse
// pool on a full file system, too little memory.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "stream_run.hpp"

namespace tarnwick::streamtest {
namespace {

namespace fs = std::filesystem;

std::vector<int> numbers(const std::vector<nlohmann::json>& lines) {
  std::vector<int> out;
  for (const auto& l : lines) out.push_back(l["data"]["n"].get<int>());
  return out;
}

// Runs the program with the given standard descriptor closed.
testing::ChildResult run_with_closed(int fd, std::vector<std::string> args) {
  return testing::run_in_child([&] {
    ::close(fd);
    std::vector<char*> argv{const_cast<char*>(TARNWICK_BIN)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(TARNWICK_BIN, argv.data());
    return 127;
  }, testing::Sink::Pipe, testing::Sink::Pipe);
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
    EXPECT_EQ(numbers(p.history("t")), (std::vector<int>{1, 2, 3})) << c.name;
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
    // A private mount namespace: the mount goes when this child ends.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 120;
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) return 121;
    int fd = ::open((mnt / "t.tarnwick").c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return 122;
    // Only the pages that hold something are written; the rest stay holes.
    for (std::size_t off = 0; off < bytes.size(); off += 4096) {
      bool zero = std::all_of(bytes.begin() + off, bytes.begin() + off + 4096, [](auto b) { return b == 0; });
      if (!zero && ::pwrite(fd, bytes.data() + off, 4096, static_cast<off_t>(off)) != 4096) return 123;
    }
    ::close(fd);
    int filler = ::open((mnt / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    static const char block[4096] = {};
    while (::write(filler, block, sizeof block) > 0) {
    }
    ::close(filler);
    // doctor first: on this file system even reading a hole needs a page.
    pid_t doctor = ::fork();
    if (doctor == 0) {
      std::vector<std::string> args{"--dir", mnt.string(), "doctor", "t"};
      std::vector<char*> argv{const_cast<char*>(TARNWICK_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(TARNWICK_BIN, argv.data());
      ::_exit(127);
    }
    int status = 0;
    if (::waitpid(doctor, &status, 0) != doctor || !WIFEXITED(status)) return 124;
    std::vector<std::string> args{"--dir", mnt.string(), "feed", "t", "-f", p.file("big.jsonl").string()};
    std::vector<char*> argv{const_cast<char*>(TARNWICK_BIN)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(TARNWICK_BIN, argv.data());
    return 127;
  }, testing::Sink::Pipe, testing::Sink::Pipe);
  ASSERT_NE(r.exit_code, 120) << "no private mount namespace";
  ASSERT_NE(r.exit_code, 121) << "tmpfs not mountable";
  EXPECT_NE(r.exit_code, 124) << "doctor ended by a signal";
  EXPECT_EQ(r.exit_code, 8) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.err)["error"]["kind"], "Io") << r.err;
}

// Memory running out ends the command with an Internal error, not an abort.
TEST(HostileEnvironment, OutOfMemoryIsAnInternalError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
  Pools p;
  p.seed("t", numbered(1, 1));
  // One message of 100 MB: reading it needs more than the limit below.
  write_text(p.file("big.json"), "{\"data\":{\"s\":\"" + std::string(100'000'000, 'x') + "\"}}\n");
  std::vector<std::string> args = p.args({"feed", "t", "-f", p.file("big.json").string()});
  auto r = testing::run_in_child([&] {
    rlimit limit{150u << 20, 150u << 20};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 120;
    std::vector<char*> argv{const_cast<char*>(TARNWICK_BIN)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(TARNWICK_BIN, argv.data());
    return 127;
  }, testing::Sink::Pipe, testing::Sink::Pipe);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  auto error = nlohmann::json::parse(r.err)["error"];
  EXPECT_EQ(error["kind"], "Internal");
  EXPECT_NE(error["message"].get<std::string>().find("memory"), std::string::npos) << r.err;
  EXPECT_EQ(numbers(p.history("t")), std::vector<int>{1});
}

}  // namespace
}  // namespace tarnwick::streamtest
