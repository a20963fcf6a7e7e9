/*
 * Builds error records step by step, turns errno values into error kinds, and renders records and
 * their cause chains as text. An errno first passes through io_category, and then one of two
 * mappings picks the kind, depending on whether a file operation or a lock failed. The builder
 * steps consume the record and hand it on, while the cause hangs off it as a shared linked chain
 * that the text and lookup functions walk from the outside in. lock_error and lock_wait_end are a
 * pair: the first stores the errno that the second reads back.
 */
#include "core/error.hpp"

#include "platform/file.hpp"

#include <array>
#include <cerrno>
#include <cstring>

namespace tarnwick::core {

namespace {

struct KindText {
  std::string_view name;
  std::string_view short_text;
};

// Indexed by the numeric value of ErrorKind, so the rows must stay in the enum's order; a new kind
// needs a row here and a higher kErrorKindCount.
constexpr std::array<KindText, kErrorKindCount> kKindTexts{{
    {"Internal", "internal error"},
    {"Usage", "usage error"},
    {"NotFound", "not found"},
    {"AlreadyExists", "already exists"},
    {"Busy", "resource is busy"},
    {"Permission", "permission denied"},
    {"Corrupt", "corrupt data"},
    {"Io", "i/o error"},
    {"RetentionGap", "retention gap"},
}};

// Escapes only quotes and backslashes, so a\b becomes "a\\b"; a line break or other control
// character passes through as it is.
std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) { return kKindTexts[static_cast<int>(kind)].name; }

std::string_view error_kind_short_text(ErrorKind kind) {
  return kKindTexts[static_cast<int>(kind)].short_text;
}

// The match is exact and case-sensitive: "Busy" is found at index 4, "busy" gives nothing.
std::optional<ErrorKind> error_kind_from_name(std::string_view name) {
  for (int i = 0; i < kErrorKindCount; ++i) {
    if (kKindTexts[i].name == name) return static_cast<ErrorKind>(i);
  }
  return std::nullopt;
}

IoCause::IoCause(int code, std::string text) : code_(code), text_(std::move(text)) {}

std::string IoCause::display() const {
  // An empty text means none was given, so the system's wording is looked up from the code at each
  // display.
  if (!text_.empty()) return text_;
  return platform::system_error_text(code_);
}

IoCategory io_category(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return IoCategory::NotFound;
    case EACCES:
    case EPERM:
      return IoCategory::PermissionDenied;
    case EEXIST:
      return IoCategory::AlreadyExists;
    case EWOULDBLOCK:
      return IoCategory::WouldBlock;
    default:
      return IoCategory::Other;
  }
}

// Each builder step moves the whole record into its result, so steps chain on a temporary; a
// record held in a variable needs std::move first and must be used through the result afterwards.
Error Error::with_kind(ErrorKind kind) && {
  kind_ = kind;
  return std::move(*this);
}
Error Error::with_message(std::string_view text) && {
  message_ = std::string(text);
  return std::move(*this);
}
Error Error::with_hint(std::string_view text) && {
  hint_ = std::string(text);
  return std::move(*this);
}
Error Error::with_path(const std::filesystem::path& path) && {
  path_ = path;
  return std::move(*this);
}
Error Error::with_seq(std::uint64_t seq) && {
  seq_ = seq;
  return std::move(*this);
}
Error Error::with_offset(std::uint64_t offset) && {
  offset_ = offset;
  return std::move(*this);
}
// A record holds one direct cause, so a second source step drops the first instead of linking to
// it.
Error Error::with_source(std::shared_ptr<const Cause> cause) && {
  source_ = std::move(cause);
  return std::move(*this);
}
Error Error::with_io_source(int errno_code) && {
  return std::move(*this).with_source(std::make_shared<IoCause>(errno_code));
}
Error Error::with_io_source(std::shared_ptr<const IoCause> cause) && {
  return std::move(*this).with_source(std::move(cause));
}

// Each generated method stores the text in a TextCause that has no cause of its own, so the chain
// ends there.
#define TARNWICK_TEXT_SOURCE(fn, type)                                          \
  Error Error::fn(std::string_view text) && {                                   \
    return std::move(*this).with_source(                                        \
        std::make_shared<TextCause>(CauseType::type, std::string(text)));      \
  }
TARNWICK_TEXT_SOURCE(with_json_source, Json)
TARNWICK_TEXT_SOURCE(with_yaml_source, Yaml)
TARNWICK_TEXT_SOURCE(with_url_source, Url)
TARNWICK_TEXT_SOURCE(with_utf8_source, Utf8)
TARNWICK_TEXT_SOURCE(with_utf8_string_source, Utf8String)
TARNWICK_TEXT_SOURCE(with_nul_source, Nul)
TARNWICK_TEXT_SOURCE(with_time_parse_source, TimeParse)
TARNWICK_TEXT_SOURCE(with_system_time_source, SystemTime)
TARNWICK_TEXT_SOURCE(with_parse_int_source, ParseInt)
TARNWICK_TEXT_SOURCE(with_pem_source, Pem)
TARNWICK_TEXT_SOURCE(with_certificate_source, Certificate)
TARNWICK_TEXT_SOURCE(with_tls_source, Tls)
TARNWICK_TEXT_SOURCE(with_transport_source, Transport)
TARNWICK_TEXT_SOURCE(with_join_source, Join)
#undef TARNWICK_TEXT_SOURCE

Error Error::with_stdout_failure_source(StdoutFailure failure) && {
  return std::move(*this).with_source(std::make_shared<StdoutFailure>(std::move(failure)));
}
// The inner record keeps its own causes: ErrorCause passes on their source, so a chain walk goes
// straight through it.
Error Error::with_error_source(Error inner) && {
  return std::move(*this).with_source(std::make_shared<ErrorCause>(std::move(inner)));
}

