#include "api/validation.hpp"

namespace tarnwick {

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

}  // namespace tarnwick
