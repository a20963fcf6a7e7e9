/*
 * Takes a process from its raw arguments to its exit code. run_main settles the descriptors and
 * the pipe signal, then picks one of two internal modes or run_cli. run_cli normalizes the
 * arguments and scans them for the error format and for conflicting directories before it parses,
 * so that even a parse failure is rendered in the wanted format. A parsed command is dispatched
 * with its directory, colour and format; an error coming back gains a default hint by its kind and
 * leaves through exit_with_error, which settles the exit code.
 */
#include "cli/entry.hpp"

#include <cstdlib>
#include <new>

#include "cli/cli.hpp"
#include "cli/dispatch.hpp"
#include "cli/output.hpp"
#include "cli/output_bridge.hpp"
#include "cli/pool_dir.hpp"
#include "platform/process.hpp"
#include "service/elevated_operations.hpp"
#include "service/service_host.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::IoCause;
using core::Result;
using core::Status;
using core::StdoutFailure;
using core::fail;

namespace {

// Both mode words are compared with the first argument alone, before any normalizing or parsing,
// so the option parser does not take part in these modes.
constexpr std::string_view kServiceMode = "__tarnwick_service";
constexpr std::string_view kAdminMode = "__tarnwick_admin";

// A closed stdout ends quietly: nobody is left to read the error. Anything
// else is rendered.
int exit_with_error(const Error& error, ColorMode color, OutputFormat format) {
  if (const StdoutFailure* f = error.stdout_failure(); f && f->closed()) return 0;
  bridge::render_error(error, color, format);
  // The added one keeps an error kind of value 0 apart from success: kind 0 exits with 1, kind 3
  // with 4.
  return static_cast<int>(error.kind()) + 1;
}

// A hint the error already carries wins, and the kind stays as it is, so a chain of these calls
// adds at most one hint.
Error with_default_hint(Error error, ErrorKind kind, std::string_view hint) {
  if (error.kind() == kind && !error.hint()) error.set_hint(hint);
  return error;
}

int write_cli_output(const std::string& text, bool to_stderr, OutputFormat error_format) {
  Status written;
  if (to_stderr) {
    // Help in place of missing arguments goes to stderr.
    write_stderr(text);
    return 2;
  }
  written = bridge::write_stdout(text);
  if (!written) {
    // A plain I/O cause, not a StdoutFailure: rendered even when stdout is closed.
    Error e(ErrorKind::Io);
    e.set_message("failed to write CLI output");
    // The cause's code is carried over when the failure has one; otherwise the message stands
    // alone.
    if (auto* f = written.error().stdout_failure(); f && f->io()) {
      e = std::move(e).with_io_source(std::make_shared<const IoCause>(f->io()->code()));
    }
    bridge::render_error(e, ColorMode::Auto, error_format);
    return static_cast<int>(ErrorKind::Io) + 1;
  }
  return 0;
}

// Walks the values of one long option before "--", in both the separate and
// the joined form, until `take` returns false. Nothing is decoded.
template <typename Take>
void scan_option_values(const std::vector<std::string>& args, std::string_view option, Take&& take) {
  // Starts at 1 because the first entry is the program path.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") return;
    std::optional<std::string_view> value;
    if (a == option) {
      // An option at the end, or right before "--", has no value, so the walk stops instead of
      // reading past the list or taking the separator as a value.
      if (i + 1 >= args.size() || args[i + 1] == "--") return;
      // Stepping over the value keeps it from being read as an option itself: in "--dir --dir=x"
      // the one value is "--dir=x".
      value = args[++i];
    } else if (a.size() > option.size() && a.starts_with(option) && a[option.size()] == '=') {
      // The '=' must follow the name directly, so "--directory=x" does not count as "--dir".
      // "--dir=" gives an empty value, which still reaches `take`.
      value = a.substr(option.size() + 1);
    }
    if (value && !take(*value)) return;
  }
}

}  // namespace

std::string normalize_arg(std::string arg, bool& seen_dashdash) {
  if (arg == "--") {
    seen_dashdash = true;
    return arg;
  }
  // After "--" the arguments are plain values, so a literal "---help" there is left alone.
  if (!seen_dashdash) {
    if (arg == "---version") return "--version";
    if (arg == "---help") return "--help";
  }
  return arg;
}

OutputFormat error_format_prescan(const std::vector<std::string>& args, bool stdout_terminal) {
  auto counts = [](std::string_view v) -> std::optional<OutputFormat> {
    if (v == "json") return OutputFormat::Json;
    if (v == "yaml") return OutputFormat::Yaml;
    // The Lite3 formats are binary, so an error under them is shown as Pretty text.
    if (v == "pretty" || v == "lite3" || v == "lite3-raw") return OutputFormat::Pretty;
    return std::nullopt;
  };
  std::optional<OutputFormat> found;
  // An unknown value does not end the scan: "--format xml --format=yaml" passes over xml and
  // settles on Yaml.
  scan_option_values(args, "--format", [&](std::string_view value) {
    found = counts(value);
    return !found;
  });
  if (found) return *found;
  return stdout_terminal ? OutputFormat::Pretty : OutputFormat::Json;
}

