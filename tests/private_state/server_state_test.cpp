// Server state files: strict reads, atomic commits, and the errors callers
// show.
#include "server_state/server_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/state_reader.hpp"
#include "private_state/fixture.hpp"

namespace tarnwick::testing {
using core::CauseType;
using core::Error;
using core::ErrorKind;

namespace {

namespace fs = std::filesystem;
namespace ss = server_state;

// Compares the message in full and the path exactly; std::nullopt states that the error must carry
// no path. The debug text is attached so that a mismatch also shows the causes.
void expect_error(const Error& error, ErrorKind kind, const std::string& message,
                  const std::optional<fs::path>& path) {
  EXPECT_EQ(error.kind(), kind) << error.debug();
  EXPECT_EQ(error.message(), message) << error.debug();
  EXPECT_EQ(error.path(), path) << error.debug();
}

// The placeholder avoids calling front() on an empty list and makes a missing cause readable in
// the failure output.
std::string first_cause(const Error& error) {
  auto texts = error.cause_texts();
  return texts.empty() ? std::string("(none)") : texts.front();
}

TEST(ServerStateRead, AMissingFileIsAnIoError) {
  TempDir t;
  auto read = api::read_state_document(t / "keys.json");
  ASSERT_FALSE(read);
  expect_error(read.error(), ErrorKind::Io, "failed to read server state", t / "keys.json");
  // The error's own message says which operation failed, and the system's reason sits beneath it
  // as the first cause.
  EXPECT_EQ(first_cause(read.error()), "No such file or directory (os error 2)");
}

TEST(ServerStateRead, OneDocumentWithOnlyWhitespaceAfterIt) {
  struct Case {
    std::string text;
    bool parses;
  };
  // Spaces, tabs and line ends may surround the document, but a form feed is not JSON whitespace.
  // A byte order mark, bytes that are not UTF-8 and a trailing comma are refused. A repeated name
  // is refused at any depth tried here, even with another member between, while the same name in
  // two sibling objects is fine.
  const Case cases[] = {
      {"[]  \n", true},
      {"\t{\"a\":[1,{\"b\":null}]}\r\n", true},
      {"{\"a\":{\"x\":1},\"b\":{\"x\":2}}", true},
      {"[]x", false},
      {"[] []", false},
      {"[]\n\f", false},
      {"", false},
      {"  ", false},
      {"[1,]", false},
      {"\xEF\xBB\xBF[]", false},
      {"[\"\xff\"]", false},
      {"{\"a\":1,\"a\":1}", false},
      {"[{\"k\":{\"x\":1,\"y\":2,\"x\":3}}]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir t;
    write_text(t / "keys.json", c.text);
    auto read = api::read_state_document(t / "keys.json");
    EXPECT_EQ(read.has_value(), c.parses) << (read ? read->dump() : read.error().debug());
    if (!read) {
      expect_error(read.error(), ErrorKind::Corrupt, "invalid server state", t / "keys.json");
      // Stops the test before the next line would dereference a missing source.
      ASSERT_TRUE(read.error().source());
      EXPECT_EQ(read.error().source()->type(), CauseType::Json);
    }
  }
  TempDir t;
  write_text(t / "dup.json", "{\"name\":1,\"name\":2}");
  // nlohmann's parser by default accepts a repeated name without complaint, so this cause has to
  // come from an extra check, and it names the member.
  EXPECT_EQ(first_cause(api::read_state_document(t / "dup.json").error()), "duplicate member \"name\"");
  write_text(t / "tree.json", "{\"b\":[1,{\"c\":true}],\"a\":\"x\"}");
  // nlohmann::json keeps members sorted by name, so the different order in the file does not
  // affect the comparison.
  EXPECT_EQ(api::read_state_document(t / "tree.json"), nlohmann::json::parse("{\"a\":\"x\",\"b\":[1,{\"c\":true}]}"));
}

TEST(ServerStateRead, ADecoderRefusalIsCorruptState) {
  TempDir t;
  write_text(t / "local.json", "\"127.0.0.1:8080\"");
  // A decoder returns either the value or a text, and that text becomes the first cause of the
  // Corrupt error.
  auto as_text = [](const nlohmann::json& doc) -> std::expected<std::string, std::string> {
    if (!doc.is_string()) return std::unexpected(std::string("expected a string"));
    return doc.get<std::string>();
  };
  EXPECT_EQ(api::read_state_file<std::string>(t / "local.json", as_text), "127.0.0.1:8080");
  // A bare 8080 is valid JSON, a number, so the parser passes it and the refusal comes from the
  // decoder.
  write_text(t / "local.json", "8080");
  auto refused = api::read_state_file<std::string>(t / "local.json", as_text);
  ASSERT_FALSE(refused);
  expect_error(refused.error(), ErrorKind::Corrupt, "invalid server state", t / "local.json");
  EXPECT_EQ(first_cause(refused.error()), "expected a string");
}

TEST(ServerStateRead, UnsafeFilesAreNotRead) {
  TempDir t;
  // The content would parse, so the mode is the one thing wrong. The kind is Io and not Corrupt,
  // because the content was never judged.
  write_text(t / "keys.json", "[]", 0644);
  auto read = api::read_state_document(t / "keys.json");
  ASSERT_FALSE(read);
  expect_error(read.error(), ErrorKind::Io, "failed to read server state", t / "keys.json");
  EXPECT_EQ(first_cause(read.error()), "private state grants access to another user");
}

TEST(ServerStateWrite, RecordsAreWrittenCompactInTheirOwnOrder) {
  TempDir t;
  // ordered_json keeps the order of insertion; plain nlohmann::json would write "a" before "z".
  nlohmann::ordered_json record;
  record["z"] = 1;
  record["a"] = nlohmann::ordered_json::array({"x", nullptr});
  ASSERT_TRUE(ss::write_state_file(t / "identity.json", record));
  EXPECT_EQ(read_text(t / "identity.json"), "{\"z\":1,\"a\":[\"x\",null]}");
  EXPECT_EQ(mode_of(t / "identity.json"), 0600u);
  // A null record is written as the four characters `null`, not as an empty file, which the reader
  // would refuse.
  ASSERT_TRUE(ss::write_state_file(t / "result.json", nullptr));
  EXPECT_EQ(read_text(t / "result.json"), "null");
}

TEST(ServerStateWrite, ARecordThatCannotBeEncodedWritesNothing) {
  TempDir t;
  write_text(t / "oauth.json", "{}");
  nlohmann::ordered_json record;
  // These bytes cannot occur in UTF-8, and the library refuses to serialise such a string. The
  // failure belongs to the record and not to a file, so the error has no path.
  record["name"] = std::string("\xff\xfe");
  auto written = ss::write_state_file(t / "oauth.json", record);
  ASSERT_FALSE(written);
  expect_error(written.error(), ErrorKind::Internal, "failed to encode server state", std::nullopt);
  EXPECT_EQ(written.error().source()->type(), CauseType::Json);
  EXPECT_EQ(read_text(t / "oauth.json"), "{}");
  // No temporary file may remain either.
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"oauth.json"});
}

// The hook is a plain function with nowhere to keep state, so it leaves the path here; each commit
// overwrites it.
fs::path g_seen_temporary;
void remember_temporary(const fs::path& temporary) { g_seen_temporary = temporary; }

TEST(ServerStateCommit, TheTemporaryFileSitsBesideTheTargetAndGoes) {
  TempDir t;
  write_text(t / "keys.json", "[]");
  ASSERT_TRUE(ss::testing_hooks::commit_state_file(t / "keys.json", "[1]", remember_temporary));
  EXPECT_EQ(g_seen_temporary.parent_path(), t.path());
  // The random part is 8 bytes written as 16 hex digits, and it takes the place of the `.json`
  // extension.
  EXPECT_TRUE(std::regex_match(g_seen_temporary.filename().string(), std::regex("keys\\.tmp-[0-9a-f]{16}")))
      << g_seen_temporary;
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"keys.json"});
  EXPECT_EQ(read_text(t / "keys.json"), "[1]");
  EXPECT_EQ(mode_of(t / "keys.json"), 0600u);

  const auto first = g_seen_temporary;
  ASSERT_TRUE(ss::testing_hooks::commit_state_file(t / "keys.json", "[2]", remember_temporary));
  // Two commits of one target must use different names, so one that is still unfinished cannot
  // collide with the next.
  EXPECT_NE(g_seen_temporary, first);

  ASSERT_TRUE(ss::testing_hooks::commit_state_file(t / "lock", "", remember_temporary));
  EXPECT_TRUE(std::regex_match(g_seen_temporary.filename().string(), std::regex("lock\\.tmp-[0-9a-f]{16}")));
}

