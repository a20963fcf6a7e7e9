// The saved connections of the client: where they live, their file, the
// protection of each entry for the current user, and the four operations,
// including the refusals and the lock between processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "api/saved_connections.hpp"
#include "core/digest.hpp"
#include "platform/file.hpp"
#include "platform/user_protect.hpp"
#include "support/engine_support.hpp"
#include "support/env_guard.hpp"

namespace tarnwick::api {
using core::ErrorKind;
using core::Result;
using core::Status;
using core::fail;
using core::hex_lower;

namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// Alpha sorts before beta. Tests that save beta first and then find alpha first show that names
// are kept in sorted order, not in order of saving.
constexpr std::string_view kAlpha = "https://alpha.example:9743/";
constexpr std::string_view kBeta = "https://beta.example/";

// Builds a key whose bytes follow from the seed, so a test can make the expected key again instead
// of keeping it. For seed 1 the fingerprint runs from 0x01 to 0x20 and the secret starts with 0xA0
// ^ 7 = 0xA7. Different seeds differ in the first fingerprint byte already.
AccessKey key_of(std::uint8_t seed) {
  AccessKey key;
  for (std::size_t i = 0; i < 32; ++i) {
    key.fingerprint.bytes[i] = static_cast<std::uint8_t>(seed + i);
    key.secret[i] = static_cast<std::uint8_t>(0xA0 ^ (seed * 7 + i));
  }
  return key;
}

bool same_key(const AccessKey& a, const AccessKey& b) { return a.fingerprint == b.fingerprint && a.secret == b.secret; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The mode is set after writing because a new file takes its mode from the umask, commonly 0644,
// and the store refuses a file others may read. Without it, tests of damaged content would fail on
// permissions first.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ::chmod(path.c_str(), 0600);
}

// Drops the value and keeps success or error, so results of different types fit into one vector. A
// load that finds nothing saved is a success here too.
template <typename T>
Status status_of(const Result<T>& r) {
  if (r) return {};
  return fail(r.error());
}

// The outcome of each of the four operations, on alpha.
std::vector<Status> all_operations() {
  // Elements of a braced list are evaluated left to right, so the load and the listing run before
  // the save and the removal. On a usable store the run would end with alpha removed; callers use
  // it where the four operations are expected to fail.
  return {status_of(load_saved_connection(kAlpha)), status_of(list_saved_connections()),
          save_saved_connection(kAlpha, key_of(1)), remove_saved_connection(kAlpha)};
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
// setuid, setgid and sticky bits, so comparing with 0700 also rules those out.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A home of its own per test: the access home and the master key's
// directory inside a temporary directory.
class SavedConnections : public ::testing::Test {
 protected:
  // Places the data file under the access home and the master key under XDG_DATA_HOME. HOME points
  // into the temporary directory as well, so a fallback to it cannot reach the real user's files.
  void SetUp() override {
    env.set("TARNWICK_ACCESS_HOME", access_home().string());
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("HOME", (tmp / "home").string());
  }
  fs::path access_home() const { return tmp / "access" / "nested"; }
  fs::path data_file() const { return access_home() / "connections.json"; }
  fs::path lock_file() const { return access_home() / "connections.lock"; }

  TempDir tmp;
  EnvGuard env;
};

TEST_F(SavedConnections, SaveLoadListRemoveRoundTrip) {
  ASSERT_TRUE(save_saved_connection(kBeta, key_of(2)));
  ASSERT_TRUE(save_saved_connection(kAlpha, key_of(1)));

  auto alpha = load_saved_connection(kAlpha);
  // Two layers are checked: the Result says whether the load worked, the optional inside it
  // whether something is saved. Reading `**alpha` needs both.
  ASSERT_TRUE(alpha && *alpha) << (alpha ? "" : alpha.error().display());
  EXPECT_TRUE(same_key(**alpha, key_of(1)));
  auto listed = list_saved_connections();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{std::string(kAlpha), std::string(kBeta)}));
  auto unknown = load_saved_connection("https://gamma.example/");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // Saving again replaces the entry; the file keeps one per destination.
  ASSERT_TRUE(save_saved_connection(kAlpha, key_of(9)));
  alpha = load_saved_connection(kAlpha);
  ASSERT_TRUE(alpha && *alpha);
  EXPECT_TRUE(same_key(**alpha, key_of(9)));

