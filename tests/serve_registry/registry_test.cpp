// The registry of running servers: where it lives, the private file a
// server writes there and removes when it stops, and the record's JSON.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "serve_registry/registry.hpp"
#include "support/engine_support.hpp"
#include "support/env_guard.hpp"

namespace tarnwick::serve_registry {
using core::ErrorKind;

namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

using testing::EnvGuard;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type but keeps setuid, setgid and sticky, so comparing with 0600 or 0700 also rules
// those out. If lstat fails, the zeroed struct gives 0 and the test goes on with a recorded
// failure.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// HOME decides whenever it is set, even to an empty or relative value; USERPROFILE is consulted
// only when HOME is unset. Whichever is used must be absolute, and `.tarnwick/servers` is appended
// to it.
TEST(RegistryDir, HomeThenProfile) {
  struct Case {
    // An unset variable and an empty one are different cases: beside the profile "/profile", no
    // HOME gives /profile/.tarnwick/servers, while HOME="" is refused.
    std::optional<std::string> xdg, home, profile;
    std::optional<std::string> dir;  // nothing: refused
  };
  const Case cases[] = {
      {std::nullopt, "/home/u", std::nullopt, "/home/u/.tarnwick/servers"},
      {std::nullopt, "/home/u", "/profile", "/home/u/.tarnwick/servers"},
      // The XDG state home plays no part.
      {"/state", "/home/u", std::nullopt, "/home/u/.tarnwick/servers"},
      {"/state", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, "/profile", "/profile/.tarnwick/servers"},
      {std::nullopt, std::nullopt, "profile", std::nullopt},
      // A relative HOME is not replaced by the profile.
      {std::nullopt, "home", "/profile", std::nullopt},
      {std::nullopt, "", "/profile", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    // All three are set for every row, the unset ones too, so neither the caller's environment nor
    // an earlier row can decide the result.
    env.set("XDG_STATE_HOME", c.xdg);
    env.set("HOME", c.home);
    env.set("USERPROFILE", c.profile);
    auto dir = server_registry_dir();
    if (c.dir) {
      ASSERT_TRUE(dir) << *c.dir;
      EXPECT_EQ(*dir, fs::path(*c.dir));
    } else {
      // The streamed text is evaluated only when the assertion fails, which is when `dir` does
      // hold a path to print.
      ASSERT_FALSE(dir) << dir->string();
      EXPECT_EQ(dir.error().kind(), ErrorKind::Usage);
      EXPECT_EQ(dir.error().message(), "server discovery requires an absolute user home directory");
      EXPECT_FALSE(dir.error().hint());
      EXPECT_FALSE(dir.error().path());
    }
  }
}

class RegistryTest : public ::testing::Test {
 protected:
  // The home directory is named but not created, so a registration has to make it and the levels
  // below it. The link gives the tests a second path to the same pools.
  void SetUp() override {
    env.set("HOME", (tmp / "home").string());
    fs::create_directory(tmp / "pools");
    fs::create_directory_symlink(tmp / "pools", tmp / "pools-link");
  }
  // Spelled out independently of server_registry_dir(), so a change of location there makes these
  // tests fail.
  fs::path registry() const { return tmp / "home" / ".tarnwick" / "servers"; }

  EnvGuard env;
  testing::TempDir tmp;
};

TEST_F(RegistryTest, RegistersPrivatelyAndRemovesTheFileWhenDropped) {
  // Both outlive the inner block, so the file can be checked after the moved-from entry is
  // destroyed and before the new owner goes.
  fs::path file;
  std::optional<RegistryEntry> moved;
  {
    auto entry = register_running_server(tmp / "pools-link", tcp::endpoint(make_address("127.0.0.1"), 9700),
                                         "https://pools.example.com");
    ASSERT_TRUE(entry) << entry.error().display();
    const Registration& reg = entry->registration();
    EXPECT_EQ(reg.instance.size(), 32u);
    EXPECT_EQ(reg.instance.find_first_not_of("0123456789abcdef"), std::string::npos) << reg.instance;
    EXPECT_EQ(reg.details.pid, static_cast<std::uint32_t>(::getpid()));
    // Registered through pools-link, yet recorded as the resolved directory.
    EXPECT_EQ(reg.details.pool_dir, fs::canonical(tmp / "pools"));
    EXPECT_EQ(reg.details.local_url, "http://127.0.0.1:9700");
    EXPECT_EQ(reg.details.remote_url, "https://pools.example.com");

    file = entry->path();
    EXPECT_EQ(file, registry() / (reg.instance + ".json"));
    EXPECT_EQ(mode_of(file), 0600u);
    // The directory and the parents it had to make are owner-only.
    for (const fs::path& dir : {registry(), registry().parent_path(), tmp / "home"}) {
      EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, serialize_registration(reg));
    auto read = read_server_registration(file);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, reg);

    // The moved-from entry is destroyed at the end of this block and must leave the file alone.
    moved.emplace(std::move(*entry));
  }
  // A moved entry removes the file once, when its new owner goes.
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(moved->path(), file);
  moved.reset();
  EXPECT_FALSE(fs::exists(file));
  // Only the server's own file goes; the directory stays for other registrations.
  EXPECT_TRUE(fs::is_directory(registry()));
}

// Both calls pass the same pools, endpoint and process, so only the instance can tell the files
// apart. Nothing listens here: the endpoint is written as given, port 0 included, with brackets
// around the IPv6 address.
TEST_F(RegistryTest, EachServerGetsAFileOfItsOwn) {
  auto first = register_running_server(tmp / "pools", tcp::endpoint(make_address("::1"), 0), std::nullopt);
  auto second = register_running_server(tmp / "pools", tcp::endpoint(make_address("::1"), 0), std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path(), second->path());
  EXPECT_EQ(first->registration().details.local_url, "http://[::1]:0");
  EXPECT_FALSE(first->registration().details.remote_url);
}

TEST_F(RegistryTest, UnsafeRegistryOrPoolDirectoryFailsTheRegistration) {
  const tcp::endpoint local(make_address("127.0.0.1"), 9700);

  auto missing_pool = register_running_server(tmp / "no-such-pools", local, std::nullopt);
  ASSERT_FALSE(missing_pool);
  EXPECT_EQ(missing_pool.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing_pool.error().message(), "failed to access server registry");
  // The message speaks of the registry, but the path names the pool directory that could not be
  // resolved.
  EXPECT_EQ(missing_pool.error().path(), tmp / "no-such-pools");

  // A registry directory others may use is refused, not repaired.
  fs::create_directories(registry());
  // Replaces the whole mode, so the result is 0755 whatever the umask.
  fs::permissions(registry(), fs::perms(0755));
  auto shared = register_running_server(tmp / "pools", local, std::nullopt);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().kind(), ErrorKind::Permission);
  EXPECT_EQ(mode_of(registry()), 0755u);
  EXPECT_TRUE(fs::is_empty(registry()));