TEST(ServerStateCommit, TemporaryNamesReplaceTheExtension) {
  // Fixed bytes make the name predictable: each gives two lowercase digits, high half first, so
  // 0x01 becomes "01" with its zero kept.
  const std::array<std::uint8_t, 8> bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(ss::temporary_state_path("/s/keys.json", bytes), "/s/keys.tmp-0123456789abcdef");
  EXPECT_EQ(ss::temporary_state_path("/s/lock", bytes), "/s/lock.tmp-0123456789abcdef");
  // Just the last extension is replaced, so `a.b.json` keeps its `.b`.
  EXPECT_EQ(ss::temporary_state_path("/s/a.b.json", bytes), "/s/a.b.tmp-0123456789abcdef");
  // std::filesystem treats a leading dot as part of the name and not as an extension, so the
  // suffix is added and nothing is cut.
  EXPECT_EQ(ss::temporary_state_path("/s/.hidden", bytes), "/s/.hidden.tmp-0123456789abcdef");
}

TEST(ServerStateCommit, AFailedMoveRemovesTheTemporaryAndKeepsTheTarget) {
  TempDir t;
  // A directory cannot be replaced by a file, so the commit fails after a valid content was given,
  // and the listing shows that no temporary stays behind.
  make_dir(t / "keys.json");
  write_text(t / "keys.json/inside", "kept");
  auto committed = ss::commit_state_file(t / "keys.json", "[]");
  ASSERT_FALSE(committed);
  expect_error(committed.error(), ErrorKind::Io, "failed to commit server state", t / "keys.json");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"keys.json"});
  EXPECT_EQ(read_text(t / "keys.json/inside"), "kept");
}