  ASSERT_TRUE(remove_saved_connection(kAlpha));
  alpha = load_saved_connection(kAlpha);
  ASSERT_TRUE(alpha);
  EXPECT_FALSE(*alpha);
  listed = list_saved_connections();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{std::string(kBeta)});
  auto beta = lookup_saved_connection(kBeta);
  ASSERT_TRUE(beta && *beta);
  EXPECT_TRUE(same_key(**beta, key_of(2)));
}

TEST_F(SavedConnections, FileIsCompactOwnerOnlyAndHoldsNoSecretInClear) {
  ASSERT_TRUE(save_saved_connection(kBeta, key_of(2)));
  ASSERT_TRUE(save_saved_connection(kAlpha, key_of(1)));
  const std::string text = read_text(data_file());
  // Pins the start of the file byte for byte: version before connections, no blanks, alpha as the
  // first entry and a string as its value.
  EXPECT_TRUE(text.starts_with("{\"version\":1,\"connections\":{\"" + std::string(kAlpha) + "\":\"")) << text;
  EXPECT_LT(text.find(kAlpha), text.find(kBeta));
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  for (std::uint8_t seed : {1, 2}) {
    EXPECT_EQ(text.find(hex_lower(key_of(seed).secret)), std::string::npos);
    EXPECT_EQ(text.find(key_of(seed).fingerprint.hex()), std::string::npos);
  }
  EXPECT_EQ(mode_of(access_home()), 0700u);
  EXPECT_EQ(mode_of(access_home().parent_path()), 0700u);
  EXPECT_EQ(mode_of(data_file()), 0600u);
  EXPECT_EQ(mode_of(lock_file()), 0600u);
  EXPECT_EQ(fs::file_size(lock_file()), 0u);
  // The master key lies outside the access home, owner-only.
  auto key_path = platform::user_protection_key_path();
  ASSERT_TRUE(key_path);
  EXPECT_EQ(*key_path, tmp / "data" / "tarnwick" / "saved-connection.key");
  EXPECT_EQ(mode_of(*key_path), 0600u);
  EXPECT_EQ(fs::file_size(*key_path), 32u);
  // Nothing of a temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(access_home()), fs::directory_iterator()), 2);
}

// Loading, listing and removing must not create the access home just to take the lock. The check
// is on its parent, `tmp / "access"`, so a half-made path is caught as well.
TEST_F(SavedConnections, NoAccessHomeMeansNothingSavedAndNothingCreated) {
  auto loaded = load_saved_connection(kAlpha);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  auto listed = list_saved_connections();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(remove_saved_connection(kAlpha));
  EXPECT_FALSE(fs::exists(tmp / "access"));
}

TEST_F(SavedConnections, AccessHomeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> access, config, home;
    std::optional<std::string> dir;  // nothing: refused
    ErrorKind kind = ErrorKind::Usage;
    std::string message = {};
  };
  // The order is TARNWICK_ACCESS_HOME as it stands, then XDG_CONFIG_HOME with `tarnwick` added,
  // then `.config/tarnwick` under HOME. A relative XDG_CONFIG_HOME is passed over rather than
  // refused: "relative" with /home/u gives /home/u/.config/tarnwick. An access home that is set
  // but empty is refused and does not fall through.
  const Case cases[] = {
      {"/srv/access", "/cfg", "/home/u", "/srv/access"},
      {std::nullopt, "/cfg", "/home/u", "/cfg/tarnwick"},
      {std::nullopt, "relative", "/home/u", "/home/u/.config/tarnwick"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/tarnwick"},
      {"", "/cfg", "/home/u", std::nullopt, ErrorKind::Usage, "TARNWICK_ACCESS_HOME must name a directory"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ErrorKind::Io,
       "cannot find the current user's configuration directory"},
  };
  for (const Case& c : cases) {
    EnvGuard local;
    local.set("TARNWICK_ACCESS_HOME", c.access);
    local.set("XDG_CONFIG_HOME", c.config);
    local.set("HOME", c.home);
    auto paths = saved_connection_paths();
    if (c.dir) {
      ASSERT_TRUE(paths) << *c.dir;
      EXPECT_EQ(paths->dir, fs::path(*c.dir));
      EXPECT_EQ(paths->data_file, fs::path(*c.dir) / "connections.json");
      EXPECT_EQ(paths->lock_file, fs::path(*c.dir) / "connections.lock");
    } else {
      ASSERT_FALSE(paths);
      EXPECT_EQ(paths.error().kind(), c.kind);
      EXPECT_EQ(paths.error().message(), c.message);
    }
  }
}

