/*
 * Turns engine errors of a delete into the ones shown to the user, and lays out the outcomes for a
 * terminal. A single outcome gets a sentence with advice; other counts get a total and one line
 * per pool, in the order given.
 */
#include "cli/pool_delete_report.hpp"

#include "cli/output_support.hpp"
#include "core/utf8.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::escape_control_chars;

namespace fs = std::filesystem;

Error delete_failure(Error error, const fs::path& path) {
  // The changed kind also reaches the exit code, which run_pool_delete derives from the first
  // failure's kind. A permission failure therefore exits as Io.
  if (error.kind() == ErrorKind::Permission) {
    return Error(ErrorKind::Io).with_message("failed to delete pool").with_path(path);
  }
  if (error.kind() == ErrorKind::NotFound) {
    return Error(ErrorKind::NotFound)
        .with_message("pool not found")
        .with_path(path)
        .with_hint("Create the pool first or check --dir.");
  }
  return error;
}

std::string delete_report_text(const std::vector<DeleteOutcome>& outcomes, const fs::path& pool_dir) {
  const std::string dir_line = "  Pool directory: " + display_dir_path(pool_dir) + "\n";
  std::string out;
  if (outcomes.size() == 1) {
    const DeleteOutcome& o = outcomes.front();
    const std::string name = escape_control_chars(o.pool);
    if (!o.failure) return "Deleted pool \"" + name + "\".\n";
    if (o.kind == ErrorKind::NotFound) {
      return "Pool \"" + name + "\" not found. Nothing to delete.\n\n" + dir_line +
             "  List pools:     tarnwick pool list\n";
    }
    return "Failed to delete pool \"" + name + "\".\n\n  Reason:         " + escape_control_chars(*o.failure) + "\n" +
           dir_line;
  }
  std::size_t deleted = 0;
  // Success is the absence of a failure text. Three outcomes with one failure count 2 and print
  // "Deleted 2 of 3 pools."
  for (const auto& o : outcomes) deleted += o.failure ? 0 : 1;
  if (deleted == outcomes.size()) {
    out += "Deleted " + std::to_string(deleted) + " pools.\n\n";
  } else {
    out += "Deleted " + std::to_string(deleted) + " of " + std::to_string(outcomes.size()) + " pools.\n\n";
  }
  for (const auto& o : outcomes) {
    if (o.failure) {
      out += "  \u2717 " + escape_control_chars(o.pool) + " \u2014 " + escape_control_chars(*o.failure) + "\n";
    } else {
      out += "  \u2713 " + escape_control_chars(o.pool) + "\n";
    }
  }
  out += "\n" + dir_line;
  return out;
}

}  // namespace tarnwick::cli
