// The doctor's report of one pool: its validation through the local
// client, its JSON form and its text layouts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/validation.hpp"
#include "core/error.hpp"

namespace tarnwick::cli {

// Validates one pool; a Corrupt error becomes a report. `ref` is the text
// the report names the pool by.
core::Result<api::ValidationReport> diagnose_pool(const api::LocalClient& client, const std::filesystem::path& path,
                                       std::string_view ref);

nlohmann::json validation_issues_json(const std::vector<api::ValidationIssue>& issues);
nlohmann::json validation_report_json(const api::ValidationReport& report);

// What the text layouts show of a pool's current facts.
struct ReportPoolStats {
  bool readable = false;
  std::uint64_t count = 0;
  std::optional<std::uint64_t> oldest;
  std::optional<std::uint64_t> newest;
};
ReportPoolStats report_pool_stats(const std::filesystem::path& path);

std::string report_display_name(const api::ValidationReport& report);
std::string report_messages_detail(const api::ValidationReport& report, const ReportPoolStats& stats);
std::string report_messages_summary(const api::ValidationReport& report, const ReportPoolStats& stats);

// The lines of one report: a single line off a terminal, a block on one.
std::vector<std::string> validation_report_lines(const api::ValidationReport& report, bool terminal);
// The lines of the --all text output.
std::vector<std::string> validation_summary_lines(const std::vector<api::ValidationReport>& reports, bool terminal);

}  // namespace tarnwick::cli