TEST(ServerStateCommit, AnUnsafeTargetIsNotReplaced) {
  TempDir t;
  // The commit applies the target check of the file layer: a file its group can read is refused
  // and not quietly replaced by a private one.
  write_text(t / "keys.json", "old", 0640);
  auto committed = ss::commit_state_file(t / "keys.json", "new");
  ASSERT_FALSE(committed);
  expect_error(committed.error(), ErrorKind::Io, "failed to commit server state", t / "keys.json");
  EXPECT_EQ(first_cause(committed.error()), "private state grants access to another user");
  EXPECT_EQ(read_text(t / "keys.json"), "old");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"keys.json"});
}

// _exit runs no destructors, so the cleanup that follows a failed move does not happen, much as
// when the process is killed.
void stop_before_move(const fs::path&) { ::_exit(42); }

TEST(ServerStateCommit, AProcessStoppedBeforeTheMoveLeavesTheOldFileWhole) {
  TempDir t;
  write_text(t / "keys.json", "[\"old\"]");
  const auto target = t / "keys.json";
  // Runs in a child because the hook ends the process. Status 42 shows that the hook was reached;
  // 0 or 1 would mean that the commit returned.
  auto child = exit_status_in_child([&] {
    auto committed = ss::testing_hooks::commit_state_file(target, "[\"new\"]", stop_before_move);
    return committed ? 0 : 1;
  });
  ASSERT_EQ(child, 42);
  EXPECT_EQ(read_text(target), "[\"old\"]");
  auto names = names_in(t.path());
  ASSERT_EQ(names.size(), 2u);
  // names_in sorts, and "keys.j" comes before "keys.t", so the target is first and the stray file
  // second.
  EXPECT_EQ(names[0], "keys.json");
  EXPECT_TRUE(std::regex_match(names[1], std::regex("keys\\.tmp-[0-9a-f]{16}"))) << names[1];
  // The new text is already complete in the temporary at the time of the hook, so the move can
  // never expose a half-written target.
  EXPECT_EQ(read_text(t / names[1]), "[\"new\"]");
  // The next commit is not disturbed by the stray file.
  ASSERT_TRUE(ss::commit_state_file(target, "[\"next\"]"));
  EXPECT_EQ(read_text(target), "[\"next\"]");
}