TEST_F(SavedConnections, EmptyAccessHomeFailsEveryOperation) {
  env.set("TARNWICK_ACCESS_HOME", "");
  const std::vector<Status> results = all_operations();
  for (const Status& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(r.error().message(), "TARNWICK_ACCESS_HOME must name a directory");
    EXPECT_FALSE(r.error().hint());
  }
}

// Every operation on a file it cannot use, which stays as it was.
void expect_all_fail(const fs::path& file, ErrorKind kind, const std::string& message) {
  const std::string before = fs::is_regular_file(file) ? read_text(file) : "";
  // The four operations run first and are judged afterwards. The save is among them, so an
  // unusable file must be refused by it too and not replaced by a new one.
  const std::vector<Status> results = all_operations();
  for (const Status& r : results) {
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().kind(), kind) << r.error().display();
    EXPECT_EQ(r.error().message(), message);
  }
  if (fs::is_regular_file(file)) {
    EXPECT_EQ(read_text(file), before);
  }
}

TEST_F(SavedConnections, UnusableFilesAreRefusedAndLeftAlone) {
  ASSERT_TRUE(save_saved_connection(kBeta, key_of(2)));
  const std::string good = read_text(data_file());

  write_text(data_file(), "{\"version\":2,\"connections\":{}}");
  expect_all_fail(data_file(), ErrorKind::Corrupt, "saved connection file has an unsupported version");

  // Well-formed JSON is not enough. Both members are required, a repeated name is refused even
  // with equal values, and `connections` must be an object of strings. The versions -1 and
  // 4294967296, which is 2^32, count as invalid and not as unsupported.
  const std::string broken[] = {
      "not json",
      "{\"version\":1}",
      "{\"connections\":{}}",
      "{\"version\":1,\"version\":1,\"connections\":{}}",
      "{\"version\":1,\"connections\":{},\"connections\":{}}",
      "{\"version\":-1,\"connections\":{}}",
      "{\"version\":4294967296,\"connections\":{}}",
      "{\"version\":1,\"connections\":[]}",
      "{\"version\":1,\"connections\":{\"https://a/\":1}}",
      "{\"version\":1,\"connections\":{\"https://a/\":\"00\",\"https://a/\":\"00\"}}",
      "[]",
  };
  for (const std::string& text : broken) {
    write_text(data_file(), text);
    expect_all_fail(data_file(), ErrorKind::Corrupt, "saved connection file is invalid");
    auto r = list_saved_connections();
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().cause_texts().empty()) << text;
  }

  // Members of other names are ignored.
  write_text(data_file(), "{\"note\":[1],\"connections\":{},\"version\":1}");
  auto listed = list_saved_connections();
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_TRUE(listed->empty());

  fs::remove(data_file());
  fs::create_directory(data_file());
  expect_all_fail(data_file(), ErrorKind::Permission, "saved connection file must be a regular file");
  fs::remove(data_file());
  // The target does not exist. A check that followed the link would find no file and report
  // nothing saved, so the refusal shows that the link itself is looked at.
  fs::create_symlink(tmp / "elsewhere.json", data_file());
  expect_all_fail(data_file(), ErrorKind::Permission, "saved connection file must be a regular file");
  fs::remove(data_file());

  fs::remove(lock_file());
  fs::create_directory(lock_file());
  expect_all_fail(lock_file(), ErrorKind::Permission, "saved connection lock must be a regular file");
  fs::remove(lock_file());

  // A file others may read is refused by the private-file layer.
  write_text(data_file(), good);
  ::chmod(data_file().c_str(), 0644);
  auto loaded = load_saved_connection(kBeta);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Permission);
  EXPECT_EQ(loaded.error().message(), "failed to read saved connections");
}

