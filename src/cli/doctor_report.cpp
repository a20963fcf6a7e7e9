/*
 * Turns the validation of a pool into a report and renders reports as JSON or text. diagnose_pool
 * folds corruption into an ordinary report, so the renderers handle a single shape. The terminal
 * layouts also query each pool again through report_pool_stats for its current counts, while the
 * JSON and the plain lines use the report alone. Names, paths and messages are escaped before they
 * are joined into text lines, so a control character in them cannot break the layout.
 */
#include "cli/doctor_report.hpp"

#include <algorithm>

#include "api/client.hpp"
#include "cli/output_support.hpp"
#include "cli/pool_info_report.hpp"
#include "cli/pool_ref.hpp"
#include "core/utf8.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::PoolTarget;
using core::Result;
using core::escape_control_chars;
using core::fail;
using core::is_valid_utf8;
using core::lossy_utf8;

using api::LocalClient;
using api::ValidationIssue;
using api::ValidationReport;
using api::corrupt_pool_report;
using api::new_local_client;

namespace fs = std::filesystem;

Result<ValidationReport> diagnose_pool(const LocalClient& client, const fs::path& path, std::string_view ref) {
  auto report = client.validate_pool(PoolTarget::file(path));
  if (!report) {
    const Error& e = report.error();
    // Only Corrupt becomes a report; other kinds, such as a missing pool, stay errors for the
    // caller.
    if (e.kind() != ErrorKind::Corrupt) return fail(std::move(report.error()));
    // The error's message, seq and offset are carried into an issue, so the detail survives the
    // change from error to report. An error without a message gets the word corrupt.
    ValidationReport r =
        corrupt_pool_report(path, ValidationIssue{"corrupt", e.message().value_or("corrupt"), e.seq(), e.offset()},
                            std::nullopt);
    r.pool_ref = std::string(ref);
    return r;
  }
  report->pool_ref = std::string(ref);
  return report;
}

namespace {

// An absent number becomes JSON null, so the keys are present in every report and issue.
nlohmann::json optional_number(std::optional<std::uint64_t> v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

nlohmann::json validation_issues_json(const std::vector<ValidationIssue>& issues) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& i : issues) {
    out.push_back({{"code", i.code},
                   {"message", i.message},
                   {"offset", optional_number(i.offset)},
                   {"seq", optional_number(i.seq)}});
  }
  return out;
}

// Paths go through lossy_utf8 because nlohmann::json throws by default when it dumps a string that
// is not valid UTF-8.
nlohmann::json validation_report_json(const ValidationReport& r) {
  return {{"issue_count", r.issue_count},
          {"issues", validation_issues_json(r.issues)},
          {"last_good_seq", optional_number(r.last_good_seq)},
          {"path", lossy_utf8(r.path.string())},
          {"pool_ref", r.pool_ref ? nlohmann::json(*r.pool_ref) : nlohmann::json()},
          {"remediation_hints", r.remediation_hints},
          {"snapshot_path", r.snapshot_path ? nlohmann::json(lossy_utf8(r.snapshot_path->string())) : nlohmann::json()},
          {"status", r.corrupt ? "corrupt" : "ok"}};
}

// A pool whose info cannot be read gives the default stats, with `readable` false, instead of an
// error. A corrupt pool therefore still gets its text, built from the report.
ReportPoolStats report_pool_stats(const fs::path& path) {
  ReportPoolStats stats;
  auto info = new_local_client().pool_info(PoolTarget::file(path));
  if (!info) return stats;
  stats.readable = true;
  stats.count = pool_message_count(*info);
  stats.oldest = info->oldest;
  stats.newest = info->newest;
  return stats;
}

// A reference that is a plain name is shown as it is. For a path the file's stem is used, so
// /data/foo.pool shows as foo; an empty or non-UTF-8 stem falls back to the whole path.
std::string report_display_name(const ValidationReport& report) {
  if (report.pool_ref && !is_path_ref(*report.pool_ref)) return *report.pool_ref;
  std::string stem = report.path.filename().stem().string();
  if (!stem.empty() && is_valid_utf8(stem)) return stem;
  return lossy_utf8(report.path.string());
}

// With count 5, oldest 3 and newest 7 the text is "5 (seq 3..7)"; without both bounds it is the
// bare count.
std::string report_messages_detail(const ValidationReport& report, const ReportPoolStats& stats) {
  if (stats.readable) {
    if (stats.count == 0) return "empty";
    if (stats.oldest && stats.newest) {
      return std::to_string(stats.count) + " (seq " + std::to_string(*stats.oldest) + ".." +
             std::to_string(*stats.newest) + ")";
    }
    return std::to_string(stats.count);
  }
  if (report.last_good_seq) {
    std::string s = std::to_string(*report.last_good_seq);
    return "visible count unavailable (seq " + s + ".." + s + ")";
  }
  return "empty";
}

