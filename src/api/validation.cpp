/*
 * Checks the health of one pool and words the findings as a report. A file refused for its format,
 * a ring that fails its scan and payloads that do not decode mark the report corrupt, while
 * doubtful index slots only add warnings to the hints. The client call resolves the target, opens
 * the file, takes the snapshot lock, loads the header and passes header and mapping to the state
 * check. It then fills in the pool reference, which the state check leaves unset.
 */
#include "api/validation.hpp"

namespace tarnwick::api {

// Builds a report with exactly one issue, so issue_count is 1. pool_ref stays empty for the caller
// to fill.
ValidationReport corrupt_pool_report(const std::filesystem::path& path, ValidationIssue issue,
                                     std::optional<std::uint64_t> last_good_seq) {
  ValidationReport report;
  report.path = path;
  report.corrupt = true;
  report.last_good_seq = last_good_seq;
  report.issue_count = 1;
  report.issues.push_back(std::move(issue));
  report.remediation_hints.emplace_back("Pool appears corrupt. Consider recreating it or running diagnostics.");
  return report;
}

}  // namespace tarnwick::api

#include <fmt/format.h>

#include "api/client.hpp"
#include "core/rfc3339.hpp"
#include "core/validate.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::FrameState;
using core::PoolHeader;
using core::PoolTarget;
using core::Result;
using core::decode_frame_header;
using core::fail;
using core::kFrameHeaderSize;
using core::kIndexSlotSize;
using core::load_mapped_header;
using core::load_u64;
using core::lock_snapshot;
using core::open_pool_file;
using core::pool_target_to_string;
using core::resolve_pool_target;
using core::scan_ring;

namespace {

// What is wrong with index slot `n`, if anything.
std::optional<std::string> index_slot_warning(const PoolHeader& h, std::span<const std::uint8_t> mapped,
                                              std::uint64_t n) {
  // A slot starts with two 64-bit numbers, the seq and then the frame's offset within the ring.
  const std::uint64_t at = h.index_offset + kIndexSlotSize * n;
  // This bound comes before either load, so a slot past the end of the mapping is never read.
  if (at + kIndexSlotSize > mapped.size()) return fmt::format("index slot {} is stale or invalid", n);
  const std::uint64_t s = load_u64(mapped.data() + at);
  const std::uint64_t o = load_u64(mapped.data() + at + 8);
  // A zero seq counts as an unused slot, whatever its offset says.
  if (s == 0) return std::nullopt;
  if (o >= h.ring_size) return fmt::format("index slot {} seq {} points outside ring at offset {}", n, s, o);
  // The offset is below ring_size here, so the subtraction cannot wrap. With ring_size 4096 and
  // offset 4090 only 6 bytes remain for the header.
  bool ok = h.ring_size - o >= kFrameHeaderSize;
  if (ok) {
    auto frame = decode_frame_header(mapped.subspan(h.ring_offset + o, kFrameHeaderSize));
    // The slot must lead to a committed frame of its own seq; a frame with another seq makes the
    // slot stale.
    ok = frame && frame->state == FrameState::Committed && frame->seq == s;
  }
  if (!ok) return fmt::format("index slot {} seq {} is stale or invalid", n, s);
  return std::nullopt;
}

}  // namespace

