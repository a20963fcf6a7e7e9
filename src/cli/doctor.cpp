/*
 * Validates one named pool or each pool file of the pool directory, prints the reports and derives
 * the exit code. The reports are all gathered before anything is written, so a pool that cannot be
 * diagnosed ends the run with an error and no partial output. Corruption is not an error here:
 * diagnose_pool returns it as a report, which is printed like the others.
 */
#include "cli/doctor.hpp"

#include "cli/context.hpp"
#include "cli/doctor_report.hpp"
#include "cli/output.hpp"
#include "cli/pool_clients.hpp"
#include "cli/pool_ref.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::Status;
using core::fail;
using core::lossy_utf8;

using api::LocalClient;
using api::UnopenedPoolDir;
using api::ValidationReport;
using api::list_pool_files;

namespace fs = std::filesystem;

namespace {

Status write_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    // Stops at the first failed write and returns its error; later lines are not tried.
    if (auto written = write_stdout(line); !written) return written;
  }
  return {};
}

}  // namespace

Result<int> run_doctor(const DoctorArgs& args, const CliContext& context) {
  if (!args.pool && !args.all) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("doctor requires a pool name or --all")
                    .with_hint("Use `tarnwick doctor <pool>` or `tarnwick doctor --all`."));
  }
  // Past this check exactly one of pool and --all is set, so testing args.pool alone is enough to
  // tell the two modes apart below.
  if (args.pool && args.all) {
    return fail(Error(ErrorKind::Usage)
                    .with_message("--all cannot be combined with a pool name")
                    .with_hint("Use --all by itself, or provide a single pool."));
  }

  const LocalClient client = local_pool_client(context.pool_dir);
  std::vector<ValidationReport> reports;
  if (args.pool) {
    auto path = resolve_local_pool_ref(*args.pool, context.pool_dir);
    if (!path) return fail(std::move(path.error()));
    // The resolved path is what gets validated, while the text as typed becomes the name in the
    // report.
    auto report = diagnose_pool(client, *path, *args.pool);
    if (!report) return fail(std::move(report.error()));
    reports.push_back(std::move(*report));
  } else {
    // A listing without files leaves `reports` empty, which the summary layout handles and which
    // ends in exit code 0.
    auto files = list_pool_files(context.pool_dir, UnopenedPoolDir::Fails);
    if (!files) return fail(std::move(files.error()));
    for (const auto& file : *files) {
      auto report = diagnose_pool(client, file.path, lossy_utf8(file.path.string()));
      if (!report) return fail(std::move(report.error()));
      reports.push_back(std::move(*report));
    }
  }

  const auto format = static_cast<OutputFormat>(context.format);
  Status written;
  if (is_report_format(format)) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : reports) list.push_back(validation_report_json(r));
    written = emit_report(nlohmann::json{{"reports", std::move(list)}}, format);
  } else if (args.pool) {
    // front() is valid because the single-pool branch has pushed exactly one report or returned.
    written = write_lines(validation_report_lines(reports.front(), stdout_is_terminal()));
  } else {
    written = write_lines(validation_summary_lines(reports, stdout_is_terminal()));
  }
  if (!written) return fail(std::move(written.error()));
  // Runs after the output, so the reports are printed even when the exit code is nonzero. One
  // corrupt pool among many is enough to change it.
  for (const auto& r : reports) {
    if (r.corrupt) return static_cast<int>(ErrorKind::Corrupt) + 1;
  }
  return 0;
}

kit::Command doctor_command_tree() {
  using kit::Arg;
  return kit::Command("doctor")
      .arg(Arg::positional("pool").with_help("Pool name or path"))
      .arg(Arg::flag("all").with_help("Validate all pools in the pool directory"))
      .with_display_order(6)
      .shows_help_when_empty()
      .with_usage("tarnwick doctor [OPTIONS] <POOL|--all>")
      .with_about("Diagnose pool health")
      .with_long_about("Validate one pool (or all pools) and emit a diagnostic report.")
      .with_after_help(
          "EXAMPLES\n  $ tarnwick doctor foo\n  $ tarnwick doctor --all\n  $ tarnwick doctor --all --format json\n\n"
          "NOTES\n  - Readable output in a terminal; compact JSON in a pipe or file.\n  - Use --format json or "
          "--format yaml for machine-readable output.\n  - Exits nonzero when corruption is detected.");
}

std::expected<DoctorArgs, kit::ExtractError> extract_doctor_args(kit::Matches& matches) {
  // Takes both values as given; run_doctor rejects having neither or both.
  return DoctorArgs{matches.one("pool"), matches.flag("all")};
}

}  // namespace tarnwick::cli