TEST_F(SavedConnections, AccessHomeMustBeARealPrivateDirectory) {
  fs::create_directories(tmp / "real");
  ::chmod((tmp / "real").c_str(), 0700);
  fs::create_directories(access_home().parent_path());
  fs::create_directory_symlink(tmp / "real", access_home());
  auto saved = save_saved_connection(kAlpha, key_of(1));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::Permission);
  EXPECT_EQ(saved.error().message(), "failed to create private saved connection directory");
  fs::remove(access_home());

  // Now a real directory, but one that others may list. A load is refused just as the save was.
  fs::create_directory(access_home());
  ::chmod(access_home().c_str(), 0755);
  auto loaded = load_saved_connection(kAlpha);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Permission);
  EXPECT_EQ(loaded.error().message(), "failed to create private saved connection directory");
}

TEST_F(SavedConnections, DamagedEntriesFailOnlyWhereTheyAreDecoded) {
  ASSERT_TRUE(save_saved_connection(kAlpha, key_of(1)));
  ASSERT_TRUE(save_saved_connection(kBeta, key_of(2)));
  auto file = parse_credential_file(read_text(data_file()));
  ASSERT_TRUE(file);
  const std::string alpha = file->connections.at(std::string(kAlpha));

  struct Case {
    std::string stored;
    std::string message;
  };
  std::string upper = alpha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The first three break the hex itself: an odd number of digits, capitals, and digits that are
  // not hex. The last one is a sound blob that opens under the master key but names alpha inside.
  const Case cases[] = {
      {alpha.substr(1), "saved connection is invalid"},
      {upper, "saved connection is invalid"},
      {alpha.substr(0, alpha.size() - 2) + "zz", "saved connection is invalid"},
      // Alpha's blob under beta's name: bound to its own destination.
      {alpha, "saved connection destination does not match"},
  };
  for (const Case& c : cases) {
    CredentialFile edited = *file;
    edited.connections[std::string(kBeta)] = c.stored;
    write_text(data_file(), *encode_credential_file(edited));
    auto loaded = load_saved_connection(kBeta);
    ASSERT_FALSE(loaded) << c.stored;
    EXPECT_EQ(loaded.error().kind(), ErrorKind::Corrupt);
    EXPECT_EQ(loaded.error().message(), c.message);
    // Alpha is still readable, and listing still works because it needs the names and not the
    // blobs.
    EXPECT_TRUE(load_saved_connection(kAlpha));
    EXPECT_TRUE(list_saved_connections());
  }
  // Saving the damaged destination again mends it.
  ASSERT_TRUE(save_saved_connection(kBeta, key_of(3)));
  auto beta = load_saved_connection(kBeta);
  ASSERT_TRUE(beta && *beta);
  EXPECT_TRUE(same_key(**beta, key_of(3)));
}

TEST_F(SavedConnections, AnotherUsersKeyCannotOpenTheEntries) {
  ASSERT_TRUE(save_saved_connection(kAlpha, key_of(1)));
  // The same file read with another master key, and with none at all.
  env.set("XDG_DATA_HOME", (tmp / "other-data").string());
  // No key exists under the new data directory. The load must fail and must not create one, as a
  // fresh key could not open this entry anyway.
  auto loaded = load_saved_connection(kAlpha);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Permission);
  EXPECT_EQ(loaded.error().message(), "could not protect saved connection for this user");
  EXPECT_FALSE(fs::exists(tmp / "other-data"));
  // This save does create a key there. Alpha, sealed with the former one, stays in the file and
  // still fails with Permission instead of reading as not saved.
  ASSERT_TRUE(save_saved_connection(kBeta, key_of(2)));
  loaded = load_saved_connection(kAlpha);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Permission);
  EXPECT_EQ(loaded.error().message(), "could not protect saved connection for this user");
  auto beta = load_saved_connection(kBeta);
  ASSERT_TRUE(beta && *beta);
}

