// The one error record every fallible operation returns.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::core {

enum class ErrorKind : std::uint8_t {
  Internal = 0,
  Usage = 1,
  NotFound = 2,
  AlreadyExists = 3,
  Busy = 4,
  Permission = 5,
  Corrupt = 6,
  Io = 7,
  RetentionGap = 8,
};

inline constexpr int kErrorKindCount = 9;

// "NotFound" and the like: the Display text, and the name used on the wire.
std::string_view error_kind_name(ErrorKind kind);
// "not found" and the like: shown when a record has no message.
std::string_view error_kind_short_text(ErrorKind kind);
// Inverse of error_kind_name; nothing for an unknown name.
std::optional<ErrorKind> error_kind_from_name(std::string_view name);

// What kind of cause a record holds; decides nothing but lets callers ask.
enum class CauseType : std::uint8_t {
  Io,
  Json,
  Yaml,
  Url,
  Utf8,
  Utf8String,
  Nul,
  TimeParse,
  TimeFormat,
  SystemTime,
  ParseInt,
  Base64,
  Pem,
  Certificate,
  Tls,
  Http,
  Transport,
  Join,
  StdoutFailure,
  Error,
  Other,
};

class Error;

// One link of a cause chain. Immutable once built, so chains are shared
// between copies of a record and may cross threads.
class Cause {
 public:
  virtual ~Cause() = default;
  virtual CauseType type() const = 0;
  virtual std::string display() const = 0;
  virtual std::shared_ptr<const Cause> source() const { return nullptr; }
};

// An operating-system I/O failure, classified by its errno value.
class IoCause final : public Cause {
 public:
  // `code` is an errno value; `text` overrides the system's text when given.
  explicit IoCause(int code, std::string text = {});
  CauseType type() const override { return CauseType::Io; }
  std::string display() const override;
  int code() const { return code_; }

 private:
  int code_;
  std::string text_;
};

// Any cause that is a text from a library (JSON, YAML, URL, TLS ...),
// optionally with a cause of its own.
class TextCause final : public Cause {
 public:
  TextCause(CauseType type, std::string text, std::shared_ptr<const Cause> source = nullptr)
      : type_(type), text_(std::move(text)), source_(std::move(source)) {}
  CauseType type() const override { return type_; }
  std::string display() const override { return text_; }
  std::shared_ptr<const Cause> source() const override { return source_; }

 private:
  CauseType type_;
  std::string text_;
  std::shared_ptr<const Cause> source_;
};

// A failed write to standard output; `closed` when the reader went away.
// The source is the system error of a plain write, or the whole error of a
// Lite3 writer (which may itself hold the system error).
class StdoutFailure final : public Cause {
 public:
  StdoutFailure(bool closed, std::shared_ptr<const Cause> source)
      : closed_(closed), source_(std::move(source)) {}
  CauseType type() const override { return CauseType::StdoutFailure; }
  std::string display() const override { return source_ ? source_->display() : std::string(); }
  std::shared_ptr<const Cause> source() const override { return source_; }
  bool closed() const { return closed_; }
  // The system error when the source is one, else null.
  std::shared_ptr<const IoCause> io() const { return std::dynamic_pointer_cast<const IoCause>(source_); }

 private:
  bool closed_;
  std::shared_ptr<const Cause> source_;
};

// Display texts of a cause chain, outermost first. A StdoutFailure shows
// its source's text as its own, so that text is listed once, for the source.
std::vector<std::string> cause_chain_texts(const std::shared_ptr<const Cause>& cause);

// Categories of I/O failures the kind mappings look at.
enum class IoCategory : std::uint8_t { NotFound, PermissionDenied, AlreadyExists, WouldBlock, Other };
IoCategory io_category(int code);

class Error {
 public:
  explicit Error(ErrorKind kind = ErrorKind::Internal) : kind_(kind) {}

  ErrorKind kind() const { return kind_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::optional<std::string>& hint() const { return hint_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  std::optional<std::uint64_t> seq() const { return seq_; }
  std::optional<std::uint64_t> offset() const { return offset_; }
  const std::shared_ptr<const Cause>& source() const { return source_; }

  // Builder steps: each replaces what was there before.
  Error with_kind(ErrorKind kind) &&;
  Error with_message(std::string_view text) &&;
  Error with_hint(std::string_view text) &&;
  Error with_path(const std::filesystem::path& path) &&;
  Error with_seq(std::uint64_t seq) &&;
  Error with_offset(std::uint64_t offset) &&;
  Error with_io_source(int errno_code) &&;
  Error with_io_source(std::shared_ptr<const IoCause> cause) &&;
  Error with_json_source(std::string_view text) &&;
  Error with_yaml_source(std::string_view text) &&;
  Error with_url_source(std::string_view text) &&;
  Error with_utf8_source(std::string_view text) &&;
  Error with_utf8_string_source(std::string_view text) &&;
  Error with_nul_source(std::string_view text) &&;
  Error with_time_parse_source(std::string_view text) &&;
  Error with_system_time_source(std::string_view text) &&;
  Error with_parse_int_source(std::string_view text) &&;
  Error with_pem_source(std::string_view text) &&;
  Error with_certificate_source(std::string_view text) &&;
  Error with_tls_source(std::string_view text) &&;
  Error with_transport_source(std::string_view text) &&;
  Error with_join_source(std::string_view text) &&;
  Error with_stdout_failure_source(StdoutFailure failure) &&;
  Error with_error_source(Error inner) &&;
  Error with_source(std::shared_ptr<const Cause> cause) &&;

  // Lvalue forms, for records held in a variable.
  Error& set_message(std::string_view text);
  Error& set_hint(std::string_view text);
  Error& set_path(const std::filesystem::path& path);

  // Display text: kind name, ": message", " (path: …)", " (seq: …)", " (offset: …)".
  std::string display() const;
  // Debug form: every field by name, in declaration order.
  std::string debug() const;
  // Display texts of the whole cause chain, outermost first.
  std::vector<std::string> cause_texts() const;
  // The StdoutFailure anywhere in the chain, if any.
  const StdoutFailure* stdout_failure() const;
  // The kind's short text when the record has no message.
  std::string message_or_short_text() const;

 private:
  ErrorKind kind_;
  std::optional<std::string> message_;
  std::optional<std::string> hint_;
  std::optional<std::filesystem::path> path_;
  std::optional<std::uint64_t> seq_;
  std::optional<std::uint64_t> offset_;
  std::shared_ptr<const Cause> source_;
};

// An Error used as the cause of another.
class ErrorCause final : public Cause {
 public:
  explicit ErrorCause(Error error) : error_(std::move(error)) {}
  CauseType type() const override { return CauseType::Error; }
  std::string display() const override { return error_.display(); }
  std::shared_ptr<const Cause> source() const override { return error_.source(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string_view message) {
  return std::unexpected<Error>(Error(kind).with_message(message));
}

// Kind of an ordinary file operation's failure.
ErrorKind io_error_kind(int errno_code);
// Kind of a whole-file lock failure.
ErrorKind lock_error_kind(int errno_code);
// The error for a pool file of another format version.
Error unsupported_version_error(std::uint32_t version);

// Error of the I/O kind with the path and errno as source; message optional.
Error io_error(int errno_code, const std::filesystem::path& path, std::string_view message = {});
Error lock_error(int errno_code, const std::filesystem::path& path);

// Why a bounded wait for a pool lock gave up, when `error` says it did: its
// deadline passed, or its cancel flag was raised.
enum class LockWaitEnd : std::uint8_t { None, Deadline, Cancelled };
LockWaitEnd lock_wait_end(const Error& error);

}  // namespace tarnwick::core
