// `duplex`: a receive thread follows the pool on standard output while a
// send thread stores standard input in it; the first side to finish decides
// the run.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>

#include "api/message.hpp"
#include "cli/channel.hpp"
#include "cli/command_pool.hpp"
#include "cli/context.hpp"
#include "cli/data_appender.hpp"
#include "cli/follow_local.hpp"
#include "cli/follow_options.hpp"
#include "cli/follow_remote.hpp"
#include "cli/follow_udp.hpp"
#include "cli/message_stream.hpp"
#include "cli/output.hpp"
#include "cli/pool_clients.hpp"
#include "cli/pool_ref.hpp"
#include "cli/shell_command.hpp"
#include "cli/stream.hpp"
#include "core/utf8.hpp"
#include "platform/file.hpp"
#include "platform/interrupt.hpp"

namespace tarnwick::cli {
using core::CodePoint;
using core::Durability;
using core::Error;
using core::ErrorKind;
using core::PoolTarget;
using core::Result;
using core::Status;
using core::append_json_string;
using core::fail;
using core::is_valid_utf8;
using core::next_code_point;

using api::PayloadEncoder;
using api::PoolClient;
using api::encode_message_payload_text;

namespace {

using kit::Arg;
using kit::Command;
using Stop = std::shared_ptr<std::atomic<bool>>;
using Results = Channel<Result<int>>;

// How often the driver looks for Ctrl-C while it waits for a side: a side
// may be stuck where the signal does not reach it (a lock wait in the
// kernel on another thread, a write to a full pipe).
constexpr std::chrono::milliseconds kInterruptPoll{25};

bool stop_requested(const std::atomic<bool>& stop) { return stop.load(std::memory_order_relaxed); }

std::string duplex_retry_command(const DuplexArgs& args, OutputFormat format) {
  std::vector<std::string> words{"tarnwick", "duplex", args.pool, "--create"};
  if (args.me) words.insert(words.end(), {"--me", *args.me});
  if (args.tail != 0) words.insert(words.end(), {"--tail", std::to_string(args.tail)});
  if (args.timeout) words.insert(words.end(), {"--timeout", *args.timeout});
  if (args.since) words.insert(words.end(), {"--since", *args.since});
  if (args.echo_self) words.emplace_back("--echo-self");
  std::string line = join_command_line(words);
  if (format != OutputFormat::Pretty) line += " --format " + std::string(word(format));
  return line;
}

// Unicode white space, as a chat line may hold it.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The body of a thread: an exception that would end the process instead
// becomes the thread's result.
template <typename Body>
Result<int> guarded(std::string_view side, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(Error(ErrorKind::Internal).with_message("duplex " + std::string(side) + " side failed: " + e.what()));
  } catch (...) {
    return fail(Error(ErrorKind::Internal).with_message("duplex " + std::string(side) + " side failed"));
  }
}

// Stores one chat message given as the JSON text of its data.
using StoreChat = std::function<Status(std::string_view data_json)>;

// Standard input, read as terminal lines: each one that is not blank is
// stored as a chat message, until the input ends or the run stops.
Result<int> send_tty_lines(const std::string& me, const std::atomic<bool>& stop, const StoreChat& store) {
  FdSource source(STDIN_FILENO, false);
  InputReader in(source);
  std::string line;
  std::string data;
  for (;;) {
    if (stop_requested(stop)) return 0;
    line.clear();
    auto n = read_line_limited(in, line, std::numeric_limits<std::size_t>::max());
    if (!n) {
      return fail(Error(ErrorKind::Io).with_message("failed to read line from stdin").with_source(n.error().source()));
    }
    if (*n == 0 || stop_requested(stop)) return 0;
    if (!is_valid_utf8(line)) {
      return fail(Error(ErrorKind::Io)
                      .with_message("failed to read line from stdin")
                      .with_utf8_source("stream did not contain valid UTF-8"));
    }
    if (!chat_line_message(me, line, data)) continue;
    if (auto stored = store(data); !stored) return fail(std::move(stored.error()));
  }
}

// Standard input, read as a message stream the way feed reads it, stored
// without echo until it ends or the run stops.
Result<int> send_stream(const std::atomic<bool>& stop, const AppendPayload& append, const StreamLimits& limits) {
  FdSource source(STDIN_FILENO, false);
  MessageStreamOptions options;
  options.stop = &stop;
  auto read = read_message_stream(source, options, append, limits);
  if (!read) return fail(std::move(read.error()));
  return 0;
}

// Starts `body` on a thread of its own that is never joined.
template <typename Body>
Status start_detached(Body&& body) {
  note_threads_left_running();
  try {
    std::thread(std::forward<Body>(body)).detach();
  } catch (const std::system_error& e) {
    return fail(Error(ErrorKind::Io).with_message("failed to start duplex thread").with_io_source(e.code().value()));
  }
  return {};
}

// Starts both sides and waits for the first to report (or for Ctrl-C);
// the other is then stopped through the flag.
template <typename Receive, typename Send>
Result<int> run_sides(Receive&& receive, Send&& send, Receiver<Result<int>>& receiver, const Stop& stop,
                      const std::atomic<bool>& interrupted) {
  if (auto started = start_detached(std::forward<Receive>(receive)); !started) return fail(std::move(started.error()));
  if (auto started = start_detached(std::forward<Send>(send)); !started) {
    stop->store(true);
    return fail(std::move(started.error()));
  }
  std::optional<Result<int>> first;
  while (receiver->receive_for(kInterruptPoll, first) == Results::Wait::Timeout && !interrupted.load()) {
  }
  stop->store(true);
  if (!first) return 0;
  return std::move(*first);
}

}  // namespace

