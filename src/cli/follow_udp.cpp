/*
 * Runs one UDP subscription to a server's pool and turns its events into printed messages, gap
 * notices and an exit code. Options are checked first, then client, pool and subscription are
 * opened in that order, each step needing the one before. A single loop then waits for an event in
 * short steps: progress and skip events update the gap flags, while data events go through the
 * printer's selection and then its output. Output is batched, so the printer is flushed before the
 * loop may wait, before a gap notice and on the usual ways out.
 */
#include "cli/follow_udp.hpp"

#include <algorithm>
#include <cerrno>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/udp.hpp"
#include "api/udp_wire.hpp"
#include "cli/follow_notices.hpp"
#include "cli/follow_options.hpp"
#include "cli/follow_printer.hpp"
#include "cli/output_notice.hpp"
#include "cli/output_support.hpp"
#include "cli/shell_command.hpp"
#include "platform/clock.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::FrameView;
using core::PoolTarget;
using core::Result;
using core::fail;

namespace {

// Longest single wait, 50 ms, so an idle loop gets back to its stop and deadline checks about that
// often.
constexpr std::uint64_t kUdpWaitNs = 50'000'000;

// A range the server skipped or the client found missing, told on standard error.
core::Status emit_udp_gap_notice(const FollowOptions& options, std::string_view pool, const api::UdpSkipEvent& skip) {
  Notice notice;
  notice.kind = "udp-gap";
  notice.time = now_rfc3339().value_or("");
  notice.cmd = "follow";
  notice.pool = std::string(pool);
  notice.message = "UDP skipped sequences " + std::to_string(skip.first) + " through " + std::to_string(skip.last);
  // Both ends are inclusive: first 5 and last 7 mean that 5, 6 and 7 were skipped.
  notice.details = nlohmann::json{{"first_seq", skip.first},
                                  {"last_seq", skip.last},
                                  {"reason", std::string(api::skip_reason_name(skip.reason))}};
  return emit_notice(notice, options.color, options.format);
}

// What to do about a follow that a server did not take, or stopped, by its
// cause: nothing listening, followers not allowed, a pool it does not have.
Error hint_udp_follow_error(Error error, std::string_view endpoint, std::string_view pool) {
  // A hint that is already set wins, being closer to the cause than the ones chosen here.
  if (error.hint()) return error;
  std::string_view address = endpoint;
  if (address.starts_with("udp://")) address.remove_prefix(6);
  if (address.ends_with('/')) address.remove_suffix(1);
  const std::string serve = join_command_line({"tarnwick", "serve", "--udp=" + std::string(address), "--udp-follow"});
  const std::string on = "The server on " + std::string(address);
  // The cast is valid only after the type check. The pointer borrows from the error's source, so
  // it must not be used once the error is moved out.
  const auto* io = error.source() && error.source()->type() == core::CauseType::Io
                       ? static_cast<const core::IoCause*>(error.source().get())
                       : nullptr;
  if (error.kind() == ErrorKind::Io && io && io->code() == ECONNREFUSED) {
    error.set_hint("Nothing receives UDP on " + std::string(address) + ". Start the server there with `" + serve + "`.");
  } else if (error.kind() == ErrorKind::Permission) {
    error.set_hint(on + " takes UDP input but no followers. Restart it with --udp-follow added: `" + serve + "`.");
  } else if (error.kind() == ErrorKind::NotFound) {
    error.set_hint(on + " has no pool named " + shell_quote_arg(pool) +
                   ". Create it in the directory the server serves: `" +
                   join_command_line({"tarnwick", "--dir", "DIR", "pool", "create", std::string(pool)}) + "`.");
  }
  return error;
}

// A since time takes precedence over a tail count; with neither, only new messages are asked for.
api::UdpStart udp_start_of(const FollowOptions& options) {
  if (options.since) return api::UdpStart{api::UdpStartKind::Since, *options.since};
  if (options.tail > 0) return api::UdpStart{api::UdpStartKind::Last, options.tail};
  return api::UdpStart{api::UdpStartKind::New, 0};
}

}  // namespace