Error& Error::set_message(std::string_view text) {
  message_ = std::string(text);
  return *this;
}
Error& Error::set_hint(std::string_view text) {
  hint_ = std::string(text);
  return *this;
}
Error& Error::set_path(const std::filesystem::path& path) {
  path_ = path;
  return *this;
}

// The hint and the cause are left out. A NotFound record with message "no pool" and seq 7 reads
// "NotFound: no pool (seq: 7)".
std::string Error::display() const {
  std::string out(error_kind_name(kind_));
  if (message_) {
    out += ": ";
    out += *message_;
  }
  if (path_) {
    out += " (path: ";
    out += path_->string();
    out += ")";
  }
  if (seq_) out += " (seq: " + std::to_string(*seq_) + ")";
  if (offset_) out += " (offset: " + std::to_string(*offset_) + ")";
  return out;
}

std::string Error::debug() const {
  auto opt_text = [](const std::optional<std::string>& v) {
    return v ? "Some(" + quote_debug(*v) + ")" : std::string("None");
  };
  auto opt_num = [](std::optional<std::uint64_t> v) {
    return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
  };
  std::string out = "Error { kind: ";
  out += error_kind_name(kind_);
  out += ", message: " + opt_text(message_);
  out += ", hint: " + opt_text(hint_);
  out += ", path: " + (path_ ? "Some(" + quote_debug(path_->string()) + ")" : std::string("None"));
  out += ", seq: " + opt_num(seq_);
  out += ", offset: " + opt_num(offset_);
  // Only the outermost cause is shown here; cause_texts lists the deeper ones.
  out += ", source: " + (source_ ? "Some(" + quote_debug(source_->display()) + ")" : std::string("None"));
  out += " }";
  return out;
}

std::vector<std::string> cause_chain_texts(const std::shared_ptr<const Cause>& cause) {
  std::vector<std::string> out;
  for (auto c = cause; c; c = c->source()) {
    // Skipping happens only when there is a source to speak for it; a StdoutFailure without one is
    // still listed, with an empty text.
    if (c->type() == CauseType::StdoutFailure && c->source()) continue;
    out.push_back(c->display());
  }
  return out;
}

std::vector<std::string> Error::cause_texts() const { return cause_chain_texts(source_); }

const StdoutFailure* Error::stdout_failure() const {
  for (auto c = source_; c; c = c->source()) {
    // The cast relies on type(), so no other Cause class may report StdoutFailure. The pointer is
    // borrowed and lives only as long as something holds the chain.
    if (c->type() == CauseType::StdoutFailure) return static_cast<const StdoutFailure*>(c.get());
  }
  return nullptr;
}

std::string Error::message_or_short_text() const {
  return message_ ? *message_ : std::string(error_kind_short_text(kind_));
}

ErrorKind io_error_kind(int errno_code) {
  switch (io_category(errno_code)) {
    case IoCategory::NotFound:
      return ErrorKind::NotFound;
    case IoCategory::PermissionDenied:
      return ErrorKind::Permission;
    case IoCategory::AlreadyExists:
      return ErrorKind::AlreadyExists;
    // WouldBlock lands here too: outside of locking it is a plain I/O error, not Busy.
    default:
      return ErrorKind::Io;
  }
}

ErrorKind lock_error_kind(int errno_code) {
  // EPERM (1) and EACCES (13) are the raw codes that mean permission.
  if (errno_code == 1 || errno_code == 13) return ErrorKind::Permission;
  switch (io_category(errno_code)) {
    case IoCategory::PermissionDenied:
      return ErrorKind::Permission;
    case IoCategory::WouldBlock:
      return ErrorKind::Busy;
    // Unlike io_error_kind, a missing or already existing file counts as Io here, so ENOENT from a
    // lock call is not reported as NotFound.
    default:
      return ErrorKind::Io;
  }
}

Error unsupported_version_error(std::uint32_t version) {
  return Error(ErrorKind::Usage)
      .with_message("unsupported pool format version " + std::to_string(version) + " (supported: 3)")
      .with_hint("Upgrade tarnwick or migrate the pool (export/import). Run `tarnwick doctor <pool>` for guidance.");
}

Error io_error(int errno_code, const std::filesystem::path& path, std::string_view message) {
  Error e(io_error_kind(errno_code));
  // An empty message stays unset, so that message_or_short_text can fall back to the kind's text.
  if (!message.empty()) e.set_message(message);
  return std::move(e).with_path(path).with_io_source(errno_code);
}

Error lock_error(int errno_code, const std::filesystem::path& path) {
  // Checked before the general mapping, which would make both codes Io; lock_wait_end looks only
  // at Busy records and needs the errno kept as the direct source.
  if (errno_code == ETIMEDOUT || errno_code == ECANCELED) {
    return Error(ErrorKind::Busy)
        .with_message("stopped waiting for the pool lock")
        .with_path(path)
        .with_io_source(errno_code);
  }
  return Error(lock_error_kind(errno_code)).with_path(path).with_io_source(errno_code);
}

LockWaitEnd lock_wait_end(const Error& error) {
  if (error.kind() != ErrorKind::Busy) return LockWaitEnd::None;
  // Only the direct source is examined, so a lock error wrapped inside another record gives None,
  // as does a record without a source. Busy from EWOULDBLOCK also ends as None, because no wait
  // was cut short.
  const auto* io = dynamic_cast<const IoCause*>(error.source().get());
  if (!io) return LockWaitEnd::None;
  if (io->code() == ETIMEDOUT) return LockWaitEnd::Deadline;
  if (io->code() == ECANCELED) return LockWaitEnd::Cancelled;
  return LockWaitEnd::None;
}

}  // namespace tarnwick::core
