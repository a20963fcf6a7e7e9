#include "cli/follow_local.hpp"

#include "cli/follow_notices.hpp"
#include "cli/follow_printer.hpp"
#include "cli/pool_hints.hpp"
#include "core/utf8.hpp"

namespace tarnwick::cli {
using core::Error;
using core::FollowEngine;
using core::FollowEvent;
using core::FollowHooks;
using core::FrameView;
using core::Pool;
using core::PoolFollowSource;
using core::Result;
using core::Status;
using core::fail;
using core::lossy_utf8;

namespace {

constexpr std::uint64_t kIdleIdentityCheckNs = 1'000'000'000;

// The engine's notices go to the loss accounting; before a wait, and before
// a notice about what was printed, the printed messages go out. A write
// that fails where no error can be returned is kept by the accounting for
// the loop, and the notice is not told, as it would not have been had that
// write failed at its message.
class FollowPrinterHooks final : public FollowHooks {
 public:
  FollowPrinterHooks(DropTracker& drops, MessagePrinter& printer) : drops_(&drops), printer_(&printer) {
    drops.before_notice([this] { return printer_->flush(); });
  }
  void on_lost(std::uint64_t first, std::uint64_t end) override { drops_->note_dropped_range(first, end); }
  [[gnu::hot]] Status before_wait() override {
    if (auto written = printer_->flush(); !written) return written;
    drops_->flush(false);
    return drops_->take_failure();
  }

 private:
  DropTracker* drops_;
  MessagePrinter* printer_;
};

}  // namespace

Result<int> follow_local(const Pool& pool, std::string_view pool_text, const FollowOptions& options,
                         platform::Clock& clock) {
  PoolFollowSource source(pool, true);
  // An idle follower's only system call per wake is its sleep; the path is
  // looked at once a second, so a deleted or replaced pool still ends it soon.
  source.check_identity_every(kIdleIdentityCheckNs);
  FollowEngine engine(source, follow_settings(options), clock);
  if (auto started = engine.start(); !started) return fail(std::move(started.error()));
  DropTracker drops(options, std::string(pool_text), lossy_utf8(pool.path().native()));
  StdoutBuffering held;
  MessagePrinter printer(options);
  FollowPrinterHooks hooks(drops, printer);

  // Every way out writes the batched output first; a failed write wins over
  // the reason for leaving, as it did when each message was written alone.
  auto leave = [&](FollowEvent why) -> Result<int> {
    if (auto failed = drops.take_failure(); !failed) return fail(std::move(failed.error()));
    if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
    drops.flush(true);
    if (auto failed = drops.take_failure(); !failed) return fail(std::move(failed.error()));
    return why == FollowEvent::TimedOut ? 124 : drops.finite_read_code();
  };
  auto bail = [&](Error error) -> Result<int> {
    if (auto failed = drops.take_failure(); !failed) return fail(std::move(failed.error()));
    if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
    return fail(std::move(error));
  };
  // The drop notice due after a message, unless printing has failed.
  auto tell_drops = [&]() -> Status {
    drops.flush(false);
    return drops.take_failure();
  };

  for (;;) {
    auto event = engine.next(hooks);
    if (!event) return bail(std::move(event.error()));
    if (auto failed = drops.take_failure(); !failed) return fail(std::move(failed.error()));
    if (*event != FollowEvent::Message) return leave(*event);
    const FrameView& frame = engine.frame();

    auto selected = printer.select(frame, engine.deadline());
    if (auto told = printer.tell_filter_notices(pool_text); !told) return fail(std::move(told.error()));
    if (!selected) return bail(hint_undecodable_message(std::move(selected.error()), pool_text, frame.seq, frame.time));
    if (*selected == jq_filter::Verdict::DeadlinePassed) return leave(FollowEvent::TimedOut);
    if (*selected == jq_filter::Verdict::Cancelled) return leave(FollowEvent::End);
    if (*selected != jq_filter::Verdict::Pass) {
      if (auto told = tell_drops(); !told) return fail(std::move(told.error()));
      continue;
    }

    auto due = engine.pace();
    if (!due) return bail(std::move(due.error()));
    if (*due != FollowEvent::Message) return leave(*due);
    if (engine.timed_out()) return leave(FollowEvent::TimedOut);
    if (engine.stopped()) return leave(FollowEvent::End);

    if (auto written = printer.emit(frame); !written) {
      return bail(hint_undecodable_message(std::move(written.error()), pool_text, frame.seq, frame.time));
    }
    // A paced replay shows each message at its time.
    if (engine.paced()) {
      if (auto written = printer.flush(); !written) return fail(std::move(written.error()));
    }
    engine.delivered();
    if (options.one) return leave(FollowEvent::End);
    if (auto told = tell_drops(); !told) return fail(std::move(told.error()));
  }
}

}  // namespace tarnwick::cli