Result<int> follow_udp(std::string_view endpoint, std::string_view pool_name, const FollowOptions& options,
                       const api::UdpFollowSettings& settings) {
  if (options.replay || !options.notify) {
    return fail(Error(ErrorKind::Usage).with_message("UDP follow does not support --replay or --no-notify"));
  }
  auto client = api::open_udp_client(endpoint);
  if (!client) return fail(std::move(client.error()));
  auto pool = api::open_udp_pool(std::move(*client), PoolTarget::name(std::string(pool_name)));
  if (!pool) return fail(std::move(pool.error()));
  api::UdpFollowSettings with_stop = settings;
  // A borrowed pointer: `options` must keep the flag alive for as long as the follow runs.
  with_stop.stop = options.stop.get();
  auto started = api::start_udp_follow(*pool, udp_start_of(options), !options.no_follow, with_stop);
  // Stopped while the server had not answered yet: nothing was read.
  if (!started && options.stop && options.stop->load()) return 0;
  if (!started) return fail(hint_udp_follow_error(std::move(started.error()), endpoint, pool_name));
  // The follow closes (one Close to the server) however the loop leaves.
  api::UdpFollow& follow = **started;

  // The timeout counts from the accepted subscription, not from the start-up.
  std::optional<std::uint64_t> deadline = inactivity_deadline(options);
  // Whenever `retention` is set, `gap` is set before the next event is read, so the exit code can
  // test `retention` first.
  bool retention = false;
  bool gap = false;
  StdoutBuffering held;
  MessagePrinter printer(options);
  auto leave = [&](int code) -> Result<int> {
    if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
    return code;
  };
  // Messages already accepted are written before the error is returned; if that write fails, its
  // error is returned instead.
  auto bail = [&](Error error) -> Result<int> {
    if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
    return fail(std::move(error));
  };

  for (;;) {
    if (options.stop && options.stop->load()) return leave(0);
    std::uint64_t wait = kUdpWaitNs;
    if (deadline) {
      const std::uint64_t now = platform::monotonic_now_ns();
      if (now >= *deadline) return leave(124);
      // The check above rules out underflow here. With 20 ms left the wait is 20 ms, not 50.
      wait = std::min(wait, *deadline - now);
    }
    // What was printed goes out before the loop may wait.
    if (!follow.has_events()) {
      if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
    }
    auto event = api::next_udp_follow_event(follow, std::chrono::nanoseconds(wait));
    if (!event) return bail(hint_udp_follow_error(std::move(event.error()), endpoint, pool_name));
    if (!*event) {
      // No event means either that the wait ran out or that the follow ended, and only the latter
      // returns. Retention loss gives 9, any other gap 1, a complete read 0.
      if (follow.finished()) return leave(retention ? 9 : gap ? 1 : 0);
      continue;
    }
    if (const auto* progress = std::get_if<api::UdpProgressEvent>(&**event)) {
      if (progress->retention_gap) retention = gap = true;
      continue;
    }
    if (const auto* skip = std::get_if<api::UdpSkipEvent>(&**event)) {
      if (skip->reason == api::UdpSkipReason::Retention) retention = true;
      // Quiet drops silence the notice only; the gap still counts towards the exit code.
      if (!options.quiet_drops) {
        // The printer's own batch goes out before the notice.
        if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
        if (auto told = emit_udp_gap_notice(options, pool_name, *skip); !told) return fail(std::move(told.error()));
      }
      gap = true;
      continue;
    }
    const auto& data = std::get<api::UdpDataEvent>(**event);
    const FrameView frame{data.payload, data.seq, data.time_ns, 0};
    auto selected = printer.select(frame, deadline);
    // Told before the result is looked at, so the filter's notices come out even when the
    // selection failed.
    if (auto told = printer.tell_filter_notices(pool_name); !told) return fail(std::move(told.error()));
    if (!selected) return bail(std::move(selected.error()));
    if (*selected == jq_filter::Verdict::DeadlinePassed) return leave(124);
    if (*selected == jq_filter::Verdict::Cancelled) return leave(0);
    if (*selected != jq_filter::Verdict::Pass) continue;
    // Selection takes time, so the deadline is checked again; a message that passes too late is
    // not printed.
    if (deadline && platform::monotonic_now_ns() >= *deadline) return leave(124);
    if (auto written = printer.emit(frame); !written) return bail(std::move(written.error()));
    // Only a printed message restarts the timeout; rejected messages, skips and progress leave it
    // running.
    deadline = inactivity_deadline(options);
    if (options.one) return leave(0);
  }
}

}  // namespace tarnwick::cli