  // So is a registry directory that is a link, even to a private directory.
  fs::remove(registry());
  // Works only on an empty directory, so it relies on the refused registration having left no file
  // behind.
  fs::create_directory(tmp / "elsewhere");
  // With the target at 0700, its mode gives no ground for refusal; the link itself does.
  fs::permissions(tmp / "elsewhere", fs::perms(0700));
  fs::create_directory_symlink(tmp / "elsewhere", registry());
  auto linked = register_running_server(tmp / "pools", local, std::nullopt);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), ErrorKind::Permission);
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));

  // Without an absolute home there is no registry at all.
  env.set("HOME", "relative");
  // Comes last because the earlier steps need the absolute HOME from SetUp.
  auto homeless = register_running_server(tmp / "pools", local, std::nullopt);
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().message(), "server discovery requires an absolute user home directory");
}

TEST(Registration, JsonFormAndItsReader) {
  Registration reg{"0123456789abcdef0123456789abcdef", {42, "/srv/pools", "http://127.0.0.1:9700", std::nullopt}};
  // Compared as text, so key order counts: pool_dir precedes local_url, which a default nlohmann
  // object would sort the other way. A missing remote URL is written as null, not left out.
  EXPECT_EQ(serialize_registration(reg),
            R"({"instance":"0123456789abcdef0123456789abcdef","pid":42,"pool_dir":"/srv/pools",)"
            R"("local_url":"http://127.0.0.1:9700","remote_url":null})");
  auto back = decode_registration(nlohmann::json::parse(serialize_registration(reg)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, reg);

  // The reader is laxer than the writer: an absent remote_url reads as none, the unknown key `x`
  // is ignored, and an instance need not have 32 digits.
  auto without_remote =
      decode_registration(nlohmann::json::parse(R"({"instance":"i","pid":1,"pool_dir":"/p","local_url":"u","x":1})"));
  ASSERT_TRUE(without_remote) << without_remote.error();
  EXPECT_FALSE(without_remote->details.remote_url);

  struct Case {
    const char* text;
    const char* names;
  };
  // The pid must fit 32 unsigned bits: 4294967296 is one past the largest value and would wrap to
  // 0, and -1 would wrap to 4294967295. remote_url may be absent, but a number there is refused.
  const Case refused[] = {
      {R"({"pid":1,"pool_dir":"/p","local_url":"u"})", "`instance`"},
      {R"({"instance":"i","pool_dir":"/p","local_url":"u"})", "`pid`"},
      {R"({"instance":"i","pid":1,"local_url":"u"})", "`pool_dir`"},
      {R"({"instance":"i","pid":1,"pool_dir":"/p"})", "`local_url`"},
      {R"({"instance":"i","pid":4294967296,"pool_dir":"/p","local_url":"u"})", "`pid`"},
      {R"({"instance":"i","pid":-1,"pool_dir":"/p","local_url":"u"})", "`pid`"},
      {R"({"instance":"i","pid":1,"pool_dir":"/p","local_url":"u","remote_url":5})", "`remote_url`"},
      {R"([1])", "struct Registration"},
  };
  for (const Case& c : refused) {
    // Every row is valid JSON, so the refusal comes from the decoder and not from the parser.
    auto decoded = decode_registration(nlohmann::json::parse(c.text));
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_NE(decoded.error().find(c.names), std::string::npos) << decoded.error();
  }
}

TEST(Registration, RemoteUrlOfARunningServer) {
  const tcp::endpoint loopback(make_address("127.0.0.1"), 9743);
  const tcp::endpoint loopback6(make_address("::1"), 9743);
  const tcp::endpoint any(make_address("0.0.0.0"), 9743);
  EXPECT_EQ(registration_remote_url("https://h", any), "https://h");
  EXPECT_EQ(registration_remote_url(std::nullopt, loopback), "https://127.0.0.1:9743");
  EXPECT_EQ(registration_remote_url(std::nullopt, loopback6), "https://[::1]:9743");
  EXPECT_EQ(registration_remote_url(std::nullopt, any), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::serve_registry
