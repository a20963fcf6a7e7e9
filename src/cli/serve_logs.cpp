/*
 * Prints the end of the installed server's log and, on request, keeps printing what is appended.
 * serve_logs_command resolves the pool directory, settles which access policy applies, reads the
 * whole log once and prints its last lines. It then hands the same policy and the byte length of
 * that read to follow_log, which polls from that offset. Both stages send their lines through
 * print_log_line, so plain and structured output look the same in each.
 */
#include "cli/serve_logs.hpp"

#include <array>
#include <chrono>
#include <deque>
#include <string>
#include <thread>

#include "api/state_policy.hpp"
#include "cli/output.hpp"
#include "core/utf8.hpp"
#include "platform/file.hpp"
#include "platform/private_files.hpp"
#include "service/installed_lookup.hpp"
#include "service/service_identity.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::Status;
using core::fail;

namespace fs = std::filesystem;

namespace {

constexpr auto kFollowPoll = std::chrono::milliseconds(200);
constexpr std::size_t kFollowBuffer = 8192;

Error log_error(std::string_view message, const fs::path& log, int code) {
  return Error(ErrorKind::Io).with_message(message).with_path(log).with_io_source(code);
}

// A line as read: without its "\n" and a "\r" just before it.
std::string_view trimmed_line(std::string_view line) {
  // The order matters: the "\n" must go first for the "\r" before it to become the last character.
  // "ok\r\n" gives "ok", and "\n" alone gives an empty line.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The last `tail` lines of the first read, in order.
std::deque<std::string> last_lines(const std::string& text, std::size_t tail) {
  // Holds at most `tail` + 1 lines at a time, dropping the oldest as each new one comes in. With
  // tail 2, "a\nb\nc" pushes a, b and c, then drops a, leaving b and c. A final "\n" adds no empty
  // line, because the scan stops once `at` reaches the end.
  std::deque<std::string> lines;
  if (tail == 0) return lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.emplace_back(trimmed_line(std::string_view(text).substr(at, end - at)));
    if (lines.size() > tail) lines.pop_front();
    at = end;
  }
  return lines;
}

// Follows the log from `position` (the length of the first read) until an
// error.
Status follow_log(const fs::path& log, const std::optional<platform::PrivateStatePolicy>& policy,
                  std::uint64_t position, OutputFormat format) {
  // Has no successful end: the loop is left only through a failed open, stat, read or write, or a
  // line that is not valid UTF-8.
  std::array<std::uint8_t, kFollowBuffer> buffer{};
  std::string line;
  for (;;) {
    std::this_thread::sleep_for(kFollowPoll);
    // Opened again by path on every poll, so a log replaced under the same name is picked up; a
    // descriptor kept open would stay with the old file.
    auto file = platform::open_private_path(log, platform::PrivateOpen::OpenAlways, policy);
    if (!file) {
      return fail(Error(ErrorKind::Io)
                      .with_message("failed to access service state")
                      .with_path(log)
                      .with_io_source(api::io_cause(file.error())));
    }
    auto info = platform::stat_fd(file->fd());
    // The length serves only to detect a shorter file. With position 1000 and a length of 300,
    // position returns to 0 and all 300 bytes are printed. The read loop below runs to the end of
    // the file, so bytes that arrive after this check are included.
    if (!info) return fail(log_error("failed to inspect service log", log, info.error()));
    // Shorter than what was read: the log was replaced, and is read whole.
    if (info->length < position) position = 0;
    line.clear();
    // Checks and prints the collected line, then empties it for the next. The check covers a
    // joined line, not a chunk, so a character split between two buffer reads does not count as
    // invalid.
    auto emit = [&]() -> Status {
      const std::string_view text = trimmed_line(line);
      if (!core::is_valid_utf8(text)) {
        return fail(Error(ErrorKind::Io)
                        .with_message("failed to read service log")
                        .with_path(log)
                        .with_io_source(std::make_shared<const core::IoCause>(EILSEQ, "stream did not contain valid UTF-8")));
      }
      auto printed = print_log_line(text, format);
      line.clear();
      return printed;
    };
    // Reads at explicit offsets, and `position` advances by the bytes actually read, so a short
    // read is harmless and the next poll resumes where this one ended.
    for (;;) {
      auto n = platform::pread_some(file->fd(), buffer, position);
      if (!n) return fail(log_error("failed to read service log", log, n.error()));
      if (*n == 0) break;
      position += *n;
      std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), *n);
      for (std::size_t at = 0; at < chunk.size();) {
        const std::size_t end = chunk.find('\n', at);
        if (end == std::string_view::npos) {
          // No newline is left in this chunk: the remainder waits in `line`, and the next read
          // completes it. A line longer than the buffer is put together this way.
          line.append(chunk.substr(at));
          break;
        }
        line.append(chunk.substr(at, end + 1 - at));
        if (auto ok = emit(); !ok) return ok;
        at = end + 1;
      }
    }
    // A line still being written is shown as it stands; its rest comes
    // later as a line of its own.
    if (!line.empty()) {
      if (auto ok = emit(); !ok) return ok;
    }
  }
}

}  // namespace

// Expects valid UTF-8, which nlohmann::json by default demands when it serializes a string. The
// first read meets this by lossy decoding, followed lines by the check in follow_log.
Status print_log_line(std::string_view line, OutputFormat format) {
  std::string text;
  if (is_report_format(format)) {
    text = render_report_text(nlohmann::json{{"message", std::string(line)}}, format);
  } else {
    text.assign(line);
    text += '\n';
  }
  auto written = write_stdout(text);
  if (!written) {
    return fail(Error(ErrorKind::Io).with_message("failed to write service log").with_error_source(written.error()));
  }
  return {};
}

Status serve_logs_command(const fs::path& pool_dir, std::size_t tail, bool follow, OutputFormat format) {
  auto canonical = platform::real_path(pool_dir);
  if (!canonical) {
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to resolve pool directory")
                    .with_path(pool_dir)
                    .with_io_source(canonical.error()));
  }
  auto found = service::find_installed_service(canonical->string());
  if (!found) return fail(std::move(found.error()));
  // Without an installation, the log that a failed first install or an
  // uninstall left to the owner alone still tells why its server stopped.
  const fs::path log = service::service_log_path(*canonical);
  // Stays empty when no installation is found but a log exists; the first read and the polling
  // then both work without an installed policy.
  std::optional<platform::PrivateStatePolicy> policy;
  if (*found) {
    auto installed_policy = service::installed_state_policy(**found);
    if (!installed_policy) return fail(std::move(installed_policy.error()));
    policy = *installed_policy;
  } else if (!platform::path_entry_exists(log)) {
    return fail(service::no_installed_server_error());
  }
  auto bytes = platform::read_private_file(log, policy);
  if (!bytes) {
    return fail(Error(ErrorKind::Io)
                    .with_message("failed to access service state")
                    .with_path(log)
                    .with_io_source(api::io_cause(bytes.error())));
  }
  // The first read decodes leniently, so damaged bytes in old output do not hide the lines around
  // them.
  for (const auto& line : last_lines(core::lossy_utf8(*bytes), tail)) {
    if (auto ok = print_log_line(line, format); !ok) return ok;
  }
  if (!follow) return {};
  // Passes the raw byte count, not the length of the decoded text: decoding can change the length,
  // and the offset must refer to the file.
  return follow_log(log, policy, bytes->size(), format);
}

}  // namespace tarnwick::cli
