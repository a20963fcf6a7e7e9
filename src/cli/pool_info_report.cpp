/*
 * Renders one pool's facts as report text: an aligned layout with readable sizes for a terminal,
 * or labelled lines with exact byte counts otherwise. Both layouts take the message count from the
 * metrics when the pool carries them and work it out from the sequence bounds when it does not.
 * Lines about use and message ages need the metrics, so they drop out without them. The name, path
 * and timestamps go through the control character escape before they join the output.
 */
#include "cli/pool_info_report.hpp"

#include <limits>

#include "cli/output_support.hpp"
#include "core/utf8.hpp"

namespace tarnwick::cli {
using core::PoolInfo;
using core::PoolMetrics;
using core::escape_control_chars;
using core::lossy_utf8;

// Metrics win even where the bounds would give another number, so a pool with both bounds set can
// still count 0.
std::uint64_t pool_message_count(const PoolInfo& info) {
  if (info.metrics) return info.metrics->message_count;
  return seq_range_count(info.oldest, info.newest);
}

std::uint64_t seq_range_count(std::optional<std::uint64_t> oldest, std::optional<std::uint64_t> newest) {
  if (!oldest || !newest || *newest < *oldest) return 0;
  // Both ends are inclusive: 5..7 has span 2 and counts 3. The range from 0 to the maximum is the
  // one case where adding 1 would wrap to 0, so it keeps the span.
  const std::uint64_t span = *newest - *oldest;
  return span == std::numeric_limits<std::uint64_t>::max() ? span : span + 1;
}

std::string bound_text(std::optional<std::uint64_t> bound) { return bound ? std::to_string(*bound) : "-"; }


std::string percent_text(std::uint64_t hundredths) {
  std::string frac = std::to_string(hundredths % 100);
  // Restores the lost leading zero: 1205 leaves a remainder of "5", which must become "05" to give
  // "12.05" and not "12.5".
  if (frac.size() < 2) frac.insert(0, 1, '0');
  return std::to_string(hundredths / 100) + "." + frac;
}

std::string format_bound_age(std::optional<std::uint64_t> age_ms, const std::optional<std::string>& time) {
  // The time decides whether there is anything to show; an age without a time still gives the
  // dash.
  if (!time) return "\u2014";
  return format_age(age_ms) + " (" + escape_control_chars(normalize_timestamp_text(*time)) + ")";
}

std::string pool_info_text(std::string_view name, const PoolInfo& info, bool terminal) {
  const std::uint64_t count = pool_message_count(info);
  const bool ranged = info.oldest && info.newest;
  const std::string range = ranged ? "seq " + std::to_string(*info.oldest) + ".." + std::to_string(*info.newest) : "-";
  const PoolMetrics* m = info.metrics ? &*info.metrics : nullptr;
  std::string out;
  if (terminal) {
    out += escape_control_chars(name) + "\n";
    out += "  path:      " + escape_control_chars(display_path_under(info.path, info.path.parent_path())) + "\n";
    out += "  size:      " + format_size(info.file_size);
    if (m) out += " (" + format_size(m->used_bytes) + " used, " + percent_text(m->used_percent_hundredths) + "%)";
    out += "\n  messages:  ";
    if (count == 0) {
      // A zero count with both bounds comes from the metrics or from reversed bounds. The range
      // stays visible so that this differs from a pool without bounds.
      out += ranged ? "0 visible (" + range + ")" : std::string("empty");
    } else {
      out += std::to_string(count) + (ranged ? " (" + range + ")" : std::string());
    }
    out += "\n";
    if (m) {
      out += "  oldest:    " + format_bound_age(m->age.oldest_age_ms, m->age.oldest_time) + "\n";
      out += "  newest:    " + format_bound_age(m->age.newest_age_ms, m->age.newest_time) + "\n";
    }
    out += "  index:     " + std::to_string(info.index_capacity) + " slots (" + format_size(info.index_size_bytes) +
           ")\n";
    out += "  ring:      " + format_size(info.ring_size) + "\n";
    return out;
  }
  out += "Pool: " + escape_control_chars(name) + "\n";
  out += "Path: " + escape_control_chars(lossy_utf8(info.path.string())) + "\n";
  out += "Size: " + std::to_string(info.file_size) + " bytes (index: offset=" + std::to_string(info.index_offset) +
         " slots=" + std::to_string(info.index_capacity) + " bytes=" + std::to_string(info.index_size_bytes) +
         ", ring: offset=" + std::to_string(info.ring_offset) + " size=" + std::to_string(info.ring_size) + ")\n";
  out += "Bounds: oldest=" + bound_text(info.oldest) + " newest=" + bound_text(info.newest) +
         " count=" + std::to_string(count) + "\n";
  if (!m) return out;
  out += "Utilization: used=" + std::to_string(m->used_bytes) + "B free=" + std::to_string(m->free_bytes) + "B (" +
         percent_text(m->used_percent_hundredths) + "%)\n";
  out += "Oldest: " + escape_control_chars(m->age.oldest_time.value_or("-")) + " (" + format_age(m->age.oldest_age_ms) + ")\n";
  out += "Newest: " + escape_control_chars(m->age.newest_time.value_or("-")) + " (" + format_age(m->age.newest_age_ms) + ")\n";
  return out;
}

}  // namespace tarnwick::cli
