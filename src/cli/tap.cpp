#include "cli/tap.hpp"
#include "core/json_dump.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/message.hpp"
#include "cli/channel.hpp"
#include "cli/command_pool.hpp"
#include "cli/context.hpp"
#include "cli/data_appender.hpp"
#include "cli/durability_option.hpp"
#include "cli/message_stream.hpp"
#include "cli/output.hpp"
#include "cli/output_notice.hpp"
#include "cli/output_support.hpp"
#include "cli/pool_clients.hpp"
#include "cli/pool_ref.hpp"
#include "cli/shell_command.hpp"
#include "core/utf8.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::PoolTarget;
using core::Result;
using core::Status;
using core::append_json_string;
using core::escape_control_chars;
using core::fail;
using core::is_valid_utf8;

using api::pool_ring_size;

namespace {

using kit::Arg;
using kit::Command;
using platform::ChildProcess;

// The longest the main thread waits for a line before it checks the child.
constexpr std::chrono::milliseconds kPollInterval{25};
constexpr std::size_t kChannelLines = 64;
const std::vector<std::string> kLifecycleTags{"lifecycle"};

enum class TapStream { Stdout, Stderr };

std::string_view stream_name(TapStream stream) { return stream == TapStream::Stdout ? "stdout" : "stderr"; }

// One line of a child pipe, as read: with its line end, unless it was too
// long to keep whole (`cut`: only its first bytes are here).
struct CapturedLine {
  std::string text;
  TapStream stream;
  bool cut = false;
};
using TapItem = std::variant<CapturedLine, Error>;

Error tap_usage(std::string_view message, std::string_view hint) {
  return Error(ErrorKind::Usage).with_message(message).with_hint(hint);
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Reads one line into `line`, keeping at most `keep` bytes of it; the bytes
// past those are handed to `spill` as they are read, so that a line of any
// length goes by in bounded memory. Gives false at the end of input.
Result<bool> read_captured_line(InputReader& in, std::string& line, std::size_t keep, bool& cut,
                                const std::function<void(std::string_view)>& spill) {
  line.clear();
  cut = false;
  for (;;) {
    auto buf = in.buffered();
    if (buf.empty()) {
      auto more = in.fill();
      if (!more) {
        if (in.refill_hook_failed()) return fail(std::move(more.error()));
        return fail(Error(ErrorKind::Io)
                        .with_message("failed to read wrapped command output")
                        .with_source(more.error().source()));
      }
      if (!*more) return !line.empty() || cut;
      continue;
    }
    const void* nl = std::memchr(buf.data(), '\n', buf.size());
    const std::size_t take = nl ? static_cast<const std::uint8_t*>(nl) - buf.data() + 1 : buf.size();
    std::string_view chunk(reinterpret_cast<const char*>(buf.data()), take);
    if (!cut) {
      const std::size_t room = keep - std::min(keep, line.size());
      line.append(chunk.substr(0, room));
      if (chunk.size() > room) {
        cut = true;
        spill(line);
        chunk.remove_prefix(room);
      }
    }
    if (cut) spill(chunk);
    in.consume(take);
    if (nl) return true;
  }
}

Error passthrough_failed(int code) {
  return Error(ErrorKind::Io).with_message("failed to write passthrough output").with_io_source(code);
}

// Copies one pipe of the child to the main thread, line by line, passing
// each line through to the same stream of this process first. Lines of
// standard output go into the standard output held back (StdoutBuffering)
// and are sent on once it is written out, before any read that may wait;
// a line whose passthrough failed is never sent, as when each line was
// written alone. A line longer than `keep` is passed through whole as it is
// read, and sent cut.
void tap_reader(platform::File pipe, bool passthrough, TapStream stream, std::size_t keep, Sender<TapItem>& sender) {
  FdSource source(pipe.fd(), false);
  InputReader in(source);
  const bool holding = passthrough && stream == TapStream::Stdout;
  std::vector<CapturedLine> held;
  int failed = 0;     // the errno of a failed passthrough
  bool gone = false;  // the main thread has gone
  // Writes out the held lines and sends them on; false ends the thread.
  auto release = [&]() -> bool {
    if (held.empty()) return true;
    if (passthrough) {
      const int code = flush_stdout_code();
      if (code == EPIPE) {
        // Nobody reads this stream any more; the capture goes on.
        passthrough = false;
      } else if (code != 0) {
        failed = code;
        return false;
      }
    }
    for (CapturedLine& line : held) {
      if (!sender.send(std::move(line))) {
        gone = true;
        return false;
      }
    }
    held.clear();
    return true;
  };
  if (holding) {
    in.before_refill([&]() -> Status {
      if (release()) return {};
      return fail(ErrorKind::Internal, "tap reader stopped");
    });
  }
  // The thread's last act: the held lines go first, then `error`.
  auto finish = [&](std::optional<Error> error) {
    if (failed == 0 && !gone) (void)release();
    if (failed != 0) {
      sender.send(passthrough_failed(failed));
    } else if (error && !gone) {
      sender.send(std::move(*error));
    }
  };
  // Passthrough of `bytes`; false once it has failed for good.
  auto pass = [&](std::string_view bytes) -> bool {
    if (!passthrough || failed != 0) return failed == 0;
    const int code = stream == TapStream::Stdout ? write_stdout_code(bytes) : write_stderr_code(bytes);
    if (code == EPIPE) {
      passthrough = false;
    } else if (code != 0) {
      failed = code;
    }
    return failed == 0;
  };
  auto spill = [&](std::string_view bytes) { (void)pass(bytes); };
  for (;;) {
    std::string line;
    bool cut = false;
    auto read = read_captured_line(in, line, keep, cut, spill);
    if (!read) return finish(failed != 0 || gone ? std::nullopt : std::optional<Error>(std::move(read.error())));
    if (!*read) return finish(std::nullopt);
    // Held lines are written out before anything else, so a failure here
    // is also theirs: none of them is sent.
    if (!(cut ? failed == 0 : pass(line))) return finish(std::nullopt);
    if (holding) {
      held.push_back(CapturedLine{std::move(line), stream, cut});
    } else if (!sender.send(CapturedLine{std::move(line), stream, cut})) {
      return;
    }
  }
}

// A reader thread and whether it ended by an unexpected failure.
struct Reader {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
};

Status start_reader(Reader& reader, platform::File pipe, bool passthrough, TapStream stream, std::size_t keep,
                    std::shared_ptr<Channel<TapItem>> channel) {
  try {
    reader.thread = std::thread([pipe = std::move(pipe), passthrough, stream, keep,
                                 sender = Sender<TapItem>(std::move(channel)), failed = reader.failed]() mutable {
      try {
        tap_reader(std::move(pipe), passthrough, stream, keep, sender);
      } catch (...) {
        failed->store(true);
      }
    });
  } catch (const std::system_error& e) {
    return fail(Error(ErrorKind::Io).with_message("failed to start tap reader").with_io_source(e.code().value()));
  }
  return {};
}

Error spawn_command_error(const std::vector<std::string>& command, int code) {
  if (code == ENOENT) {
    return tap_usage("wrapped command not found: " + command.front(), "Check PATH or use an absolute executable path.")
        .with_io_source(code);
  }
  return Error(ErrorKind::Io)
      .with_message("failed to spawn wrapped command")
      .with_hint("Check command arguments and executable permissions.")
      .with_io_source(code);
}

void kill_and_reap_child(ChildProcess& child) {
  (void)child.terminate();
  (void)child.wait();
}

// A child killed by a signal has no exit status: it ends the way a shell
// reports it, 128 plus the signal.
int exit_code_of(const platform::ChildExit& exit) { return exit.signal ? 128 + *exit.signal : exit.code; }

std::uint64_t saturating_increment(std::uint64_t n) { return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1; }

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The lines stored other than as the command wrote them.
struct LineChanges {
  std::uint64_t lines = 0;
  std::uint64_t invalid_utf8 = 0;
  std::uint64_t truncated = 0;
};

// Stores one captured line: bytes that are not UTF-8 become U+FFFD, and a
// line the pool cannot hold is cut at a character boundary to the longest
// that fits in `cut_payload` (a part of the ring, so that the lines after it
// and the exit message do not evict it at once). Either change is named in
// the message's `altered` member and counted in `changes`. Whatever the
// command wrote, the line is stored.
class LineStore {
 public:
  LineStore(DataAppender& appender, std::uint64_t max_payload, std::uint64_t cut_payload,
            const std::vector<std::string>& tags)
      : appender_(&appender), max_payload_(max_payload), cut_payload_(cut_payload), tags_(&tags) {}

  Status store(CapturedLine& line, LineChanges& changes) {
    std::string_view raw = line.text;
    if (line.cut) {
      // The kept bytes may end inside a character that the cut split.
      std::size_t at = raw.size();
      std::size_t back = 0;
      while (at > 0 && back < 3 && is_continuation_byte(raw[at - 1])) --at, ++back;
      if (at > 0) {
        const auto lead = static_cast<unsigned char>(raw[at - 1]);
        const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (need > back + 1) raw = raw.substr(0, at - 1);
      }
    } else {
      raw = without_line_end(raw);
    }
    const bool invalid = !is_valid_utf8(raw);
    text_ = invalid ? core::lossy_utf8(raw) : std::string(raw);
    bool truncated = line.cut;
    for (;;) {
      build(line.stream, invalid, truncated);
      auto size = appender_->encode(*tags_, data_);
      if (!size) return fail(std::move(size.error()));
      const std::uint64_t limit = truncated ? cut_payload_ : max_payload_;
      if (*size <= limit || text_.empty()) break;
      // Text is stored as it is, so each byte cut is a byte less stored.
      std::size_t keep = text_.size() - std::min<std::size_t>(text_.size(), *size - cut_payload_);
      while (keep > 0 && is_continuation_byte(text_[keep])) --keep;
      text_.resize(keep);
      truncated = true;
    }
    if (auto stored = appender_->store(); !stored) return stored;
    if (invalid || truncated) changes.lines = saturating_increment(changes.lines);
    if (invalid) changes.invalid_utf8 = saturating_increment(changes.invalid_utf8);
    if (truncated) changes.truncated = saturating_increment(changes.truncated);
    return {};
  }

 private:
  void build(TapStream stream, bool invalid, bool truncated) {
    data_.assign("{");
    if (invalid || truncated) {
      data_.append("\"altered\":[");
      if (invalid) data_.append("\"invalid_utf8\"");
      if (invalid && truncated) data_.push_back(',');
      if (truncated) data_.append("\"truncated\"");
      data_.append("],");
    }
    data_.append("\"kind\":\"line\",\"line\":");
    append_json_string(data_, text_);
    data_.append(",\"stream\":\"").append(stream_name(stream)).append("\"}");
  }

  DataAppender* appender_;
  std::uint64_t max_payload_;
  std::uint64_t cut_payload_;
  const std::vector<std::string>* tags_;
  std::string text_;
  std::string data_;
};

// The notice at the end of a run that stored lines other than as written.
Status emit_line_changes_notice(const LineChanges& changes, std::string_view pool, const CliContext& context) {
  if (changes.lines == 0) return {};
  Notice notice;
  notice.kind = "tap-altered";
  notice.time = now_rfc3339().value_or("");
  notice.cmd = "tap";
  notice.pool = std::string(pool);
  std::string message = format_count(changes.lines, "line") + " stored altered";
  std::vector<std::string> parts;
  if (changes.invalid_utf8 != 0) {
    parts.push_back(std::to_string(changes.invalid_utf8) + " with bytes that are not UTF-8 replaced by U+FFFD");
  }
  if (changes.truncated != 0) parts.push_back(std::to_string(changes.truncated) + " cut to fit the pool");
  message += ": ";
  for (std::size_t i = 0; i < parts.size(); ++i) message += (i ? ", " : "") + parts[i];
  notice.message = message + " (see data.altered).";
  notice.details = nlohmann::json{{"invalid_utf8", changes.invalid_utf8}, {"lines", changes.lines},
                                  {"truncated", changes.truncated}};
  return emit_notice(notice, context.color, context.format);
}

}  // namespace

std::string format_elapsed_seconds(std::uint64_t elapsed_ms) {
  return fmt::format("{:.1f}s", static_cast<double>(elapsed_ms) / 1000.0);
}

Result<int> run_tap(const TapArgs& args, const CliContext& context) {
  if (args.create_size && !args.create) {
    return fail(tap_usage("--create-size requires --create", "Add --create or remove --create-size."));
  }
  if (args.pool.find("://") != std::string::npos) {
    if (auto refused = refuse_udp_ref(args.pool); !refused) return fail(std::move(refused.error()));
    return fail(tap_usage("tap accepts local pool refs only",
                           "Use a local pool name/path (for example `tarnwick tap build -- ...`)."));
  }
  if (args.command.empty()) {
    return fail(tap_usage("tap requires a wrapped command after `--`", "Use `tarnwick tap <pool> -- <command...>`."));
  }
  auto durability = parse_durability(args.durability);
  if (!durability) return fail(std::move(durability.error()));
  auto path = resolve_local_pool_ref(args.pool, context.pool_dir);
  if (!path) return fail(std::move(path.error()));
  const PoolTarget target = PoolTarget::file(std::move(*path));
  auto pool = open_command_pool(local_pool_client(context.pool_dir),
                                {"tap", args.pool, target, args.create, args.create_size, std::nullopt}, context.pool_dir);
  if (!pool) return fail(std::move(pool.error()));
  auto ring_size = pool_ring_size(*pool);
  if (!ring_size) return fail(std::move(ring_size.error()));
  // No line longer than the ring can be stored whole; the rest of a longer
  // one is only passed through.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(*ring_size, SIZE_MAX));

  // Made before the child and the readers, so a signal sent to tap while
  // they start is relayed once the relay runs, and only this thread relays.
  platform::SignalRelay relay;
  auto spawned = ChildProcess::spawn(args.command);
  if (!spawned) return fail(spawn_command_error(args.command, spawned.error()));
  ChildProcess child = std::move(*spawned);
  const bool chatter = stderr_is_terminal();
  if (chatter) {
    write_stderr("tapping " + escape_control_chars(args.pool) + " <- " +
                 escape_control_chars(join_command_line(args.command)) + "\n");
  }

  DataAppender appender(*pool, *durability);
  // Arguments were checked as UTF-8 text when parsed; nothing is replaced.
  const std::string start = core::dump_json(nlohmann::json{{"cmd", args.command}, {"kind", "start"}}, core::JsonDumpErrors::Replace);
  if (auto stored = appender.append(kLifecycleTags, start); !stored) {
    kill_and_reap_child(child);
    return fail(std::move(stored.error()));
  }

  const std::uint64_t started_ns = platform::monotonic_now_ns();
  // Made after the relay, so held output is written out before a signal
  // held back until the relay goes can end the process.
  StdoutBuffering held;
  auto channel = std::make_shared<Channel<TapItem>>(kChannelLines, 2);
  Receiver<TapItem> receiver(channel);
  Reader out_reader;
  Reader err_reader;
  // After an error the readers are left to end by themselves: their next
  // send finds the receiver gone, or their pipe ends with the child.
  auto leave = [&](Error error, bool kill) -> Result<int> {
    receiver.close();
    if (kill) kill_and_reap_child(child);
    for (Reader* r : {&out_reader, &err_reader}) {
      if (!r->thread.joinable()) continue;
      note_threads_left_running();
      r->thread.detach();
    }
    return fail(std::move(error));
  };
  auto abandon = [&](Error error) { return leave(std::move(error), true); };
  if (auto s = start_reader(out_reader, std::move(child.stdout_pipe()), !args.quiet, TapStream::Stdout, keep, channel);
      !s) {
    return abandon(std::move(s.error()));
  }
  if (auto s = start_reader(err_reader, std::move(child.stderr_pipe()), !args.quiet, TapStream::Stderr, keep, channel);
      !s) {
    return abandon(std::move(s.error()));
  }
  channel.reset();
  // SIGINT, SIGTERM and SIGHUP sent to tap reach the child, and tap goes on
  // to store how it ended.
  relay.start(child);

  std::uint64_t lines = 0;
  LineChanges changes;
  // A cut line keeps a quarter of the ring: room for what the run writes
  // after it and for its exit message.
  LineStore line_store(appender, api::pool_max_payload(*pool), api::ring_max_payload(*ring_size / 4), args.tag);
  std::optional<int> exit_code;
  bool closed = false;
  std::optional<TapItem> item;
  // While the child runs it is checked after every wait, so at most one
  // line is stored between two checks; once it has ended, lines are taken
  // until both pipes have ended.
  while (!exit_code || !closed) {
    if (closed) {
      platform::sleep_ns(std::chrono::nanoseconds(kPollInterval).count());
    } else {
      item.reset();
      switch (receiver->receive_for(kPollInterval, item)) {
        case Channel<TapItem>::Wait::Closed:
          closed = true;
          break;
        case Channel<TapItem>::Wait::Timeout:
          break;
        case Channel<TapItem>::Wait::Item: {
          if (auto* error = std::get_if<Error>(&*item)) return abandon(std::move(*error));
          lines = saturating_increment(lines);
          if (auto stored = line_store.store(std::get<CapturedLine>(*item), changes); !stored) {
            return abandon(std::move(stored.error()));
          }
          break;
        }
      }
    }
    if (!exit_code) {
      auto ended = child.try_wait();
      if (!ended) {
        // The child is not killed: whether it still runs is unknown.
        return leave(
            Error(ErrorKind::Io).with_message("failed waiting for wrapped command").with_io_source(ended.error()),
            false);
      }
      if (*ended) exit_code = exit_code_of(**ended);
    }
  }

  out_reader.thread.join();
  err_reader.thread.join();
  if (out_reader.failed->load()) return fail(ErrorKind::Internal, "tap stdout reader panicked");
  if (err_reader.failed->load()) return fail(ErrorKind::Internal, "tap stderr reader panicked");

  const std::uint64_t elapsed_ms = (platform::monotonic_now_ns() - started_ns) / 1'000'000;
  const std::string exit = fmt::format(R"({{"code":{},"elapsed_ms":{},"kind":"exit"}})", *exit_code, elapsed_ms);
  if (auto stored = appender.append(kLifecycleTags, exit); !stored) return fail(std::move(stored.error()));
  // The command's code stands whatever becomes of the notice.
  (void)emit_line_changes_notice(changes, args.pool, context);
  if (chatter) {
    write_stderr("tapped " + format_count(lines, "line") + " (" + format_elapsed_seconds(elapsed_ms) + ") -> " +
                 escape_control_chars(args.pool) + " exit " + std::to_string(*exit_code) + "\n");
  }
  return *exit_code;
}

// ---- command tree -------------------------------------------------------------

Command tap_command_tree() {
  return Command("tap")
      .with_about("Capture command output into a local pool")
      .with_long_about(
          "Run a command, capture stdout/stderr as line messages, and append them to a local pool.\n\nUse `--` to "
          "separate tap flags from the wrapped command argv.")
      .with_after_help(
          "EXAMPLES\n  $ tarnwick tap build --create -- make all\n  $ tarnwick follow build\n  $ tarnwick follow "
          "build --where '.data.stream == \"stderr\"'\n  $ tarnwick tap deploy --tag prod -- ./deploy.sh\n  $ "
          "tarnwick tap api --create --create-size 64M -- ./server\n\nCAPTURE AND EXIT\n  - `--` is required before "
          "wrapped command args\n  - Use --create-size for long-running/high-volume captures\n  - Every line is "
          "stored: bytes that are not UTF-8 become U+FFFD, a line too long for the pool is cut to fit, and such lines "
          "carry data.altered\n  - Emits start, stdout/stderr line, and "
          "exit messages\n  - Returns the wrapped command's exit status; `tap` accepts local pools only")
      .with_usage("tarnwick tap [OPTIONS] <POOL> -- <COMMAND>...")
      .with_display_order(3)
      .shows_help_when_empty()
      .arg(Arg::positional("pool").with_help("Pool ref: local name/path").is_required())
      .arg(Arg::flag("create").with_help("Create local pool if missing before tapping"))
      .arg(Arg::option("create_size").with_help("Pool size when creating (bytes or K/M/G; requires --create)"))
      .arg(Arg::option("tag").is_multiple().with_help("Repeatable tag for captured line messages"))
      .arg(Arg::flag("quiet").with_short('q').with_help("Suppress child stdout/stderr passthrough"))
      .arg(Arg::option("durability").with_default("fast").with_help("Durability mode: fast|flush"))
      .arg(Arg::positional("command")
               .is_last()
               .is_multiple()
               .with_value_name("COMMAND")
               .with_help("Wrapped command and args (must follow `--`)"));
}

std::expected<TapArgs, kit::ExtractError> extract_tap_args(kit::Matches& m) {
  TapArgs a;
  auto pool = kit::required_text(m, "pool");
  if (!pool) return std::unexpected(std::move(pool.error()));
  a.pool = std::move(*pool);
  a.create = m.flag("create");
  a.create_size = m.one("create_size");
  a.tag = m.all("tag");
  a.quiet = m.flag("quiet");
  a.durability = m.one("durability").value_or("fast");
  a.command = m.all("command");
  return a;
}

}  // namespace tarnwick::cli
