// The health report of one pool, behind the doctor command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <span>

#include "core/ring_layout.hpp"

namespace tarnwick::api {

struct ValidationIssue {
  // "corrupt" (the ring or header), "format" (not a pool this build opens)
  // or "payload" (one message that no reader can decode)
  std::string code;
  std::string message;
  std::optional<std::uint64_t> seq;
  std::optional<std::uint64_t> offset;
  bool operator==(const ValidationIssue&) const = default;
};

struct ValidationReport {
  std::optional<std::string> pool_ref;
  std::filesystem::path path;
  bool corrupt = false;
  std::optional<std::uint64_t> last_good_seq;
  std::uint64_t issue_count = 0;
  std::vector<ValidationIssue> issues;
  std::vector<std::string> remediation_hints;
  std::optional<std::filesystem::path> snapshot_path;
  bool operator==(const ValidationReport&) const = default;
};

ValidationReport corrupt_pool_report(const std::filesystem::path& path, ValidationIssue issue,
                                     std::optional<std::uint64_t> last_good_seq);

// The report of a header that passed validation and the mapped file.
ValidationReport validate_pool_state(const core::PoolHeader& header, std::span<const std::uint8_t> mapped,
                                     const std::filesystem::path& path);

}  // namespace tarnwick::api
