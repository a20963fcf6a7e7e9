/*
 * Runs the feed, fetch and follow commands and defines how their arguments are declared and read.
 * A command tree declares arguments under ids, the matching extract function reads those ids into
 * a record, and the driver takes that record with the context. Each driver refuses option sets
 * that do not fit together, resolves the pool text to a local, HTTP(S) or UDP ref, and then
 * branches on that kind. Failures travel up as errors, while the int of a successful result is the
 * exit code. Usage checks come before the pool is opened, so a refused command creates and stores
 * nothing.
 */
#include "cli/stream.hpp"

#include <cmath>
#include <unistd.h>
#include <variant>

#include "api/message.hpp"
#include "cli/append_group.hpp"
#include "cli/busy_retry.hpp"
#include "cli/command_pool.hpp"
#include "cli/context.hpp"
#include "cli/durability_option.hpp"
#include "cli/follow_local.hpp"
#include "cli/follow_options.hpp"
#include "cli/follow_remote.hpp"
#include "cli/follow_udp.hpp"
#include "cli/message_stream.hpp"
#include "cli/output.hpp"
#include "cli/output_message.hpp"
#include "cli/output_notice.hpp"
#include "cli/output_support.hpp"
#include "cli/pool_clients.hpp"
#include "cli/pool_hints.hpp"
#include "cli/pool_ref.hpp"
#include "cli/shell_command.hpp"
#include "platform/file.hpp"
#include "platform/interrupt.hpp"