bool dir_values_conflict(const std::vector<std::string>& args) {
  std::optional<std::string_view> previous;
  bool conflict = false;
  // Comparing neighbours is enough, since the scan ends at the first difference and all values
  // before it were equal: a, a, b conflicts at the third.
  scan_option_values(args, "--dir", [&](std::string_view value) {
    conflict = previous && *previous != value;
    previous = value;
    return !conflict;
  });
  return conflict;
}

Error hint_corrupt(Error error) {
  return with_default_hint(std::move(error), ErrorKind::Corrupt,
                           "Pool appears corrupt. Recreate it or investigate with validation tooling.");
}

Error hint_by_kind(Error error) {
  error = with_default_hint(std::move(error), ErrorKind::Busy,
                            "Pool is busy (another writer holds the lock). Retry with backoff.");
  error = with_default_hint(std::move(error), ErrorKind::Permission,
                            "Permission denied. Check directory permissions or use --dir to a writable location.");
  return with_default_hint(std::move(error), ErrorKind::Io, "I/O error. Check the path, filesystem, and disk space.");
}

Error hint_internal(Error error) {
  return with_default_hint(std::move(error), ErrorKind::Internal,
                           "Unexpected internal failure. Retry with " + std::string(kBacktraceVariable) +
                               "=1 and share command/context if it persists.");
}

int run_cli(const std::vector<std::string>& raw) {
  std::vector<std::string> args;
  args.reserve(raw.size());
  bool seen = false;
  // `seen` is carried through the whole loop, so the arguments must be normalized in their order.
  for (const std::string& a : raw) args.push_back(normalize_arg(a, seen));

  bool stdout_tty = bridge::stdout_is_terminal();
  OutputFormat error_format = error_format_prescan(args, stdout_tty);
  bool dir_conflict = dir_values_conflict(args);

  auto parsed = extract_cli(args);
  if (!parsed) {
    kit::ParseFailure& f = parsed.error();
    switch (f.kind) {
      case kit::ParseFailure::Kind::Version:
        return write_cli_output(f.text, false, error_format);
      case kit::ParseFailure::Kind::Help:
        return write_cli_output(stdout_tty ? f.styled_text : f.text, false, error_format);
      case kit::ParseFailure::Kind::MissingHelp:
        return write_cli_output(bridge::stderr_is_terminal() ? f.styled_text : f.text, true, error_format);
      case kit::ParseFailure::Kind::Usage: {
        Error e(ErrorKind::Usage);
        e.set_message(bridge::parse_error_message(f.text));
        e.set_hint(bridge::parse_error_hint(f.text));
        return exit_with_error(e, ColorMode::Auto, error_format);
      }
    }
  }
  Cli& cli = *parsed;
  OutputFormat format = cli.format.value_or(stdout_tty ? OutputFormat::Pretty : OutputFormat::Json);
  // Checked after parsing because it needs the command. Its error is rendered as Pretty, since the
  // chosen format is a binary one.
  if (is_lite3_format(format) && !is_message_command(cli.command)) {
    Error e(ErrorKind::Usage);
    e.set_message("binary output requires a message command");
    e.set_hint("Use --format json or yaml for reports.");
    return exit_with_error(e, cli.color, OutputFormat::Pretty);
  }
  // The scan ran before the parse, but its result is reported here, so help, version and usage
  // errors come first.
  if (dir_conflict) {
    Error e(ErrorKind::Usage);
    e.set_message("conflicting --dir values select different pool directories");
    e.set_hint("Use one --dir value for the whole invocation.");
    return exit_with_error(e, cli.color, format);
  }
  // The first directory stands for all of those scanned, as differing ones were turned away above.
  CliContext context{cli.dir.empty() ? default_pool_dir() : std::filesystem::path(cli.dir.front()), cli.color,
                     format};
  Result<int> result = 0;
  try {
    // The command is moved out here; the error path below uses just the colour and the format,
    // which the context received as copies.
    result = dispatch_command(std::move(cli.command), std::move(context));
  } catch (const std::bad_alloc&) {
    // Whatever ran out unwound on the way here, so there is room to report.
    result = fail(Error(ErrorKind::Internal).with_message("out of memory"));
  }
  if (result) return *result;
  // Innermost first: the corrupt hint, then busy, permission and I/O, then internal. The
  // out-of-memory error from above gets the internal hint this way.
  Error e = hint_internal(hint_by_kind(hint_corrupt(std::move(result.error()))));
  return exit_with_error(e, cli.color, format);
}

void run_main(int argc, char** argv) {
  // Before any file is opened, so that none becomes standard input or output.
  platform::ensure_standard_descriptors();
  // Writes to a closed pipe must fail with EPIPE so they can end the process quietly.
  platform::ignore_broken_pipe_signal();
  if (argc > 1 && std::string_view(argv[1]) == kAdminMode) {
    // The helper receives what follows the mode word; with no further arguments both pointers meet
    // and the list is empty.
    exit_process(service::run_elevated_helper(std::vector<std::string>(argv + 2, argv + argc)));
  }
  if (argc > 1 && std::string_view(argv[1]) == kServiceMode) {
    exit_process(service::run_service_host(argc > 2 ? std::optional<std::string>(argv[2]) : std::nullopt));
  }
  // The program path stays in front, as run_cli and its scans expect.
  std::vector<std::string> args(argv, argv + argc);
  exit_process(run_cli(args));
}

}  // namespace tarnwick::cli