TEST(ServerStatePaths, CheckingAStatePathBeforeItIsRead) {
  TempDir t;
  write_text(t / "real.json", "{}");
  EXPECT_TRUE(api::check_server_state_path(t / "real.json"));
  // The check accepts a private directory as well as a file.
  EXPECT_TRUE(api::check_server_state_path(t.path()));

  fs::create_symlink(t / "real.json", t / "keys.json");
  auto link = api::check_server_state_path(t / "keys.json");
  ASSERT_FALSE(link);
  expect_error(link.error(), ErrorKind::Permission, "server state must not be a symbolic link", t / "keys.json");
  // No deeper cause here: the link is refused for what it is. The widened file below does carry
  // the file layer's refusal as its cause.
  EXPECT_FALSE(link.error().source());

  write_text(t / "oauth.json", "{}", 0644);
  auto widened = api::check_server_state_path(t / "oauth.json");
  ASSERT_FALSE(widened);
  expect_error(widened.error(), ErrorKind::Permission, "server state must be private to its owner",
               t / "oauth.json");
  EXPECT_EQ(widened.error().hint(),
            "Review the state ownership and permissions before retrying; Tarnwick does not change unsafe existing "
            "state.");
  EXPECT_EQ(first_cause(widened.error()), "private state grants access to another user");
  // The check reports the wide mode and leaves it as it was, as the hint promises.
  EXPECT_EQ(mode_of(t / "oauth.json"), 0644u);

  auto missing = api::check_server_state_path(t / "gone.json");
  ASSERT_FALSE(missing);
  // A missing file is an Io error and not a Permission one, so callers can tell absent state from
  // exposed state.
  expect_error(missing.error(), ErrorKind::Io, "failed to inspect server state permissions", t / "gone.json");
}

TEST(ServerStatePaths, StateDirectoriesAndNewFiles) {
  TempDir t;
  // The pool directory is open to others on purpose: a private state directory may be made inside
  // it, although a private file may not.
  make_dir(t / "pool", 0755);
  const auto state = t / "pool/.tarnwick-serve";
  // For a directory, being absent is reported as Permission, unlike the missing file above, and
  // checking does not create it.
  auto checked_missing = api::check_server_state_dir(state);
  ASSERT_FALSE(checked_missing);
  expect_error(checked_missing.error(), ErrorKind::Permission, "server state must use a private directory",
               state);
  EXPECT_FALSE(fs::exists(state));

  // Builds the missing levels in one call. `state` is merely a level on the way, yet it too has to
  // come out as 0700.
  auto made = ss::create_server_state_dir(state / "service/registry");
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_EQ(made->dir(), state / "service/registry");
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_TRUE(api::check_server_state_dir(state));

  auto file = ss::create_server_state_file(state / "cert-0123456789abcdef.pem");
  ASSERT_TRUE(file) << file.error().debug();
  // Creation never reuses an existing file, even one this same function has just made.
  auto again = ss::create_server_state_file(state / "cert-0123456789abcdef.pem");
  ASSERT_FALSE(again);
  expect_error(again.error(), ErrorKind::Io, "failed to create server state", state / "cert-0123456789abcdef.pem");
  EXPECT_EQ(first_cause(again.error()), "File exists (os error 17)");

  // Widened after it was made, the directory is refused on the next call and not tightened back,
  // so the mode still reads 0755 at the end.
  ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
  auto unsafe = ss::create_server_state_dir(state);
  ASSERT_FALSE(unsafe);
  expect_error(unsafe.error(), ErrorKind::Permission, "failed to create private server state", state);
  EXPECT_EQ(unsafe.error().hint(),
            "Use a filesystem that supports private access. Review existing state ownership and permissions before "
            "retrying.");
  EXPECT_EQ(first_cause(unsafe.error()), "private state grants access to another user");
  EXPECT_EQ(mode_of(state), 0755u);
}

}  // namespace
}  // namespace tarnwick::testing
