/*
 * Exercises the life of a pool file: creating, opening, naming, locking and deleting it, and what
 * an open handle does once its file is replaced or cut short. Each test builds its own temporary
 * directory, so tests share no files. Where a result depends on another process, or where a fault
 * could end the process, the work runs in a forked child and comes back as an exit status. The
 * locking tests depend on order: a guard has to be held before the competitor starts and released
 * before its result is collected.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/digest.hpp"

#include "core/notifier.hpp"
#include "core/pool.hpp"
#include "core/read.hpp"
#include "core/validate.hpp"
#include "support/engine_support.hpp"

namespace tarnwick {
using core::ErrorKind;
using core::PoolNotifier;
using core::PoolTarget;
using core::WriterLock;
using core::check_path_identity;
using core::check_pool_identity;
using core::create_pool_file;
using core::default_pool_dir;
using core::delete_pool_file;
using core::kNotifyUnavailable;
using core::lock_snapshot;
using core::lock_writer;
using core::notifier_available;
using core::notify_pool_waiters;
using core::open_pool_file;
using core::pool_notifier_name;
using core::pool_target_to_string;
using core::resolve_pool_target;
using core::sha256_hex;
using core::snapshot_header;
using core::wait_pool_notification;

namespace {

using testing::TempDir;
using testing::lock_waiter_seen;
namespace fs = std::filesystem;

TEST(CreatePool, MakesPrivateDirectoriesAndAValidFile) {
  TempDir dir;
  const fs::path path = dir / "a/b/orders.tarnwick";
  auto pool = create_pool_file(path, {1'048'576, std::nullopt});
  ASSERT_TRUE(pool) << pool.error().display();
  // No index capacity was given (nullopt), so this pins the one chosen for a pool of 1,048,576
  // bytes.
  EXPECT_EQ(pool->header().index_capacity, 4096u);
  EXPECT_EQ(pool->mapping().size(), 1'048'576u);
  EXPECT_EQ(fs::file_size(path), 1'048'576u);
  // The mode must be exactly 0600 for the file, and 0700 for both directories that the call had to
  // make on the way, not just the innermost one.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "a/b").permissions() & fs::perms::all, fs::perms::owner_all);
  // Only the pool itself is left in the directory: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/b"), fs::directory_iterator()), 1);
  // Blocks are allocated, so a full disk fails here and not in an append.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, so a fully allocated pool of 1,048,576 bytes has at least
  // 2,048 of them. A file that was merely extended to its length would have fewer.
  EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, 1'048'576u);

  auto reopened = open_pool_file(path);
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_EQ(reopened->header(), pool->header());
  // Reads the header again through the snapshot lock. With no append in between it has to equal
  // the header the creator returned.
  auto snap = snapshot_header(*reopened);
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, pool->header());
}

TEST(CreatePool, RefusesAnExistingFileAndLeavesItAlone) {
  TempDir dir;
  const fs::path path = dir / "x.tarnwick";
  const std::vector<std::uint8_t> junk{1, 2, 3};
  testing::write_file_bytes(path, junk);
  auto pool = create_pool_file(path, {65'536, std::nullopt});
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(pool.error().message(), "pool already exists");
  EXPECT_EQ(pool.error().hint(), "Choose a different name or delete the existing pool first.");
  EXPECT_EQ(testing::read_file_bytes(path), junk);
  // The single entry is the junk file itself, so the refused creation left nothing behind beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The size is checked before the parent directory is made: after the refusal even "sub" is absent.
// That error concerns the numbers alone and carries no path.
TEST(CreatePool, GeometryErrorsComeBeforeAnyFile) {
  TempDir dir;
  const fs::path path = dir / "sub/small.tarnwick";
  auto pool = create_pool_file(path, {4096, std::nullopt});
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "file_size must exceed header and index size");
  EXPECT_FALSE(pool.error().path());
  EXPECT_FALSE(fs::exists(dir / "sub"));

  // 1 << 63 is 9223372036854775808, one more than the limit named in the message. Unlike the size
  // error above, this one does carry the pool's path.
  auto huge = create_pool_file(path, {1ull << 63, std::nullopt});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), ErrorKind::Usage);
  EXPECT_EQ(huge.error().message(), "pool size exceeds this process's 9223372036854775807-byte mapping limit");
  EXPECT_EQ(huge.error().path(), path);
}

TEST(CreatePool, ReportsAParentThatIsNotADirectory) {
  TempDir dir;
  testing::write_file_bytes(dir / "file", std::vector<std::uint8_t>{1});
  auto pool = create_pool_file(dir / "file/p.tarnwick", {65'536, std::nullopt});
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "failed to create pool directory");
  // The path in the error is the parent that could not be made a directory, not the pool path that
  // was asked for.
  EXPECT_EQ(pool.error().path(), dir / "file");
}

TEST(OpenPool, Failures) {
  TempDir dir;
  auto missing = open_pool_file(dir / "none.tarnwick");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "not found");
  EXPECT_EQ(missing.error().path(), dir / "none.tarnwick");

  // 100 bytes is too short for a pool. The error gives the kind and the path but no message,
  // whereas the 4096 zero bytes below get far enough to fail on the magic.
  testing::write_file_bytes(dir / "short", std::vector<std::uint8_t>(100, 0));
  auto short_file = open_pool_file(dir / "short");
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().kind(), ErrorKind::Corrupt);
  EXPECT_FALSE(short_file.error().message());
  EXPECT_EQ(short_file.error().path(), dir / "short");

  testing::write_file_bytes(dir / "zeros", std::vector<std::uint8_t>(4096, 0));
  auto zeros = open_pool_file(dir / "zeros");
  ASSERT_FALSE(zeros);
  EXPECT_EQ(zeros.error().message(), "bad magic");

  // A header claiming another length than the file has.
  ASSERT_TRUE(create_pool_file(dir / "grown", {65'536, std::nullopt}));
  // The file grows to 69,632 bytes while its header still says 65,536. A file that is too long is
  // refused as well, since the two lengths must agree exactly.
  fs::resize_file(dir / "grown", 65'536 + 4096);
  EXPECT_EQ(open_pool_file(dir / "grown").error().message(), "invalid file size");
}

TEST(OpenPool, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  // A plain blocking read-only open of a FIFO waits until some process opens it for writing. None
  // does here, so such an open would stall the whole test run.
  ASSERT_EQ(::mkfifo((dir / "fifo.tarnwick").c_str(), 0600), 0);
  fs::create_directory(dir / "dir.tarnwick");
  for (const char* name : {"fifo.tarnwick", "dir.tarnwick"}) {
    auto r = open_pool_file(dir / name);  // must not hang on the FIFO
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Io) << name;
    EXPECT_EQ(r.error().message(), "pool path is not a regular file") << name;
  }
}

TEST(DeletePool, RemovesTheFileAndRefusesAReplacedPath) {
  TempDir dir;
  const fs::path path = dir / "d.tarnwick";
  ASSERT_TRUE(create_pool_file(path, {65'536, std::nullopt}));
  ASSERT_TRUE(delete_pool_file(path));
  EXPECT_FALSE(fs::exists(path));
  auto again = delete_pool_file(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::NotFound);

  // The identity check the delete relies on: a handle on the old file and a
  // path that now names a new one.
  ASSERT_TRUE(create_pool_file(path, {65'536, std::nullopt}));
  // The open handle keeps the removed file's inode in use. The file created next therefore cannot
  // be given the same inode number and pass for the old one.
  auto old_handle = platform::open_file(path, O_RDONLY);
  ASSERT_TRUE(old_handle);
  ASSERT_TRUE(check_path_identity(*old_handle, path));
  fs::remove(path);
  ASSERT_TRUE(create_pool_file(path, {65'536, std::nullopt}));
  auto r = check_path_identity(*old_handle, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(r.error().message(), "pool path now refers to a different file");
  EXPECT_EQ(r.error().hint(), "Open the pool again before writing.");
  EXPECT_EQ(r.error().path(), path);
}

TEST(DeletePool, RemovesOnlyAFileThatOpensAsAPool) {
  TempDir dir;
  const std::string text = "meeting notes\n";
  struct Case {
    const char* name;
    std::string content;
  };
  // Three ways of not being a pool: a few bytes of text, no bytes at all, and 8192 bytes that are
  // long enough but hold no header. They share one message, and the file must survive each
  // refusal.
  for (const Case& c : {Case{"text", text}, Case{"empty", ""}, Case{"page of junk", std::string(8192, 'j')}}) {
    const fs::path path = dir / c.name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the delete looks at the file.
    std::ofstream(path) << c.content;
    auto r = delete_pool_file(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt) << c.name;
    EXPECT_EQ(r.error().message(), "not a pool file; nothing was deleted") << c.name;
    EXPECT_EQ(r.error().path(), path) << c.name;
    EXPECT_TRUE(fs::exists(path)) << c.name;
  }
  fs::create_directory(dir / "sub.tarnwick");
  auto r = delete_pool_file(dir / "sub.tarnwick");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(dir / "sub.tarnwick"));
}

TEST(PoolIdentity, WriterLockFailsOnceThePathNamesAnotherFile) {
  TempDir dir;
  const fs::path path = dir / "p.tarnwick";
  auto pool = create_pool_file(path, {65'536, std::nullopt});
  ASSERT_TRUE(pool);
  // The returned guard is a temporary and is released within this statement. If it were kept, the
  // delete below would have to wait for it.
  ASSERT_TRUE(lock_writer(*pool));
  ASSERT_TRUE(delete_pool_file(path));
  // The handle is still open and its mapping still works, so only a fresh look at the path can
  // show that the file is gone. Without that look a writer would append to a file nobody can open
  // any more.
  auto gone = lock_writer(*pool);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
  ASSERT_TRUE(create_pool_file(path, {65'536, std::nullopt}));
  auto replaced = lock_writer(*pool);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "pool path now refers to a different file");
  EXPECT_FALSE(check_pool_identity(*pool));
}

// Whether another open file description could take `op` right now.
bool lock_free_for(const fs::path& path, int op) {
  // A flock belongs to an open file description, so the file is opened anew here. A descriptor
  // inherited over a fork would share the holder's lock and find no conflict.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // LOCK_NB makes a conflict return at once instead of waiting. A lock that is obtained goes away
  // with the close below, so the probe leaves nothing held.
  bool free = ::flock(fd, op | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(PoolLocks, SnapshotIsSharedAndWriterIsExclusiveAcrossProcesses) {
  TempDir dir;
  const fs::path path = dir / "l.tarnwick";
  auto pool = create_pool_file(path, {65'536, std::nullopt});
  ASSERT_TRUE(pool);
  {
    auto guard = lock_snapshot(*pool);
    ASSERT_TRUE(guard);
    // The child turns the expected outcome into exit status 0. Here the shared lock must be
    // granted; in the next line the exclusive one must be refused, so the two values are swapped.
    EXPECT_EQ(testing::exit_status_in_child([&] { return lock_free_for(path, LOCK_SH) ? 0 : 1; }), 0);
    EXPECT_EQ(testing::exit_status_in_child([&] { return lock_free_for(path, LOCK_EX) ? 1 : 0; }), 0);
  }
  {
    auto writer = lock_writer(*pool);
    ASSERT_TRUE(writer);
    EXPECT_EQ(testing::exit_status_in_child([&] { return lock_free_for(path, LOCK_SH) ? 1 : 0; }), 0);
  }
  // Both guards have gone out of scope, so even an exclusive lock must be free. This would catch a
  // guard that fails to unlock.
  EXPECT_EQ(testing::exit_status_in_child([&] { return lock_free_for(path, LOCK_EX) ? 0 : 1; }), 0);
}

// Threads that share one descriptor are not kept apart by flock, which treats them as the same
// holder. The pool therefore has to exclude its own threads as well as other processes.
TEST(PoolLocks, ThreadsOfOnePoolExcludeEachOther) {
  TempDir dir;
  auto pool = create_pool_file(dir / "t.tarnwick", {65'536, std::nullopt});
  ASSERT_TRUE(pool);
  using namespace std::chrono_literals;
  std::optional<WriterLock> writer;
  {
    auto w = lock_writer(*pool);
    ASSERT_TRUE(w);
    // The lock moves into the optional so that it can be released at a chosen moment. The
    // moved-from guard dies at the end of this block and must not unlock.
    writer.emplace(std::move(*w));
  }
  auto second_writer = std::async(std::launch::async, [&] { return lock_writer(*pool).has_value(); });
  auto reader = std::async(std::launch::async, [&] { return snapshot_header(*pool).has_value(); });
  // This check and the next must stay EXPECT. An early return would destroy the two futures before
  // the writer, and a future from std::async waits in its destructor for a thread that is itself
  // waiting for this lock.
  EXPECT_EQ(second_writer.wait_for(100ms), std::future_status::timeout);
  // The reader has already been waiting during the 100 ms above, so one more millisecond is
  // enough.
  EXPECT_EQ(reader.wait_for(1ms), std::future_status::timeout);
  // Must come before the two get() calls, which would otherwise wait forever. Each thread drops
  // its own lock within its lambda, so it does not matter which of them goes first.
  writer.reset();
  EXPECT_TRUE(second_writer.get());
  EXPECT_TRUE(reader.get());
}

TEST(PoolLocks, DeleteWaitsForAReaderInAnotherProcess) {
  TempDir dir;
  const fs::path path = dir / "w.tarnwick";
  auto pool = create_pool_file(path, {65'536, std::nullopt});
  ASSERT_TRUE(pool);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Taken before the fork, so the delete in the child cannot slip in ahead of it. The child also
  // inherits the locked description, so closing the parent's descriptor alone would not free the
  // lock; it has to be unlocked.
  auto guard = lock_snapshot(*pool);
  ASSERT_TRUE(guard);
  pid_t child = ::fork();
  // The child reports that it is about to delete and then leaves through _exit, which skips
  // destructors and exit handlers. Otherwise it could clean up the directory or print test results
  // that belong to the parent.
  if (child == 0) {
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::_exit(delete_pool_file(path) ? 0 : 1);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // The byte from the pipe shows only that the child has reached the delete. This check shows that
  // it is really blocked on the lock, without which the file's existence below would prove
  // nothing.
  ASSERT_TRUE(lock_waiter_seen(path)) << "the delete never waited for the snapshot";
  EXPECT_TRUE(fs::exists(path));  // still waiting for our snapshot
  { auto release = std::move(*guard); }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(path));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(SnapshotLock, UnwindingHolderMakesItUnavailableForThatPoolOnly) {
  TempDir dir;
  const fs::path path = dir / "s.tarnwick";
  auto pool = create_pool_file(path, {65'536, std::nullopt});
  ASSERT_TRUE(pool);
  try {
    auto guard = lock_snapshot(*pool);
    ASSERT_TRUE(guard);
    // The guard is destroyed while this exception is unwinding the stack. That is what marks the
    // lock as unavailable; a guard released in the normal way, as in the tests above, leaves it
    // usable.
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  auto r = snapshot_header(*pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(r.error().message(), "pool snapshot lock is unavailable");
  EXPECT_FALSE(r.error().path());
  // The file lock was released, and another handle is unaffected.
  auto other = open_pool_file(path);
  // The mark lives in the handle and not in the file: a second handle on the same path opens and
  // takes its snapshot as usual.
  ASSERT_TRUE(other);
  EXPECT_TRUE(snapshot_header(*other));
}

TEST(PoolNames, ResolveToPaths) {
  const fs::path dir = "/pools";
  struct Case {
    std::string name;
    std::string path;  // empty: error
    std::string message;
  };
  const std::string invalid = "pool name must be nonempty and must not contain NUL or a path prefix";
  const std::string separator = "pool name must not contain path separators";
  // The extension is added unless the name already ends with it, so ".." becomes "...tarnwick", an
  // ordinary file name and not the parent directory. The name with a NUL is built with an explicit
  // length of 3, because a plain literal would end at the NUL and pass as "a".
  for (const auto& c : std::vector<Case>{
           {"orders", "/pools/orders.tarnwick", ""},
           {"orders.tarnwick", "/pools/orders.tarnwick", ""},
           {".tarnwick", "/pools/.tarnwick", ""},
           {"..", "/pools/...tarnwick", ""},
           {"a.b", "/pools/a.b.tarnwick", ""},
           {"", "", invalid},
           {std::string("a\0b", 3), "", invalid},
           {"C:x", "", invalid},
           {"c:", "", invalid},
           {"\\\\server\\share", "", separator},
           {"a/b", "", separator},
           {"a\\b", "", separator},
           {"/abs", "", separator},
       }) {
    auto r = resolve_pool_target(PoolTarget::name(c.name), dir);
    if (c.path.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::Usage);
      EXPECT_EQ(r.error().message(), c.message) << c.name;
      EXPECT_FALSE(r.error().path() || r.error().hint());
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->string(), c.path);
    }
  }
  // A file target is used as it stands and is not joined to the pool directory.
  EXPECT_EQ(*resolve_pool_target(PoolTarget::file("x"), dir), fs::path("x"));
  auto remote = resolve_pool_target(PoolTarget::remote("https://h:1/p"), dir);
  EXPECT_EQ(remote.error().message(), "remote pool refs are not supported in v0");
  EXPECT_EQ(pool_target_to_string(PoolTarget::remote("https://h:1/p")), "https://h:1/p");
  // The byte 0xFF is not valid UTF-8 and comes out as U+FFFD, the three bytes EF BF BD. The
  // literal is split before "b" because a hex escape would otherwise take that letter as another
  // digit.
  EXPECT_EQ(pool_target_to_string(PoolTarget::file(fs::path(std::string("a\xff" "b")))), "a\xEF\xBF\xBD" "b");
}

TEST(PoolNames, DefaultDirectoryFollowsHome) {
  const char* saved = std::getenv("HOME");
  // A copy is needed: setenv and unsetenv may invalidate the pointer that getenv returned.
  std::string keep = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(default_pool_dir(), fs::path("/home/someone/.tarnwick/pools"));
  ::unsetenv("HOME");
  EXPECT_EQ(default_pool_dir(), fs::path(".tarnwick/pools"));
  EXPECT_TRUE(default_pool_dir().is_relative());
  // A HOME that was unset before stays unset. The checks above are EXPECTs, so a failure still
  // reaches this line and later tests see the old environment.
  if (saved) ::setenv("HOME", keep.c_str(), 1);
}

TEST(Notifier, IsNeverAvailable) {
  TempDir dir;
  const fs::path path = dir / "n.tarnwick";
  ASSERT_TRUE(create_pool_file(path, {65'536, std::nullopt}));
  const std::string name = pool_notifier_name(path);
  // The name is a 5-byte prefix and the 64 hex digits of a SHA-256 over the canonical path.
  // fs::canonical fails on a missing file, so the pool has to be created first.
  EXPECT_EQ(name, "twkm-" + sha256_hex(fs::canonical(path).string()));
  EXPECT_EQ(name.size(), 5u + 64u);
  // Any path that resolves to the same file gives the same name.
  EXPECT_EQ(pool_notifier_name(dir.path() / "." / "n.tarnwick"), name);
  EXPECT_FALSE(notifier_available(path));
  EXPECT_FALSE(notifier_available(dir / "missing"));
  EXPECT_FALSE(notify_pool_waiters(path));
  auto start = std::chrono::steady_clock::now();
  // The wait is given 10 seconds but has to return well before that, since there is nothing to
  // wait for. The limit of 5 seconds leaves room for a slow machine.
  EXPECT_EQ(wait_pool_notification(PoolNotifier{name}, std::chrono::milliseconds(10'000)), kNotifyUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
using core::Durability;
using core::ErrorKind;
using core::append_frame;
using core::check_pool_identity;
using core::create_pool_file;
using core::open_pool_file;
using core::read_frame_by_seq;
using core::scan_pool;

namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// A pool cut short under an open handle: every later operation through that
// handle is an error, and none ends the process by a fault on the mapping.
TEST(ShrunkPool, ReadsAndAppendsFailInsteadOfFaulting) {
  struct Case {
    const char* name;
    std::uint64_t cut_to;
  };
  for (const Case c : {Case{"emptied", 0}, Case{"cut mid-ring", 300'000}}) {
    TempDir dir;
    const fs::path path = dir / "cut.tarnwick";
    // Runs in a child because a fault that is not caught would end the process. Each step has its
    // own exit status from 10 to 17, so a failure names the step.
    int rc = testing::exit_status_in_child([&] {
      auto pool = create_pool_file(path, {1'048'576, std::nullopt});
      if (!pool) return 10;
      // Five payloads of 100,000 bytes put about 500,000 bytes into the ring. A cut at 300,000
      // therefore falls among the frames and takes the last ones away.
      const auto payload = testing::payload_bytes(1, 100'000);
      for (int i = 0; i < 5; ++i) testing::append_or_die(*pool, payload);
      // The file is cut through its path, so the open handle keeps a mapping of 1,048,576 bytes
      // whose tail no longer has a file behind it.
      if (::truncate(path.c_str(), static_cast<off_t>(c.cut_to)) != 0) return 11;
      // The append's own identity check sees the short file from its stat.
      auto appended = append_frame(*pool, payload, 7, Durability::Fast);
      // Corrupt means that the length was compared before the mapping was touched. This append
      // must come before the reads below, since after a fault the same call gives Io instead.
      if (appended || appended.error().kind() != ErrorKind::Corrupt) return 12;
      if (check_pool_identity(*pool)) return 13;
      // Reads that run into the missing pages: zeros or an error, never a signal.
      (void)read_frame_by_seq(*pool, 5);
      (void)scan_pool(*pool);
      // They faulted, so the handle is dead.
      if (!pool->map().faulted()) return 14;
      // Frame 1 lies below the 300,000-byte cut and its bytes are still there, yet it is refused
      // too: after one fault nothing more is read through this handle.
      auto read = read_frame_by_seq(*pool, 1);
      if (read || read.error().kind() != ErrorKind::Io) return 15;
      if (read.error().path() != path) return 16;
      appended = append_frame(*pool, payload, 7, Durability::Fast);
      if (appended || appended.error().kind() != ErrorKind::Io) return 17;
      return 0;
    });
    EXPECT_EQ(rc, 0) << c.name;
  }
}

// A fault on an address outside every pool mapping keeps its usual effect.
TEST(ShrunkPool, AForeignBusErrorStillEndsTheProcess) {
  TempDir dir;
  const fs::path path = dir / "foreign";
  {
    std::ofstream(path) << std::string(8192, 'x');
  }
  ASSERT_TRUE(create_pool_file(dir / "guarded.tarnwick", {65'536, std::nullopt}));
  int rc = testing::exit_status_in_child([&] {
    // A guarded mapping exists, so the handler is installed.
    auto pool = open_pool_file(dir / "guarded.tarnwick");
    if (!pool) return 10;
    int fd = ::open(path.c_str(), O_RDWR);
    // The mapping is made directly and not through a pool, so the handler does not know its
    // address. Volatile keeps the compiler from dropping the read below.
    auto* p = static_cast<volatile char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
    if (::ftruncate(fd, 0) != 0) return 11;
    return static_cast<int>(p[100]);
  });
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own handler came first and reports the fault.
  EXPECT_NE(rc, 'x');
  // Status 0 would mean that the read came back with a zero byte, and 'x' that it still saw the
  // old content. Neither may happen.
  EXPECT_NE(rc, 0);
#else
  // The child helper reports death by a signal as 128 plus the signal number.
  EXPECT_EQ(rc, 128 + SIGBUS);
#endif
}

// With no room left on the file system, a write into a hole of a sparse pool
// (one made by an older build or copied sparse) is an error, not a fault.
TEST(ShrunkPool, AppendIntoASparsePoolOnAFullDiskFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir;
  const fs::path source = dir / "source.tarnwick";
  ASSERT_TRUE(create_pool_file(source, {4 * 1'048'576, std::nullopt}));
  const auto bytes = testing::read_file_bytes(source);
  const fs::path mnt = dir / "mnt";
  fs::create_directory(mnt);
  int rc = testing::exit_status_in_child([&] {
    // The mount is made inside the child, so it does not appear in the parent. A status other than
    // 0 from the helper is passed on and sorted out below.
    if (int rc = testing::full_disk_with_sparse_pool(mnt, "sparse.tarnwick", bytes); rc != 0) return rc;
    const fs::path path = mnt / "sparse.tarnwick";
    auto pool = open_pool_file(path);
    if (!pool) return 55;
    const auto payload = testing::payload_bytes(3, 200'000);
    // Forty payloads of 200,000 bytes make 8,000,000 bytes, nearly twice the pool's 4,194,304. The
    // writes thus go round the whole ring and have to meet a hole; 57 means that none failed.
    for (int i = 0; i < 40; ++i) {
      auto appended = append_frame(*pool, payload, 1, Durability::Fast);
      // The first failed append decides the result. It has to be an Io error that comes from a
      // caught fault, not a refusal for some other reason.
      if (!appended) return appended.error().kind() == ErrorKind::Io && pool->map().faulted() ? 0 : 56;
    }
    return 57;
  });
  if (rc == 120 || rc == 121) GTEST_SKIP() << "no private mount namespace or tmpfs here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace tarnwick