namespace tarnwick::cli {
using core::Durability;
using core::Error;
using core::ErrorKind;
using core::PoolTarget;
using core::Result;
using core::Status;
using core::fail;

using api::serialize_message_wire;

namespace {

using kit::Arg;
using kit::Command;

// An empty hint counts as no hint: it is not set on the error, so callers without advice can leave
// the argument out.
Error stream_usage(std::string_view message, std::string_view hint = {}) {
  Error e(ErrorKind::Usage);
  e.set_message(message);
  if (!hint.empty()) e.set_hint(hint);
  return e;
}

// Once per UDP feed, before any input is read: nothing confirms storage.
Status emit_udp_send_notice(std::string_view pool_text, const CliContext& context) {
  Notice notice;
  notice.kind = "udp-send";
  // A clock reading that fails leaves the time empty; the notice is still written.
  notice.time = now_rfc3339().value_or("");
  notice.cmd = "feed";
  notice.pool = std::string(pool_text);
  // 65507 is the 65535 bytes of the largest IPv4 packet less 20 for the IP header and 8 for the
  // UDP header.
  notice.message =
      "UDP sends do not confirm storage; messages may be lost, duplicated, or reordered.\n"
      "Maximum UDP datagram size: 65507 bytes, including routing and application framing.";
  return emit_notice(notice, context.color, context.format);
}

}  // namespace

// ---- feed -------------------------------------------------------------------

Result<int> run_feed(const FeedArgs& args, const CliContext& context) {
  // The variant held here decides the rest of the run: UDP sends and returns early, HTTP(S)
  // appends through the server, and a local ref opens the pool itself. RemotePoolRef means HTTP(S)
  // only; UDP is an alternative of its own, so remote is false for it.
  auto ref = parse_pool_ref(args.pool, context.pool_dir);
  if (!ref) return fail(std::move(ref.error()));
  const bool remote = std::holds_alternative<RemotePoolRef>(*ref);
  if (args.create && remote) {
    return fail(stream_usage("remote feed does not support --create", "Create the pool on the server with pool create."));
  }
  // An option that would have no effect is refused rather than ignored.
  if (args.create_size && !args.create) {
    return fail(stream_usage("--create-size requires --create", "Add --create or remove --create-size."));
  }
  // --retry defaults to 0, so --retry-delay 50ms on its own ends here.
  if (args.retry_delay && args.retry == 0) {
    return fail(stream_usage("--retry-delay requires --retry", "Add --retry or remove --retry-delay."));
  }
  // Raw output is bare attachment bytes without a frame, so several messages written one after
  // another could not be told apart. fetch writes just one.
  if (context.format == OutputFormat::Lite3Raw) {
    return fail(stream_usage("raw Lite3 output requires fetch", "Use --format lite3 for feed output."));
  }
  // An inline argument and --data both supply text to build or parse, whereas these two formats
  // are bytes that must come whole from a file or pipe.
  if ((args.input == InputFormat::Lite3 || args.input == InputFormat::Lite3Raw) && (args.contents || args.data)) {
    return fail(stream_usage("binary input requires a file or pipe of complete messages",
                           "Remove --data and the inline argument for Lite3 input."));
  }
  // Parsed before the UDP check below, which needs the parsed value to recognise flush.
  auto durability = parse_durability(args.durability);
  if (!durability) return fail(std::move(durability.error()));
  // An explicit --durability fast passes, because it cannot be told from the default.
  if (std::holds_alternative<UdpPoolRef>(*ref) &&
      (args.create || args.create_size || args.retry > 0 || args.retry_delay || *durability == Durability::Flush)) {
    return fail(stream_usage("UDP feed does not support create, retry, or flush durability",
                           "Remove --create, --create-size, --retry, --retry-delay, and --durability flush."));
  }
  // Points into ref, so ref must stay alive and unchanged while udp is used. Null means local or
  // HTTP(S), and the later steps branch on that.
  const auto* udp = std::get_if<UdpPoolRef>(&*ref);
  // Stays empty for UDP, whose branch never reads it. For the other kinds a retry setting that
  // cannot be used ends the run before input or pool is touched.
  std::optional<RetryPolicy> policy;
  if (!udp) {
    auto built = retry_policy(args.retry, args.retry_delay);
    if (!built) return fail(std::move(built.error()));
    policy = *built;
  }

  // The source is settled before any pool is opened.
  std::unique_ptr<ByteSource> source;
  // The inline message comes first, then stdin when no file is named, then the file. The command
  // tree makes the inline message and --file conflict, so this order matters only to a caller that
  // fills the record itself.
  if (args.data) {
    source = std::make_unique<MemorySource>(*args.data);
  } else if (!args.file) {
    // With a terminal on stdin the read would just sit waiting for typing, so the missing message
    // is reported instead. Piped or redirected input passes.
    if (platform::is_terminal(STDIN_FILENO)) return fail(missing_message_input_error());
    source = std::make_unique<FdSource>(STDIN_FILENO, false);
  } else {
    // A file given as - also comes this way, so the terminal check above does not apply to it.
    auto opened = open_message_input(*args.file);
    if (!opened) return fail(std::move(opened.error()));
    source = std::move(*opened);
  }
  MessageStreamOptions stream;
  stream.tags = args.tag;
  stream.input_format = args.input;
  stream.format = context.format;
  // Colour codes would corrupt JSON, YAML or Lite3 for the program that reads them, so only the
  // readable form may carry them.
  stream.color = context.format == OutputFormat::Pretty ? context.color : ColorMode::Never;
  stream.data_mode = args.contents;
  // A UDP send brings back no stored message, hence there is nothing to echo.
  stream.echo = udp == nullptr;

  // Only success or failure of the read counts below; the number it holds is not used.
  Result<std::uint64_t> read = 0;
  if (udp) {
    // Client and pool are opened before the notice, so a failed open gives just its error. The
    // notice in turn precedes the first send, and if it cannot be written nothing is sent.
    auto client = api::open_udp_client(udp->url.endpoint);
    if (!client) return fail(std::move(client.error()));
    // The client moves into the pool, and the pool then into the sender, which owns the connection
    // for the whole read.
    auto pool = api::open_udp_pool(std::move(*client), PoolTarget::name(udp->url.pool));
    if (!pool) return fail(std::move(pool.error()));
    if (auto told = emit_udp_send_notice(args.pool, context); !told) return fail(std::move(told.error()));
    api::UdpSender sender(std::move(*pool));
    read = read_message_stream(*source, stream, udp_send_payload(sender));
    if (!read) return fail(std::move(read.error()));
    return 0;
  }
  auto served = pool_client_for(*ref, "feed", context.pool_dir);
  if (!served) return fail(std::move(served.error()));
  // The look-up is given no retry policy from the options: --retry and --retry-delay apply to the
  // appends, while this request uses the server backoff alone.
  if (remote) {
    // The server's pool must exist: it is never created here.
    auto info = with_busy_backoff<core::PoolInfo>(std::nullopt, server_storage_backoff(),
                                                  [&] { return served->client->pool_info(served->target); });
    // Failing here, before the first message is read, leaves piped input unconsumed when the pool
    // is missing.
    if (!info) return fail(hint_pool_not_found(std::move(info.error()), args.pool));
    stream.hold_output = true;
    // Each append goes to the server through the shared client, with the durability and retry
    // policy settled above.
    read = read_message_stream(*source, stream,
                               client_append_payload(*served->client, served->target, *durability, policy));
  } else {
    // Without --create a missing pool is an error; with it the pool is made, using the optional
    // size.
    auto pool = open_or_create_pool(*served->client, served->target, args.create, context.pool_dir, args.create_size);
    if (!pool) {
      // The ref is quoted so that the hint can be pasted as it stands: my pool gives tarnwick pool
      // create "my pool".
      return fail(hint_missing_pool(std::move(pool.error()), "feed", args.pool,
                                    "tarnwick pool create " + shell_quote_arg(args.pool)));
    }
    // The stream limits are taken from the pool itself, so the pool has to be open before the read
    // is set up.
    read = read_message_stream_grouped(*source, stream, *pool, *durability, policy, pool_stream_limits(*pool));
  }
  // Shared by the HTTP(S) and local branches. An error does not undo the appends that succeeded
  // before it.
  if (!read) return fail(std::move(read.error()));
  return 0;
}

// ---- fetch ------------------------------------------------------------------

Result<int> run_fetch(const FetchArgs& args, const CliContext& context) {
  // Fetches one message by its sequence number. The format picks one of two routes, frame bytes or
  // a decoded message, and both meet again at the check of the write.
  auto ref = parse_pool_ref(args.pool, context.pool_dir);
  if (!ref) return fail(std::move(ref.error()));
  // Refused before a client is made, so everything below deals with local and HTTP(S) refs only.
  if (std::holds_alternative<UdpPoolRef>(*ref)) return fail(udp_ref_unsupported_error());
  auto served = pool_client_for(*ref, "fetch", context.pool_dir);
  if (!served) return fail(std::move(served.error()));
  // A server's pool is looked up first, so that a missing pool is told
  // from a missing message (the server's reply to either carries the seq).
  if (std::holds_alternative<RemotePoolRef>(*ref)) {
    // This costs an HTTP(S) fetch one extra request; a local fetch skips it because its errors
    // already differ.
    if (auto info = served->client->pool_info(served->target); !info) {
      return fail(hint_pool_not_found(std::move(info.error()), args.pool));
    }
  }
  // A missing message carries its seq; a missing pool does not.
  auto missing = [&](Error error) {
    // The message hint is applied first and the pool hint to its result, so one path serves both
    // kinds of error. The lambda always returns a failure.
    return fail(hint_pool_not_found(hint_fetch_not_found(std::move(error), args.pool), args.pool));
  };

  Status written;
  // True for framed and raw Lite3 alike. This route takes the payload bytes as they are, without
  // turning them into a JSON envelope first.
  if (is_lite3_format(context.format)) {
    auto frame = served->client->fetch_frame(served->target, args.seq);
    // A reply from a server may be one this client cannot decode, so that hint is tried before the
    // not-found hints.
    if (!frame && std::holds_alternative<RemotePoolRef>(*ref)) {
      return missing(hint_undecodable_remote_message(std::move(frame.error()), args.pool));
    }
    if (!frame) return missing(std::move(frame.error()));
    // The format goes along because it decides between a framed message and the bare attachment
    // bytes.
    written = write_lite3_stdout(frame->seq, frame->time, frame->payload, context.format);
  } else {
    auto wire = served->client->fetch(served->target, args.seq);
    if (!wire && std::holds_alternative<RemotePoolRef>(*ref)) {
      return missing(hint_undecodable_remote_message(std::move(wire.error()), args.pool));
    }
    // Unlike the HTTP(S) case, the local hint is also given the sequence number, so it can refer
    // to the exact message.
    if (!wire) return missing(hint_undecodable_message(std::move(wire.error()), args.pool, args.seq, std::nullopt));
    ColorMode color = context.format == OutputFormat::Pretty ? context.color : ColorMode::Never;
    written = emit_message(serialize_message_wire(*wire), context.format, color);
  }
  // A message that was found but could not be written, for instance to a closed pipe, still fails
  // the command.
  if (!written) return fail(std::move(written.error()));
  return 0;
}

// ---- follow -----------------------------------------------------------------

Result<int> run_follow(const FollowArgs& args, const CliContext& context) {
  // As in feed, a run of raw payloads would have no boundaries between messages.
  if (context.format == OutputFormat::Lite3Raw) {
    return fail(stream_usage("follow does not support --format lite3-raw", "Use --format lite3 for a framed stream."));
  }
  FollowOptions options;
  // Fills the time window and timeout in options straight from the typed texts. The assignments
  // further down leave those fields alone, and a text that does not parse ends the run before
  // anything else is built.
  if (auto window = read_follow_window(args.since, args.timeout, options); !window) return fail(window.error());
  // Built from the arguments as typed, not from the parsed options, so a relative time such as 5m
  // is repeated as 5m. It serves the local open below, which can suggest it when the pool is
  // missing.
  std::string retry = follow_retry_command(args.pool, args.tail, args.one, args.timeout, args.since, args.where_expr,
                                           args.tags, args.quiet_drops, args.no_notify, args.replay);
  // These two are not parameters of follow_retry_command and are added to the finished line. They
  // need no quoting, being fixed words. follow foo --tail 5 --no-follow gives tarnwick follow foo
  // --create --tail 5 --no-follow.
  if (args.no_follow) retry += " --no-follow";
  if (context.format != OutputFormat::Pretty) retry += " --format " + std::string(word(context.format));
  // Without a history selection a finite read would have nothing to print and would end at once.
  // The test uses tail == 0 because an absent --tail also arrives as 0.
  if (args.no_follow && args.tail == 0 && !args.since) {
    return fail(stream_usage("--no-follow requires --tail or --since",
                           "Select retained history with --tail N or --since TIME."));
  }
  // Compiled before any pool is opened, so a bad expression cannot leave behind a pool made by
  // --create.
  auto filters = jq_filter::compile_where_filters(args.where_expr);
  if (!filters) return fail(std::move(filters.error()));

  options.replay = args.replay;
  options.tags = args.tags;
  options.filters = std::move(*filters);
  options.tail = args.tail;
  options.one = args.one;
  // Replay plays back history that is already stored, so it makes the read finite even when
  // --no-follow was not typed.
  options.no_follow = args.no_follow || args.replay.has_value();
  options.quiet_drops = args.quiet_drops;
  options.notify = !args.no_notify;
  options.color = context.format == OutputFormat::Pretty ? context.color : ColorMode::Never;
  options.format = context.format;

  auto ref = parse_pool_ref(args.pool, context.pool_dir);
  if (!ref) return fail(std::move(ref.error()));
  // Refused as a group, since this path never opens a pool file: there is nothing to create, to
  // replay from, or to poll.
  if (std::holds_alternative<UdpPoolRef>(*ref) && (args.replay || args.create || args.no_notify)) {
    return fail(stream_usage("UDP follow does not support --create, --replay, or --no-notify"));
  }
  // Ctrl-C stops the loop as the stop flag does, also in a lock wait or a
  // filter, and the run then ends with its own code.
  auto finish = [&](Result<int> code) -> Result<int> {
    // finish dereferences options.stop, so it may be called only after catch_interrupt has been
    // stored there; both callers below do so. Only a successful result is replaced by the
    // interrupt code. An error is passed on even if Ctrl-C was pressed as well.
    if (code && options.stop->load()) return kInterruptedExit;
    // 124 is the exit code for a timeout without output. With --timeout 5s and a quiet pool the
    // notice is printed and 124 is still returned; with other formats the code alone tells.
    if (code && *code == 124 && args.timeout && context.format == OutputFormat::Pretty) {
      print_timeout_notice(*args.timeout);
    }
    return code;
  };
  // UDP follows by endpoint and pool name and returns here, without the pool client that the other
  // kinds need.
  if (const auto* udp = std::get_if<UdpPoolRef>(&*ref)) {
    options.stop = platform::catch_interrupt();
    return finish(follow_udp(udp->url.endpoint, udp->url.pool, options));
  }
  // UDP has already returned, so not local means HTTP(S) from here on.
  const bool local = std::holds_alternative<LocalPoolRef>(*ref);
  if (!local && args.create) {
    return fail(stream_usage("remote follow does not support --create",
                           "Create remote pools with server-side tooling, then rerun follow."));
  }
  auto served = pool_client_for(*ref, "follow", context.pool_dir);
  if (!served) return fail(std::move(served.error()));
  // These checks cover local pools only; for an HTTP(S) ref the replay value goes on to
  // follow_remote inside options.
  if (local && args.replay) {
    constexpr std::string_view kReplayHint = "Use --replay 1 for realtime, --replay 2 for 2x, --replay 0 for no delay.";
    // NaN is not below 0 and passes this test, then is caught by the next one together with
    // positive infinity. Negative infinity stops here. 0 is valid and means no delay.
    if (*args.replay < 0) return fail(stream_usage("--replay speed must be non-negative", kReplayHint));
    if (!std::isfinite(*args.replay)) return fail(stream_usage("--replay speed must be a finite number", kReplayHint));
    // The check for --no-follow above looks at the typed flag only, so --replay 2 without history
    // gets past it and is stopped here.
    if (!args.since && args.tail == 0) {
      return fail(stream_usage("--replay requires --tail or --since",
                             "Replay needs historical messages. Use --tail N or --since DURATION."));
    }
  }
  // Installed after the usage checks but before the pool is opened: the wait for the pool's locks
  // takes its stop flag from options, so a Ctrl-C during that wait is noticed.
  options.stop = platform::catch_interrupt();
  Result<int> code = 0;
  if (const auto* remote = std::get_if<RemotePoolRef>(&*ref)) {
    // One long request at a time: Ctrl-C cuts it short through the flag.
    code = follow_remote(*served->client, served->target, remote->pool, remote->base_url + remote->pool, options, false);
    // Only the error is reworked; an exit code such as 124 goes on to finish untouched.
    if (!code) code = fail(hint_undecodable_remote_message(std::move(code.error()), args.pool));
  } else {
    // The pool, the create choice and the retry line travel together, so a failed open can name a
    // command that would work. The lock wait is bounded by the options rather than endless.
    auto pool = open_command_pool(*served->client,
                                  {"follow", args.pool, served->target, args.create, std::nullopt, retry},
                                  context.pool_dir, follow_open_wait(options));
    // A failed open also becomes a Result<int>, so finish treats it in the same way as the end of
    // a follow.
    code = pool ? follow_local(*pool, args.pool, options) : follow_open_failed(std::move(pool.error()));
  }
  return finish(std::move(code));
}

// ---- command trees ------------------------------------------------------------

Command fetch_command_tree() {
  // The ids pool and seq are the keys extract_fetch_args looks up, so a renamed id must change in
  // both places. The sequence number is checked as an unsigned 64-bit value while parsing, before
  // the driver runs.
  return Command("fetch")
      .with_about("Fetch one message by sequence number")
      .with_long_about(
          "Fetch a message from a local name/path or remote pool URL.\nReadable in a terminal; compact JSON in a "
          "pipe; --format json or --format yaml emits one message envelope.\nYAML uses explicit document start and "
          "end markers.\nUse --format lite3 for the original binary message bytes.")
      .with_after_help(
          "EXAMPLES\n  $ tarnwick fetch foo 7\n  $ tarnwick fetch foo 7 | tarnwick feed bar\n  $ tarnwick fetch foo 7 "
          "--format yaml\n  $ tarnwick fetch foo 7 --format lite3-raw > heartbeat.lite3\n\nOUTPUT\n  Writes one "
          "complete message; --format selects the same encoding as follow and feed.\n  lite3 writes a framed "
          "message; lite3-raw writes only the original attachment bytes.\n  Local and remote reads share these "
          "formats. Errors go to stderr.")
      .with_display_order(2)
      .shows_help_when_empty()
      .arg(Arg::positional("pool").with_help("Pool ref: local name/path or HTTP(S) pool URL").is_required())
      .arg(Arg::positional("seq").with_help("Sequence number").is_required().with_check(kit::check_u64()));
}

// Ids and spellings differ in places: where_expr is typed as --where and tags as --tag, while
// extraction uses the ids. The parser enforces just the conflict of --since with --tail. That
// --no-follow and --replay need history is checked in run_follow, because it depends on values and
// on the kind of pool.
Command follow_command_tree() {
  return Command("follow")
      .with_about("Follow messages from a pool")
      .with_long_about(
          "Follow a pool and stream messages as they arrive.\n\nBy default, `follow` waits for new messages forever "
          "(Ctrl-C to stop).\nUse `--tail N` to see recent history first, then keep following.\nUse --no-follow with "
          "--tail or --since to read finite history.\nUse --replay SPEED with history for local timed playback; it "
          "implies --no-follow.")
      .with_after_help(
          "EXAMPLES\n  $ tarnwick follow foo                                      # new messages\n  $ tarnwick "
          "follow foo --tail 10                            # history, then new messages\n  $ tarnwick follow foo "
          "--where '.data.ok == true' --one      # match and exit\n  $ tarnwick follow source | jq -c "
          "'.data.temperature += 1' | tarnwick feed destination\n  $ tarnwick follow foo --tail 100 --no-follow > "
          "messages.jsonl\n\nLOCAL AND REMOTE\n  Local, HTTP(S), and UDP refs support history, filters, and JSON, "
          "YAML, or framed Lite3.\n  HTTP(S) refs reject --create, --replay, --no-notify, and --quiet-drops.\n  UDP "
          "refs reject --create, --replay, and --no-notify; UDP gaps appear on stderr.\n  --no-follow requires --tail "
          "or --since and stops at the starting history bound.\n  --tail counts retained messages before filters; "
          "filters apply to history and new messages.\n  Finite reads exit nonzero if retention removes selected "
          "messages.\n  Live reads report dropped messages on stderr and continue.")
      .with_display_order(1)
      .shows_help_when_empty()
      .arg(Arg::flag("no_follow").with_help("Read selected history and exit; requires --tail or --since"))
      .arg(Arg::positional("pool")
               .with_help("Pool name/path or http(s)://host:port/<pool> or udp://host:port/<pool>")
               .is_required())
      .arg(Arg::flag("create").with_help("Create local pool if missing before following"))
      .arg(Arg::option("tail")
               .with_short('n')
               .with_default("0")
               .with_check(kit::check_u64())
               .with_help("Print the last N messages first, then keep following"))
      .arg(Arg::flag("one").with_help("Exit after emitting one matching message"))
      .arg(Arg::option("timeout").with_help("Exit 124 if no output within duration (e.g. 500ms, 5s, 1m)"))
      .arg(Arg::option("since")
               .with_help("Only emit messages at or after this time (RFC 3339 or relative like 5m)")
               .conflicts_with("tail"))
      .arg(Arg::option("where_expr")
               .with_long("where")
               .with_value_name("EXPR")
               .is_multiple()
               .with_help("Filter messages by boolean expression (repeatable; AND across repeats)"))
      .arg(Arg::option("tags")
               .with_long("tag")
               .with_value_name("TAG")
               .is_multiple()
               .with_help("Filter messages by exact tag (repeatable; AND across repeats)"))
      .arg(Arg::flag("quiet_drops").with_help("Suppress drop notices on stderr"))
      .arg(Arg::flag("no_notify").with_help("Disable semaphore wakeups (poll only)"))
      .arg(Arg::option("replay")
               .with_value_name("SPEED")
               .with_check(kit::check_f64())
               .with_help("Replay local history at finite SPEED >= 0; requires --tail or --since"));
}

// Mind two names here: the id data is the inline message, while the option typed as --data has the
// id contents. So --tag requires the --data option, and --file conflicts with the inline message
// but not with --data: feed foo --data -f x.json is accepted. Durability, size and delay are taken
// as plain text; the rules that tie --create-size to --create and --retry-delay to --retry are
// checked in run_feed.
Command feed_command_tree() {
  return Command("feed")
      .with_about("Send a message to a pool")
      .with_long_about(
          "Send JSON or pre-encoded Lite3 messages to a pool.\n\nAccepts local pool refs (name/path), HTTP(S) refs, "
          "and udp://host:port/<pool>,\ninline JSON, file input (-f/--file), or streams via stdin "
          "(auto-detected).\nUse --input-format lite3-raw for one raw attachment from a file or stdin.")
      .with_after_help(
          "EXAMPLES\n  $ tarnwick feed foo --data '{\"hello\":\"world\"}'             # create a message\n  $ "
          "tarnwick feed foo --data --tag alert '{\"msg\":\"check\"}'  # create with a tag\n  $ tarnwick follow "
          "source | tarnwick feed destination       # copy messages\n  $ tarnwick feed foo < messages.jsonl          "
          "            # reload saved messages\n\nINPUT AND OUTPUT\n  - Complete messages contain object data and "
          "optional meta.tags; missing tags mean []\n  - Use --data to construct messages from application objects; "
          "--tag requires --data\n  - Choose one input source: MESSAGE, --file, or stdin\n  - JSON, marked YAML, and "
          "framed Lite3 detect automatically and append one message at a time\n  - --input-format chooses an "
          "explicit encoding; lite3-raw reads one attachment through EOF\n  - Each append gets a new sequence and "
          "time and writes the complete destination message\n  - UDP sends produce no storage receipt and may be "
          "lost, duplicated, or reordered\n  - Invalid input stops immediately; earlier successful appends remain "
          "stored\n  - stdout holds messages; stderr holds errors and notices")
      .with_display_order(0)
      .shows_help_when_empty()
      .arg(Arg::positional("pool")
               .with_help("Pool name/path or http(s)://host:port/<pool> or udp://host:port/<pool>")
               .is_required())
      .arg(Arg::positional("data").with_help("Complete message, or application object with --data"))
      .arg(Arg::flag("contents")
               .with_long("data")
               .with_help("Create messages from application objects instead of reading complete messages"))
      .arg(Arg::option("tag")
               .is_multiple()
               .requires_arg("contents")
               .with_help("Tag for messages created with --data (repeatable)"))
      .arg(Arg::option("file")
               .with_short('f')
               .conflicts_with("data")
               .with_hint(kit::ValueHint::FilePath)
               .with_help("Message file (JSON, YAML, or Lite3; use - for stdin)"))
      .arg(Arg::option("durability").with_default("fast").with_help("Durability mode: fast|flush"))
      .arg(Arg::flag("create").with_help("Create the pool if it is missing"))
      .arg(Arg::option("create_size").with_help("Pool size when creating (bytes or K/M/G; requires --create)"))
      .arg(Arg::option("retry")
               .with_default("0")
               .with_check(kit::check_u32())
               .with_help("Retry count for Busy errors"))
      .arg(Arg::option("retry_delay")
               .with_help("Delay between retries (e.g. 50ms, 1s, 2m; requires --retry > 0)"))
      .arg(Arg::option("input")
               .with_long("input-format")
               .with_short('i')
               .with_value_name("INPUT")
               .with_default("auto")
               .with_values(kit::value_words(kit::input_format_values()))
               .with_help("Input mode for file or stdin streams")
               .with_long_help(
                   "Input encoding: auto recognizes JSON objects, marked YAML documents, and framed Lite3. JSON "
                   "accepts whitespace-separated objects. YAML accepts marked documents or one unmarked document "
                   "through EOF. lite3-raw reads one attachment through EOF."));
}

// The first argument that is missing or unreadable ends the extraction, so a returned record is
// always complete.
std::expected<FetchArgs, kit::ExtractError> extract_fetch_args(kit::Matches& m) {
  auto pool = kit::required_text(m, "pool");
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto seq = kit::required_unsigned(m, "seq");
  if (!seq) return std::unexpected(std::move(seq.error()));
  return FetchArgs{std::move(*pool), *seq};
}

// Only the pool can fail here. Options that were not typed stay empty or false, which is how the
// driver tells an absent option from one that was given.
std::expected<FollowArgs, kit::ExtractError> extract_follow_args(kit::Matches& m) {
  FollowArgs a;
  auto pool = kit::required_text(m, "pool");
  if (!pool) return std::unexpected(std::move(pool.error()));
  a.pool = std::move(*pool);
  a.no_follow = m.flag("no_follow");
  a.create = m.flag("create");
  a.tail = m.unsigned_value("tail").value_or(0);
  a.one = m.flag("one");
  a.timeout = m.one("timeout");
  a.since = m.one("since");
  a.where_expr = m.all("where_expr");
  a.tags = m.all("tags");
  a.quiet_drops = m.flag("quiet_drops");
  a.no_notify = m.flag("no_notify");
  // Kept optional because 0 is a real speed: an empty value means no replay, whereas --replay 0
  // means replay without delay.
  a.replay = m.float_value("replay");
  return a;
}

// Like the follow extraction, this fails on the pool alone. The fallback values repeat the
// defaults declared in the command tree, so the two should be changed together.
std::expected<FeedArgs, kit::ExtractError> extract_feed_args(kit::Matches& m) {
  FeedArgs a;
  auto pool = kit::required_text(m, "pool");
  if (!pool) return std::unexpected(std::move(pool.error()));
  a.pool = std::move(*pool);
  // data takes the inline message and contents the --data flag, following the ids rather than the
  // typed names.
  a.data = m.one("data");
  a.contents = m.flag("contents");
  a.tag = m.all("tag");
  a.file = m.one("file");
  a.durability = m.one("durability").value_or("fast");
  a.create = m.flag("create");
  a.create_size = m.one("create_size");
  // The cast loses nothing because the tree checks --retry as an unsigned 32-bit value. Without
  // that check 4294967296 would wrap to 0 and turn retries off.
  a.retry = static_cast<std::uint32_t>(m.unsigned_value("retry").value_or(0));
  a.retry_delay = m.one("retry_delay");
  // The tree already limits the accepted words; should one still fail to parse, detection is
  // automatic.
  a.input = kit::parse_input_format(m.one("input").value_or("auto")).value_or(InputFormat::Auto);
  return a;
}

}  // namespace tarnwick::cli