bool chat_line_message(std::string_view me, std::string_view line, std::string& data_json) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  bool blank = true;
  for (std::size_t i = 0; i < line.size() && blank;) {
    CodePoint cp = next_code_point(line, i);
    blank = is_unicode_space(cp.value);
    i += cp.length;
  }
  if (blank) return false;
  data_json.assign("{\"from\":");
  append_json_string(data_json, me);
  data_json.append(",\"msg\":");
  append_json_string(data_json, line);
  data_json.push_back('}');
  return true;
}

Result<int> run_duplex(const DuplexArgs& args, const CliContext& context) {
  if (context.format == OutputFormat::Lite3Raw) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("duplex does not support --format lite3-raw")
                    .with_hint("Use --format lite3 for a framed stream."));
  }
  // Decided once: the send side keeps this mode for the whole run.
  const bool tty_input = platform::is_terminal(STDIN_FILENO);
  if (tty_input && !args.me) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("TTY input requires --me for duplex")
                    .with_hint("Provide --me NAME to send TTY line-mode messages."));
  }
  FollowOptions options;
  if (auto window = read_follow_window(args.since, args.timeout, options); !window) return fail(window.error());
  const std::string retry = duplex_retry_command(args, context.format);

  // Ctrl-C raises the shared stop flag, so both sides and the lock waits of
  // the opens end as at any other stop; the run then ends with its own code.
  const auto interrupted = platform::catch_interrupt();
  Stop stop = platform::stop_flag_raised_by_interrupt();
  auto ended = [&](Result<int> code) -> Result<int> {
    if (code && interrupted->load()) return kInterruptedExit;
    return code;
  };
  if (!args.echo_self) options.me = args.me;
  options.tail = args.tail;
  options.stop = stop;
  options.color = context.format == OutputFormat::Pretty ? context.color : ColorMode::Never;
  options.format = context.format;
  auto results = std::make_shared<Results>(kUnbounded, 2);
  Receiver<Result<int>> receiver(results);

  auto ref = parse_pool_ref(args.pool, context.pool_dir);
  if (!ref) return fail(std::move(ref.error()));
  if (std::holds_alternative<UdpPoolRef>(*ref) && args.create) {
    return fail(Error(ErrorKind::Usage).with_message("UDP duplex does not support --create"));
  }
  if (std::holds_alternative<RemotePoolRef>(*ref) && args.create) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("remote duplex does not support --create")
                    .with_hint("Create remote pools with server-side tooling, then rerun duplex."));
  }
  if (const auto* udp = std::get_if<UdpPoolRef>(&*ref)) {
    auto client = api::open_udp_client(udp->url.endpoint);
    if (!client) return fail(std::move(client.error()));
    auto pool = api::open_udp_pool(std::move(*client), PoolTarget::name(udp->url.pool));
    if (!pool) return fail(std::move(pool.error()));
    // The receive side subscribes on a socket of its own; the send side
    // keeps the client's.
    auto receive = [endpoint = udp->url.endpoint, name = udp->url.pool, follow = clone_follow_options(options), stop,
                    sender = Sender<Result<int>>(results)]() mutable {
      Result<int> result = guarded("receive", [&] { return follow_udp(endpoint, name, follow); });
      if (!result) stop->store(true);
      sender.send(std::move(result));
    };
    auto send = [udp_sender = std::make_shared<api::UdpSender>(std::move(*pool)), me = args.me.value_or(""), tty_input,
                 stop, sender = Sender<Result<int>>(results)]() mutable {
      Result<int> result = guarded("send", [&]() -> Result<int> {
        if (!tty_input) return send_stream(*stop, udp_send_payload(*udp_sender), {});
        PayloadEncoder encoder;
        return send_tty_lines(me, *stop, [&](std::string_view data) -> Status {
          if (auto encoded = encode_message_payload_text({}, data, encoder); !encoded) return encoded;
          return udp_sender->send(encoder.payload());
        });
      });
      sender.send(std::move(result));
    };
    return ended(run_sides(std::move(receive), std::move(send), receiver, stop, *interrupted));
  }
  auto served = pool_client_for(*ref, "duplex", context.pool_dir);
  if (!served) return fail(std::move(served.error()));
  const PoolClient& client = *served->client;
  if (const auto* remote = std::get_if<RemotePoolRef>(&*ref)) {
    // Both sides share the one client of the server; the pool must exist.
    if (auto info = client.pool_info(served->target); !info) return fail(std::move(info.error()));
    auto receive = [client = served->client, target = served->target, name = remote->pool,
                    path = remote->base_url + remote->pool, follow = clone_follow_options(options), stop,
                    sender = Sender<Result<int>>(results)]() mutable {
      Result<int> result =
          guarded("receive", [&] { return follow_remote(*client, target, name, path, follow, true); });
      if (!result) stop->store(true);
      sender.send(std::move(result));
    };
    auto send = [client = served->client, target = served->target, me = args.me.value_or(""), tty_input, stop,
                 sender = Sender<Result<int>>(results)]() mutable {
      Result<int> result = guarded("send", [&]() -> Result<int> {
        if (!tty_input) return send_stream(*stop, client_append_payload(*client, target, Durability::Fast), {});
        PayloadEncoder encoder;
        return send_tty_lines(me, *stop, [&](std::string_view data) -> Status {
          if (auto encoded = encode_message_payload_text({}, data, encoder); !encoded) return encoded;
          auto stored = client->append(target, encoder.payload(), Durability::Fast);
          if (!stored) return fail(std::move(stored.error()));
          return {};
        });
      });
      sender.send(std::move(result));
    };
    return ended(run_sides(std::move(receive), std::move(send), receiver, stop, *interrupted));
  }
  // Two handles of one file, one per thread, that meet only through the
  // pool's own locks, like two processes. Their locks are waited for only
  // until the timeout and while the stop flag stays clear.
  const platform::LockWait wait = follow_open_wait(options);
  auto reading = open_command_pool(client, {"duplex", args.pool, served->target, args.create, std::nullopt, retry},
                                   context.pool_dir, wait);
  if (!reading) return ended(follow_open_failed(std::move(reading.error())));
  auto writing = client.open_pool(served->target, wait);
  if (!writing) return ended(follow_open_failed(std::move(writing.error())));

  // Each side reports once, as its last act; a report after the driver has
  // returned finds the channel gone and is dropped.
  auto receive = [pool = std::move(*reading), text = args.pool, follow = clone_follow_options(options), stop,
                  sender = Sender<Result<int>>(results)]() mutable {
    Result<int> result = guarded("receive", [&] { return follow_local(pool, text, follow); });
    if (!result) stop->store(true);
    sender.send(std::move(result));
  };
  auto send = [pool = std::move(*writing), me = args.me.value_or(""), tty_input, stop,
               sender = Sender<Result<int>>(results)]() mutable {
    Result<int> result = guarded("send", [&] {
      if (!tty_input) return send_stream(*stop, local_append_frame(pool, Durability::Fast), pool_stream_limits(pool));
      DataAppender appender(pool, Durability::Fast);
      return send_tty_lines(me, *stop, [&](std::string_view data) { return appender.append({}, data); });
    });
    sender.send(std::move(result));
  };
  return ended(run_sides(std::move(receive), std::move(send), receiver, stop, *interrupted));
}