ValidationReport validate_pool_state(const PoolHeader& header, std::span<const std::uint8_t> mapped,
                                     const std::filesystem::path& path) {
  // Each payload is read as every reader reads it; one that fails there is
  // a message no reader can show, though the chain around it is sound. The
  // bytes are copied first so that the decoder never reads shared memory
  // twice.
  std::vector<ValidationIssue> undecodable;
  std::vector<std::uint8_t> copy;
  // Runs for a frame during the ring scan and returns nothing, so an unreadable payload is noted
  // without ending the scan.
  auto check_payload = [&](const core::ScannedFrame& frame) {
    copy.assign(frame.payload.begin(), frame.payload.end());
    auto checked = check_payload_message_json(core::Lite3View(copy.data(), copy.size()));
    if (checked) return;
    std::string message = fmt::format("message {} cannot be decoded: {}", frame.seq,
                                      checked.error().message().value_or("failed to decode lite3"));
    // The time is added only when it can be formatted; the message stands without it.
    if (auto time = core::format_rfc3339(frame.time)) message += " (stored at " + *time + ")";
    undecodable.push_back(ValidationIssue{"payload", std::move(message), frame.seq, frame.offset});
  };
  auto scan = scan_ring(header, mapped, check_payload);
  // A failed scan ends the check with its own single issue; payload issues gathered up to then are
  // dropped.
  if (!scan) {
    const Error& x = scan.error();
    return corrupt_pool_report(path,
                               ValidationIssue{"corrupt", x.message().value_or("pool state is invalid"), x.seq(),
                                               x.offset()},
                               x.seq());
  }
  ValidationReport report;
  report.path = path;
  report.last_good_seq = *scan;
  if (!undecodable.empty()) {
    report.corrupt = true;
    // Everything before the first of them reads.
    const std::uint64_t first = *undecodable.front().seq;
    // With oldest_seq 5, a first bad message 9 gives 8. A first bad message 5 gives nothing, since
    // no older message is left to be good.
    report.last_good_seq = first > header.oldest_seq ? std::optional<std::uint64_t>(first - 1) : std::nullopt;
    // The count is taken before the move empties the vector.
    report.issue_count = undecodable.size();
    report.issues = std::move(undecodable);
    report.remediation_hints.emplace_back(
        "The messages named here cannot be read; the others can: fetch them by seq, or follow with --since a time "
        "just after that of a message named here. Recreate the pool to be rid of them.");
  }
  const std::uint64_t cap = header.index_capacity;
  if (cap == 0) return report;
  std::vector<std::string> warnings;
  // If the index runs into the ring, its slots may be frame bytes, so none is probed.
  if (header.ring_offset < header.index_offset + kIndexSlotSize * cap) {
    warnings.emplace_back("index bounds overlap ring");
  } else {
    // No slot number can equal this start value, as the highest is cap - 1.
    std::uint64_t last = UINT64_MAX;
    // Only the first, middle and last slots are sampled. A cap of 2 gives 0, 1, 1 and a cap of 1
    // gives 0, 0, 0; the repeats are skipped.
    for (std::uint64_t n : {std::uint64_t{0}, cap / 2, cap - 1}) {
      if (n == last) continue;
      last = n;
      if (auto w = index_slot_warning(header, mapped, n)) warnings.push_back(std::move(*w));
    }
  }
  // Warnings leave the corrupt flag as it is, so a healthy report can still carry hints.
  for (auto& w : warnings) report.remediation_hints.push_back("warning: " + w);
  return report;
}

Result<ValidationReport> LocalClient::validate_pool(const PoolTarget& target) const {
  auto path = resolve_pool_target(target, pool_dir_);
  if (!path) return fail(std::move(path.error()));
  auto pool = open_pool_file(*path);
  if (!pool) {
    const Error& e = pool.error();
    // Only a Usage error becomes a report; other kinds, such as a failed read, go back to the
    // caller as errors.
    if (e.kind() != ErrorKind::Usage) return fail(std::move(pool.error()));
    ValidationReport report = corrupt_pool_report(
        *path, ValidationIssue{"format", e.message().value_or("unsupported pool format"), std::nullopt, std::nullopt},
        std::nullopt);
    // The error's own hint replaces the general one set by corrupt_pool_report.
    if (e.hint()) report.remediation_hints = {*e.hint()};
    report.pool_ref = pool_target_to_string(target);
    return report;
  }
  // The guard lives until the function returns, so the header load, the scan and the slot probes
  // run under one lock.
  auto guard = lock_snapshot(*pool);
  if (!guard) return fail(std::move(guard.error()));
  auto header = load_mapped_header(pool->mapping());
  if (!header) return fail(std::move(header.error()));
  ValidationReport report = validate_pool_state(*header, pool->mapping(), pool->path());
  // A file cut short under the scan reads as zeros: that is no report.
  if (auto mapped = core::check_pool_mapping(*pool); !mapped) return fail(std::move(mapped.error()));
  report.pool_ref = pool_target_to_string(target);
  return report;
}

}  // namespace tarnwick::api