std::string report_messages_summary(const ValidationReport& report, const ReportPoolStats& stats) {
  if (stats.readable) return format_count(stats.count, "message");
  // An unreadable corrupt pool with last good seq 41 reads "up to seq 41".
  if (report.corrupt && report.last_good_seq) return "up to seq " + std::to_string(*report.last_good_seq);
  return "messages unknown";
}

std::vector<std::string> validation_report_lines(const ValidationReport& report, bool terminal) {
  const std::string first_issue = report.issues.empty() ? std::string() : escape_control_chars(report.issues[0].message);
  // Off a terminal the one line is built without querying the pool's stats.
  if (!terminal) {
    std::string ref = escape_control_chars(report.pool_ref ? *report.pool_ref : lossy_utf8(report.path.string()));
    if (!report.corrupt) return {"OK: " + ref + "\n"};
    std::string line = "CORRUPT: " + ref;
    if (report.last_good_seq) line += " last_good_seq=" + std::to_string(*report.last_good_seq);
    if (!report.issues.empty()) line += " issue=" + first_issue;
    return {line + "\n"};
  }
  const std::string name = escape_control_chars(report_display_name(report));
  const std::string messages = escape_control_chars(report_messages_detail(report, report_pool_stats(report.path)));
  std::vector<std::string> lines;
  lines.push_back(name + (report.corrupt ? ": corrupt\n" : ": healthy\n"));
  lines.push_back("  messages:  " + messages + "\n");
  if (!report.corrupt) {
    lines.push_back("  checked:   header, index, ring \u2014 0 issues\n");
    return lines;
  }
  lines.push_back("  checked:   header, index, ring \u2014 " + format_count(report.issues.size(), "issue") + "\n");
  lines.push_back("  detail:    " + (report.issues.empty() ? std::string("corruption detected") : first_issue) + "\n");
  return lines;
}

std::vector<std::string> validation_summary_lines(const std::vector<ValidationReport>& reports, bool terminal) {
  // Returning early keeps the headline below from ever counting zero pools.
  if (reports.empty()) return {"No pools found.\n"};
  std::vector<std::string> lines;
  if (!terminal) {
    for (const auto& r : reports) {
      // Each call yields a single line here, so the output has one line per pool, in report order.
      auto one = validation_report_lines(r, false);
      lines.insert(lines.end(), one.begin(), one.end());
    }
    return lines;
  }
  std::vector<std::string> names, messages;
  std::size_t w1 = 0, w2 = 0, unhealthy = 0;
  // A first pass builds the cells, since the padding of the first row depends on the longest one
  // and the headline and marks need the final unhealthy count. Widths are taken after escaping, on
  // the text that is printed.
  for (const auto& r : reports) {
    names.push_back(escape_control_chars(report_display_name(r)));
    messages.push_back(escape_control_chars(report_messages_summary(r, report_pool_stats(r.path))));
    w1 = std::max(w1, names.back().size());
    w2 = std::max(w2, messages.back().size());
    unhealthy += r.corrupt ? 1 : 0;
  }
  const std::string count = std::to_string(reports.size());
  // Three pools give "All 3 pools healthy." or, with one corrupt, "1 of 3 pools unhealthy."
  lines.push_back(unhealthy == 0 ? (reports.size() == 1 ? "1 pool healthy.\n" : "All " + count + " pools healthy.\n")
                                 : std::to_string(unhealthy) + " of " + count + " pools unhealthy.\n");
  lines.push_back("\n");
  // Only ever lengthens: with width 5, foo gains two spaces, and the widest cell stays as it is.
  auto pad = [](std::string s, std::size_t w) {
    if (s.size() < w) s.append(w - s.size(), ' ');
    return s;
  };
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const ValidationReport& r = reports[i];
    // Marks appear only when some pool is corrupt, and then on each row, so the columns stay
    // aligned.
    std::string mark = unhealthy == 0 ? "" : r.corrupt ? "\u2717 " : "\u2713 ";
    std::string issues = r.corrupt ? format_count(r.issues.size(), "issue") + " (run `tarnwick doctor " + names[i] +
                                         "` for detail)"
                                   : std::string("0 issues");
    lines.push_back("  " + mark + pad(names[i], w1) + "   " + pad(messages[i], w2) + "   " + issues + "\n");
  }
  return lines;
}

}  // namespace tarnwick::cli