TEST(SavedConnectionEntry, EncodesAndParsesTheProtectedPlaintext) {
  const AccessKey key = key_of(5);
  const auto plain = encode_saved_connection(kAlpha, key);
  // The 67 bytes are a three-byte header and the 32-byte fingerprint and secret: 3 + 32 + 32. The
  // header is a 1 followed by the destination's length, high byte first; alpha has 27 characters,
  // giving 1, 0, 27 and 94 bytes in total.
  ASSERT_EQ(plain.size(), kAlpha.size() + 67);
  EXPECT_EQ(plain[0], 1);
  EXPECT_EQ(plain[1], 0);
  EXPECT_EQ(plain[2], kAlpha.size());
  auto parsed = parse_saved_connection(kAlpha, plain);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(same_key(*parsed, key));

  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string_view destination;
    std::string message;
  };
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto out = plain;
    out[at] = value;
    return out;
  };
  auto longer = plain;
  longer.push_back(0);
  // The first case has 66 bytes, one less than an entry with an empty destination needs. The
  // stored length must agree with the whole: `longer` has 95 bytes where length 27 calls for 94,
  // and a stored 26 leaves one byte over. 'H' in place of 'h' shows that the comparison is by
  // exact bytes.
  const Case cases[] = {
      {std::vector<std::uint8_t>(plain.begin(), plain.begin() + 66), "", "saved connection is invalid"},
      {with(0, 2), kAlpha, "saved connection is invalid"},
      {longer, kAlpha, "saved connection destination does not match"},
      {plain, kBeta, "saved connection destination does not match"},
      {with(3, 'H'), kAlpha, "saved connection destination does not match"},
      {with(2, static_cast<std::uint8_t>(kAlpha.size() - 1)), kAlpha, "saved connection destination does not match"},
  };
  for (const Case& c : cases) {
    auto r = parse_saved_connection(c.destination, c.bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A save reads the file, adds its entry and writes the whole back. Without a lock around all of
// that, two writers could start from the same content and the later one would drop the other's
// entry, leaving fewer than 20 names.
TEST_F(SavedConnections, ConcurrentSavesFromProcessesAllLand) {
  constexpr int kWriters = 4;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    // The child leaves through _exit below, so destructors and exit handlers copied from the
    // parent, the fixture's among them, do not run in it.
    if (pid == 0) {
      int rc = 0;
      for (int i = 0; i < 5; ++i) {
        const std::string destination = "https://w" + std::to_string(w) + "-" + std::to_string(i) + ".example/";
        if (!save_saved_connection(destination, key_of(static_cast<std::uint8_t>(w * 10 + i)))) rc = 1;
      }
      ::_exit(rc);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto listed = list_saved_connections();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), static_cast<std::size_t>(kWriters * 5));
  // Every writer began without a master key; all of them sealed with the
  // one that was placed first.
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < 5; ++i) {
      // Opening the entries, not just counting them, is what shows that they were sealed under one
      // master key. If two writers had kept keys of their own, part of these loads would fail.
      auto key = load_saved_connection("https://w" + std::to_string(w) + "-" + std::to_string(i) + ".example/");
      ASSERT_TRUE(key && *key) << (key ? "" : key.error().display());
      EXPECT_TRUE(same_key(**key, key_of(static_cast<std::uint8_t>(w * 10 + i))));
    }
  }
}

TEST_F(SavedConnections, AHeldLockEndsTheWaitWithBusy) {
  ASSERT_TRUE(save_saved_connection(kAlpha, key_of(1)));
  // Another open file description holding the exclusive lock, as another
  // process would.
  auto other = platform::open_file(lock_file(), O_RDWR);
  ASSERT_TRUE(other);
  // flock locks belong to the open file description, so this one conflicts with the store's lock
  // even inside one process. The load here and the save further down both wait out the ten
  // seconds.
  ASSERT_EQ(::flock(other->fd(), LOCK_EX), 0);
  auto loaded = load_saved_connection(kAlpha);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(loaded.error().message(),
            "timed out after 10 seconds waiting for another process to release the saved connections lock");
  // A reader's shared lock holds a writer off as long, and the file stays.
  ASSERT_EQ(::flock(other->fd(), LOCK_SH), 0);
  // Loads share the lock, so this succeeds while the other description holds it shared; the save
  // needs it exclusively and times out.
  EXPECT_TRUE(load_saved_connection(kAlpha));
  auto saved = save_saved_connection(kAlpha, key_of(2));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::Busy);
  ::flock(other->fd(), LOCK_UN);
  auto again = load_saved_connection(kAlpha);
  ASSERT_TRUE(again && *again);
  // Still the first key: the save that timed out wrote nothing.
  EXPECT_TRUE(same_key(**again, key_of(1)));
}

}  // namespace
}  // namespace tarnwick::api
