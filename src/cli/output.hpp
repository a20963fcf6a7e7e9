// Standard output and standard error: whole writes under process-wide locks,
// the output formats of reports, and Lite3 frames on standard output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/option_values.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"

namespace tarnwick::cli {

inline constexpr std::string_view kStdoutFailedMessage = "failed to write stdout";
inline constexpr std::string_view kStdoutFailedHint =
    "Check the destination of stdout; completed appends remain stored.";

// One whole write of `text` (and then `more`) under the standard-output
// lock. Failure: `Io` "failed to write stdout" with the hint and a
// StdoutFailure cause (closed on EPIPE).
core::Status write_stdout(std::string_view text, std::string_view more = {});
// Writes out the standard output that StdoutBuffering holds back; the same
// failure as write_stdout.
core::Status flush_stdout();

// While one lives and standard output is not a terminal, write_stdout
// gathers its text into a buffer of up to 64 KiB instead of writing it at
// once. The buffer goes out when it fills, at flush_stdout (which the
// holder calls before it waits for input or for new messages, so no reader
// waits on held output), before any write to standard error or of Lite3
// frames, and when the process ends or the last holder goes. A failure of
// the write before one to standard error, which cannot be reported there,
// is the result of the next write or flush of standard output.
class StdoutBuffering {
 public:
  StdoutBuffering();
  StdoutBuffering(const StdoutBuffering&) = delete;
  StdoutBuffering& operator=(const StdoutBuffering&) = delete;
  ~StdoutBuffering();

 private:
  bool active_;
};

// One whole write under the standard-error lock. There is nowhere left to
// report a failure of standard error, so it is dropped.
void write_stderr(std::string_view text);
// The same writes under the same locks (standard output held back the
// same way), giving 0 or the errno of the failed write: for copying a
// child's output, where a closed stream only ends the copy.
int write_stdout_code(std::string_view text, std::string_view more = {});
int flush_stdout_code();
int write_stderr_code(std::string_view text);

// Records that the running command leaves threads behind when it returns
// (detached, or given up on after an error).
void note_threads_left_running();
// Ends the process with `code`. Takes the standard-output and then the
// standard-error lock and keeps them, so a thread still writing finishes its
// message and none starts another. When threads were left running, static
// objects are not destroyed under them: the process ends at once.
[[noreturn]] void exit_process(int code);

bool stdout_is_terminal();
bool stderr_is_terminal();
// Colour for a stream: `always`, or `auto` when that stream is a terminal.
bool color_enabled(ColorMode color, bool stream_is_terminal);

// json and yaml write one report; every other format writes text.
inline bool is_report_format(OutputFormat format) {
  return format == OutputFormat::Json || format == OutputFormat::Yaml;
}
// The binary formats, which write Lite3 messages.
inline bool is_lite3_format(OutputFormat format) {
  return format == OutputFormat::Lite3 || format == OutputFormat::Lite3Raw;
}

// `yaml`: "---\n", block YAML without trailing line feeds, "\n...\n".
// Any other format: compact JSON and one line feed.
std::string render_report_text(const nlohmann::json& value, OutputFormat format);
core::Status emit_report(nlohmann::json value, OutputFormat format);

// Block-style YAML of a JSON value, indentation 2, ending in a line feed.
std::string yaml_text(const nlohmann::json& value);

// One framed message (`lite3`, with "TWK1" before the first frame of the
// process) or one raw document (`lite3-raw`). Takes the Lite3 output mutex,
// then the standard-output lock.
core::Status write_lite3_stdout(std::uint64_t seq, std::uint64_t time_ns, std::span<const std::uint8_t> payload,
                          OutputFormat format);

// What write_lite3_stdout would write, appended to `out` for a caller that
// gathers many messages into one write_stdout. The "TWK1" prefix counts as
// written once it is in `out`.
core::Status append_lite3_stdout(std::string& out, std::uint64_t seq, std::uint64_t time_ns,
                           std::span<const std::uint8_t> payload, OutputFormat format);

// The standard-output error for an error of a Lite3 writer, which becomes
// the StdoutFailure's source whole.
core::Error stdout_write_error(core::Error error);
// True when the chain from `error` holds a broken-pipe system error.
bool chain_has_broken_pipe(const core::Error& error);

}  // namespace tarnwick::cli