// ---- command tree -------------------------------------------------------------

Command duplex_command_tree() {
  return Command("duplex")
      .with_about("Send and follow from one command")
      .with_long_about(
          "Read and write a pool from one process.\n\n`duplex` follows a pool on stdout (like `follow`) while also "
          "sending input from stdin:\n\n- TTY stdin: requires `--me`; each non-empty line appends a message with "
          "`.data = {\"from\": ME, \"msg\": LINE}`.\n  Your own messages are hidden from output unless `--echo-self` "
          "is set.\n- Non-TTY stdin: ingests stdin as a JSON stream (like `feed`, defaults: automatic input "
          "detection).\n  Duplex exits when stdin ends (EOF) or when the receive side ends (e.g. "
          "timeout/error).\n\nNotes:\n- Remote refs do not support --create. Both targets support --tail and "
          "--since.")
      .with_after_help(
          "EXAMPLES\n  $ tarnwick duplex chat --me alice\n  $ tarnwick follow source | tarnwick duplex "
          "destination\n\nINPUT AND OUTPUT\n  Terminal input creates chat messages and requires --me.\n  Piped stdin "
          "accepts complete JSON, marked YAML, or framed Lite3 messages.\n  stdout streams received complete "
          "messages; stderr holds errors and notices.\n  stdin EOF ends the session; use feed to copy a finite "
          "stream and echo every appended message.\n  --echo-self includes received messages whose from field "
          "matches --me.")
      .with_display_order(4)
      .shows_help_when_empty()
      .arg(Arg::positional("pool")
               .with_help("Pool name/path or http(s)://host:port/<pool> or udp://host:port/<pool>")
               .is_required())
      .arg(Arg::option("me").with_help("Sender identity for TTY mode and default self-suppression"))
      .arg(Arg::flag("create").with_help("Create local pool if missing before following"))
      .arg(Arg::option("tail")
               .with_short('n')
               .with_default("0")
               .with_check(kit::check_u64())
               .with_help("Print the last N messages first"))
      .arg(Arg::option("timeout").with_help("Exit 124 if no output within duration (e.g. 500ms, 5s, 1m)"))
      .arg(Arg::option("since")
               .with_help("Start at or after this time (RFC 3339 or relative like 5m)")
               .conflicts_with("tail"))
      .arg(Arg::flag("echo_self").with_help("Also emit your own messages in the receive stream"));
}

std::expected<DuplexArgs, kit::ExtractError> extract_duplex_args(kit::Matches& m) {
  DuplexArgs a;
  auto pool = kit::required_text(m, "pool");
  if (!pool) return std::unexpected(std::move(pool.error()));
  a.pool = std::move(*pool);
  a.me = m.one("me");
  a.create = m.flag("create");
  a.tail = m.unsigned_value("tail").value_or(0);
  a.timeout = m.one("timeout");
  a.since = m.one("since");
  a.echo_self = m.flag("echo_self");
  return a;
}

}  // namespace tarnwick::cli
