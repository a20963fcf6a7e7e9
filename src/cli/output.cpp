#include "cli/output.hpp"
#include "core/json_dump.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "cli/lite3_frames.hpp"
#include "platform/file.hpp"

namespace tarnwick::cli {
using core::Cause;
using core::CauseType;
using core::Error;
using core::ErrorCause;
using core::ErrorKind;
using core::IoCause;
using core::Status;
using core::StdoutFailure;
using core::fail;

using api::Lite3FrameHeader;

namespace {

// The flush before each wait of a follower is hot: it lies beside the
// follow loop's other steps (see core/follow.cpp).
[[gnu::hot]] std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<bool>& threads_left_running() {
  static std::atomic<bool> left{false};
  return left;
}

// Serialises framed output and guards the once-per-process prefix. Marked
// failed when a holder unwinds abnormally, since the stream may then hold a
// partial frame.
struct Lite3OutputState {
  std::mutex mutex;
  bool failed = false;
  bool prefix_written = false;
};

Lite3OutputState& lite3_state() {
  static Lite3OutputState s;
  return s;
}

Error stdout_error(std::shared_ptr<const Cause> source, bool closed) {
  return Error(ErrorKind::Io)
      .with_message(kStdoutFailedMessage)
      .with_hint(kStdoutFailedHint)
      .with_stdout_failure_source(StdoutFailure(closed, std::move(source)));
}

[[gnu::hot]] Status stdout_status(int code) {
  if (code == 0) return {};
  return fail(stdout_error(std::make_shared<IoCause>(code), code == EPIPE));
}

// Output held back while standard output is redirected and a command has
// asked for it (StdoutBuffering); guarded by the standard-output lock.
constexpr std::size_t kStdoutHoldLimit = 64 * 1024;
struct StdoutHold {
  // Changed under the lock; read without it by writers to standard error,
  // which take the standard-output lock only while output may be held.
  std::atomic<int> holders{0};
  std::string bytes;
  // The errno of held output that a writer to standard error wrote out and
  // could not report; the next writer to standard output reports it.
  int unreported = 0;
  // Whether bytes or an unreported failure may be held: set under the lock
  // when either is, cleared when they are written out, and read without it
  // by a flush, so an idle follower's flush before each wait takes no lock.
  std::atomic<bool> waiting{false};
};

[[gnu::hot]] StdoutHold& stdout_hold() {
  static StdoutHold hold;
  return hold;
}

// Writes out what is held; the caller holds the standard-output lock. What
// could not be written is dropped with the error; after a failure nobody
// was told of, nothing more goes out and that failure is the result.
[[gnu::hot]] int drain_stdout_hold() {
  StdoutHold& hold = stdout_hold();
  if (hold.unreported != 0) {
    hold.bytes.clear();
    hold.waiting.store(false, std::memory_order_relaxed);
    return std::exchange(hold.unreported, 0);
  }
  int code = 0;
  if (!hold.bytes.empty()) {
    code = platform::write_all(STDOUT_FILENO, hold.bytes);
    hold.bytes.clear();
  }
  hold.waiting.store(false, std::memory_order_relaxed);
  return code;
}

// write_stdout under the standard-output lock: 0 or the errno.
int write_stdout_locked(std::string_view text, std::string_view more) {
  StdoutHold& hold = stdout_hold();
  const std::size_t size = text.size() + more.size();
  const bool held = hold.holders != 0;
  if (hold.unreported != 0 || (held && hold.bytes.size() + size > kStdoutHoldLimit)) {
    if (int code = drain_stdout_hold(); code != 0) return code;
  }
  if (held && size <= kStdoutHoldLimit) {
    hold.bytes.append(text);
    hold.bytes.append(more);
    hold.waiting.store(true, std::memory_order_release);
    return 0;
  }
  // Text that would fill the buffer alone goes out as it is, after what
  // is held.
  if (int code = drain_stdout_hold(); code != 0) return code;
  return platform::write_all(STDOUT_FILENO, text, more);
}

}  // namespace

Status write_stdout(std::string_view text, std::string_view more) { return stdout_status(write_stdout_code(text, more)); }

[[gnu::hot]] Status flush_stdout() { return stdout_status(flush_stdout_code()); }

[[gnu::hot]] int flush_stdout_code() {
  if (!stdout_hold().waiting.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(stdout_mutex());
  return drain_stdout_hold();
}

StdoutBuffering::StdoutBuffering() : active_(!stdout_is_terminal()) {
  if (!active_) return;
  std::lock_guard lock(stdout_mutex());
  ++stdout_hold().holders;
}

StdoutBuffering::~StdoutBuffering() {
  if (!active_) return;
  std::lock_guard lock(stdout_mutex());
  (void)drain_stdout_hold();
  --stdout_hold().holders;
}

void write_stderr(std::string_view text) { (void)write_stderr_code(text); }

int write_stdout_code(std::string_view text, std::string_view more) {
  std::lock_guard lock(stdout_mutex());
  return write_stdout_locked(text, more);
}

int write_stderr_code(std::string_view text) {
  // Held standard output goes first, so that the two streams keep their
  // order when they share a destination.
  std::unique_lock<std::mutex> out_lock;
  if (stdout_hold().holders.load() != 0) {
    out_lock = std::unique_lock(stdout_mutex());
    StdoutHold& hold = stdout_hold();
    hold.unreported = drain_stdout_hold();
    if (hold.unreported != 0) hold.waiting.store(true, std::memory_order_release);
  }
  std::lock_guard lock(stderr_mutex());
  return platform::write_all(STDERR_FILENO, text);
}

void note_threads_left_running() { threads_left_running().store(true); }

void exit_process(int code) {
  // Never released: the process ends holding them.
  stdout_mutex().lock();
  (void)drain_stdout_hold();
  stderr_mutex().lock();
  if (threads_left_running().load()) std::_Exit(code);
  std::exit(code);
}

bool stdout_is_terminal() { return platform::is_terminal(STDOUT_FILENO); }
bool stderr_is_terminal() { return platform::is_terminal(STDERR_FILENO); }

bool color_enabled(ColorMode color, bool stream_is_terminal) {
  switch (color) {
    case ColorMode::Always:
      return true;
    case ColorMode::Never:
      return false;
    case ColorMode::Auto:
      break;
  }
  return stream_is_terminal;
}

std::string render_report_text(const nlohmann::json& value, OutputFormat format) {
  if (format == OutputFormat::Yaml) {
    std::string body = yaml_text(value);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    return "---\n" + body + "\n...\n";
  }
  // Text that is not valid UTF-8 can only come from a caller's bytes; show
  // it replaced rather than fail a report.
  std::string out = core::dump_json(value, core::JsonDumpErrors::Replace);
  out += '\n';
  return out;
}

Status emit_report(nlohmann::json value, OutputFormat format) {
  return write_stdout(render_report_text(value, format));
}

bool chain_has_broken_pipe(const Error& error) {
  for (auto c = error.source(); c; c = c->source()) {
    if (c->type() == CauseType::Io && static_cast<const IoCause&>(*c).code() == EPIPE) return true;
  }
  return false;
}

Error stdout_write_error(Error error) {
  bool closed = chain_has_broken_pipe(error);
  return stdout_error(std::make_shared<ErrorCause>(std::move(error)), closed);
}

Status write_lite3_stdout(std::uint64_t seq, std::uint64_t time_ns, std::span<const std::uint8_t> payload,
                          OutputFormat format) {
  auto& state = lite3_state();
  std::unique_lock lite3_lock(state.mutex);
  if (state.failed) return fail(ErrorKind::Internal, "stdout lock failed");
  struct FailOnUnwind {
    Lite3OutputState& s;
    int exceptions = std::uncaught_exceptions();
    ~FailOnUnwind() {
      if (std::uncaught_exceptions() > exceptions) s.failed = true;
    }
  } guard{state};

  std::lock_guard stdout_lock(stdout_mutex());
  if (int code = drain_stdout_hold(); code != 0) return stdout_status(code);
  Status written;
  if (format == OutputFormat::Lite3Raw) {
    written = write_lite3_raw(STDOUT_FILENO, payload);
  } else {
    if (!state.prefix_written) {
      written = write_stream_prefix(STDOUT_FILENO);
      if (written) state.prefix_written = true;
    }
    if (written) written = write_lite3_frame(STDOUT_FILENO, seq, time_ns, payload);
  }
  if (!written) return fail(stdout_write_error(std::move(written).error()));
  return {};
}

Status append_lite3_stdout(std::string& out, std::uint64_t seq, std::uint64_t time_ns,
                           std::span<const std::uint8_t> payload, OutputFormat format) {
  if (payload.size() > kLite3MaxPayload) return fail(stdout_write_error(lite3_payload_too_large_error()));
  const auto text = [](std::span<const std::uint8_t> bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  if (format == OutputFormat::Lite3) {
    auto& state = lite3_state();
    std::lock_guard lite3_lock(state.mutex);
    if (state.failed) return fail(ErrorKind::Internal, "stdout lock failed");
    if (!state.prefix_written) {
      out.append(kLite3StreamPrefix);
      state.prefix_written = true;
    }
    const auto header = Lite3FrameHeader{seq, time_ns, static_cast<std::uint32_t>(payload.size())}.encode();
    out.append(text(header));
  }
  out.append(text(payload));
  return {};
}

}  // namespace tarnwick::cli
