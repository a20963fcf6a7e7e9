/*
 * Checks the error record: how it is built step by step, turned into text, and searched for its
 * causes. The with_ steps chain on an Error and fill in optional parts; display prints the error's
 * own parts, while cause_texts and stdout_failure follow the attached source. The remaining tests
 * pin the mappings between kinds, names and errno values, and the error for an unsupported pool
 * version.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/error.hpp"

namespace tarnwick {
using core::Error;
using core::ErrorKind;
using core::IoCause;
using core::StdoutFailure;
using core::error_kind_from_name;
using core::error_kind_name;
using core::error_kind_short_text;
using core::io_error_kind;
using core::lock_error_kind;
using core::unsupported_version_error;

namespace {

TEST(ErrorRecord, DisplayBuildsPiecesInOrder) {
  EXPECT_EQ(Error(ErrorKind::Busy).display(), "Busy");
  // An empty message still counts as set, so the separator is printed; without a message the kind
  // stands alone.
  EXPECT_EQ(Error(ErrorKind::Io).with_message("").display(), "Io: ");
  Error full = Error(ErrorKind::Corrupt)
                   .with_message("bad")
                   .with_path("/tmp/p.tarnwick")
                   .with_seq(7)
                   .with_offset(64)
                   .with_hint("ignored")
                   .with_io_source(EIO);
  // The hint and the I/O source are left out of the text and have to be asked for separately.
  EXPECT_EQ(full.display(), "Corrupt: bad (path: /tmp/p.tarnwick) (seq: 7) (offset: 64)");
}

// There is a single source slot whatever the type of source: the URL cause replaces the JSON one
// instead of wrapping it.
TEST(ErrorRecord, BuilderStepsReplaceRatherThanNest) {
  Error e = Error(ErrorKind::Usage)
                .with_message("one")
                .with_message("two")
                .with_hint("h1")
                .with_hint("h2")
                .with_json_source("first")
                .with_url_source("second");
  EXPECT_EQ(*e.message(), "two");
  EXPECT_EQ(*e.hint(), "h2");
  ASSERT_EQ(e.cause_texts().size(), 1u);
  EXPECT_EQ(e.cause_texts()[0], "second");
}

TEST(ErrorRecord, ErrorSourceChainsInnerCauses) {
  Error inner = Error(ErrorKind::Io).with_message("inner").with_io_source(ENOSPC);
  Error outer = Error(ErrorKind::Internal).with_error_source(inner);
  auto causes = outer.cause_texts();
  ASSERT_EQ(causes.size(), 2u);
  // The list starts below the outer error, whose own text is not part of it, and goes from the
  // nearest cause to the deepest.
  EXPECT_EQ(causes[0], "Io: inner");
  EXPECT_NE(causes[1].find("No space left on device"), std::string::npos);
}

TEST(ErrorRecord, KindNamesAndShortTexts) {
  const std::pair<ErrorKind, const char*> table[] = {
      {ErrorKind::Internal, "internal error"},     {ErrorKind::Usage, "usage error"},
      {ErrorKind::NotFound, "not found"},          {ErrorKind::AlreadyExists, "already exists"},
      {ErrorKind::Busy, "resource is busy"},       {ErrorKind::Permission, "permission denied"},
      {ErrorKind::Corrupt, "corrupt data"},        {ErrorKind::Io, "i/o error"},
      {ErrorKind::RetentionGap, "retention gap"},
  };
  for (auto [kind, text] : table) {
    EXPECT_EQ(error_kind_short_text(kind), text);
    // Names must survive the round trip through text, while an unknown name gives no kind at all.
    EXPECT_EQ(error_kind_from_name(error_kind_name(kind)), kind);
  }
  EXPECT_FALSE(error_kind_from_name("Nope"));
}

TEST(ErrorRecord, IoAndLockKindMappings) {
  EXPECT_EQ(io_error_kind(ENOENT), ErrorKind::NotFound);
  EXPECT_EQ(io_error_kind(EACCES), ErrorKind::Permission);
  EXPECT_EQ(io_error_kind(EEXIST), ErrorKind::AlreadyExists);
  EXPECT_EQ(io_error_kind(EIO), ErrorKind::Io);
  EXPECT_EQ(lock_error_kind(13), ErrorKind::Permission);
  EXPECT_EQ(lock_error_kind(EWOULDBLOCK), ErrorKind::Busy);
  // Lock failures have their own mapping: ENOENT and EEXIST become plain Io here, although
  // io_error_kind gives each a kind of its own.
  EXPECT_EQ(lock_error_kind(ENOENT), ErrorKind::Io);
  EXPECT_EQ(lock_error_kind(EEXIST), ErrorKind::Io);
}

TEST(ErrorRecord, UnsupportedVersion) {
  Error e = unsupported_version_error(2);
  EXPECT_EQ(e.display(), "Usage: unsupported pool format version 2 (supported: 3)");
  EXPECT_EQ(*e.hint(),
            "Upgrade tarnwick or migrate the pool (export/import). Run `tarnwick doctor <pool>` for guidance.");
  // The function is given only the version number, so the error carries no path.
  EXPECT_FALSE(e.path());
}

TEST(ErrorRecord, StdoutFailureIsFoundInChain) {
  Error e = Error(ErrorKind::Io)
                .with_message("failed to write stdout")
                .with_stdout_failure_source(StdoutFailure(true, std::make_shared<IoCause>(EPIPE)));
  ASSERT_NE(e.stdout_failure(), nullptr);
  EXPECT_TRUE(e.stdout_failure()->closed());
  // The stdout failure adds no text of its own; only the EPIPE cause it wraps appears.
  EXPECT_EQ(e.cause_texts(), std::vector<std::string>{IoCause(EPIPE).display()});
}

}  // namespace
}  // namespace tarnwick
