#include "core/tail.hpp"

#include <limits>

#include <fmt/format.h>

namespace tarnwick {

Result<GapCheck> check_retention_gap(std::optional<std::uint64_t>& expected, std::uint64_t seq, bool fail_closed) {
  if (expected && *expected != 0) {
    const std::uint64_t e = *expected;
    if (seq < e) return GapCheck::Skip;
    if (seq > e && fail_closed) {
      return fail(Error(ErrorKind::RetentionGap)
                      .with_message(fmt::format("messages {}-{} are no longer retained; the next available message is {}",
                                                e, seq - 1, seq))
                      .with_hint("Inspect current pool bounds, then reopen the tail or rebuild from an authoritative "
                                 "source.")
                      .with_seq(e));
    }
  }
  if (seq == std::numeric_limits<std::uint64_t>::max()) {
    expected.reset();
  } else {
    expected = seq + 1;
  }
  return GapCheck::Yield;
}

}  // namespace tarnwick
