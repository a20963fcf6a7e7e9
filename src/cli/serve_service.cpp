/*
 * Declares, extracts and runs the service subcommands of `serve`. A parsed subcommand becomes one
 * alternative of ServeCommand, and run_serve_command visits it: install and the control actions
 * call the service layer and print the status they get back, logs goes to the log reader, and
 * status prints one of two tables. Failures travel up as Result or Status, and success becomes an
 * exit code. JSON and YAML reports carry unescaped values, while the text output escapes control
 * characters in the URLs and accounts it shows.
 */
#include "cli/serve_service.hpp"

#include "cli/context.hpp"
#include "cli/output.hpp"
#include "cli/output_error.hpp"
#include "cli/output_notice.hpp"
#include "cli/output_support.hpp"
#include "cli/overload.hpp"
#include "cli/serve.hpp"
#include "cli/serve_logs.hpp"
#include "core/utf8.hpp"
#include "api/state_policy.hpp"
#include "platform/file.hpp"
#include "service/installed_lookup.hpp"
#include "service/serve_commands.hpp"
#include "service/service_access.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;

using kit::Arg;
using kit::Command;

namespace {

// Stands for an absent URL or listener in text output; structured output uses null for a missing
// remote URL. It is one code point but three bytes in UTF-8, which matters for padding.
constexpr const char* kDash = "\u2014";

Command plain_subcommand(const char* name, const char* about) { return Command(name).with_about(about); }

// Counts code points, not bytes, so that non-ASCII text lines up. The dash padded to 12 gets 11
// spaces; by its byte length it would get only 9 and pull the next column to the left. Text
// already at or over the width is returned whole, never cut.
std::string padded(const std::string& text, std::size_t width) {
  const std::size_t chars = core::code_point_count(text);
  return chars >= width ? text : text + std::string(width - chars, ' ');
}

// Lists running servers for `serve status` without --all. In JSON and YAML an empty list is still
// an array, so a script can parse it the same way; only the text form replaces it with a sentence.
core::Status running_server_table(OutputFormat format) {
  auto servers = service::list_servers_and_setups();
  if (!servers) return fail(std::move(servers.error()));
  if (format == OutputFormat::Json || format == OutputFormat::Yaml) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& s : *servers) {
      rows.push_back({{"pid", s.pid},
                      {"pool_dir", core::path_text_lossy(s.pool_dir)},
                      {"local_url", s.local_url},
                      {"remote_url", s.remote_url ? nlohmann::json(*s.remote_url) : nlohmann::json(nullptr)}});
    }
    return emit_report(std::move(rows), format);
  }
  if (servers->empty()) return write_stdout("No Tarnwick servers running.\n");
  struct Row {
    std::string dir, local, shared, pid;
  };
  std::vector<Row> rows;
  // The starting widths are the lengths of the headings: "DIRECTORY" and "LOCAL URL" have 9
  // characters, "SHARED HTTPS" has 12. PID is the last column and needs no width.
  std::size_t dir_width = 9, local_width = 9, shared_width = 12;
  // All rows are built before anything is printed, because the widths depend on the longest cell.
  // Control characters in the URLs are escaped so that a value cannot break its row.
  for (const auto& s : *servers) {
    Row row{display_dir_path(s.pool_dir), core::escape_control_chars(s.local_url),
            s.remote_url ? core::escape_control_chars(*s.remote_url) : kDash, std::to_string(s.pid)};
    dir_width = std::max(dir_width, row.dir.size());
    local_width = std::max(local_width, row.local.size());
    // The dash is left out of the measurement, since it always fits within the 12 columns of the
    // heading.
    if (s.remote_url) shared_width = std::max(shared_width, row.shared.size());
    rows.push_back(std::move(row));
  }
  auto line = [&](const std::string& dir, const std::string& local, const std::string& shared,
                  const std::string& pid) {
    return padded(dir, dir_width) + "  " + padded(local, local_width) + "  " + padded(shared, shared_width) + "  " +
           pid + "\n";
  };
  if (auto written = write_stdout(line("DIRECTORY", "LOCAL URL", "SHARED HTTPS", "PID")); !written) return written;
  for (const auto& row : rows) {
    if (auto written = write_stdout(line(row.dir, row.local, row.shared, row.pid)); !written) return written;
  }
  return {};
}

// A failed rollback leaves an installation with no server to list; the
// running-server table alone would hide it.
core::Status tell_recovery_needed(const CliContext& context) {
  for (const auto& dir : service::installations_needing_recovery()) {
    Notice notice;
    notice.kind = "service-recovery";
    notice.cmd = "serve status";
    // A clock failure only leaves the time unset; the notice still goes out.
    if (auto time = now_rfc3339()) notice.time = std::move(*time);
    notice.message = "The installed server for " + display_dir_path(dir) + " needs recovery: " +
                     service::kNeedsRecoveryProblem;
    notice.details = {{"pool_dir", core::path_text_lossy(dir)}};
    if (auto told = emit_notice(notice, context.color, context.format); !told) return told;
  }
  return {};
}

// Handles `serve status --all`. The service layer returns readable records together with the
// problems met on the way, so one broken installation does not hide the others: the records are
// printed first, then each problem as an error, and any problem makes the exit code 1.
Result<int> server_status_table(const CliContext& context) {
  auto gathered = service::serve_status_command();
  if (!gathered) return fail(std::move(gathered.error()));
  const auto& [records, problems] = *gathered;
  const bool structured = context.format == OutputFormat::Json || context.format == OutputFormat::Yaml;
  // Holds the outcome of the latest write. Every branch below sets it and the detail loop stops at
  // the first failure, so the single check after the branches covers them all.
  core::Status written;
  if (structured) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& record : records) rows.push_back(service::status_json(record));
    written = emit_report(std::move(rows), context.format);
  } else if (records.empty()) {
    written = write_stdout("No Tarnwick servers or installed setups.\n");
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : records) {
      rows.push_back({display_dir_path(r.pool_dir), r.managed ? "installed" : "foreground", r.state,
                      r.startup ? "yes" : "no", r.remote_url ? *r.remote_url : kDash});
    }
    written = render_table({"DIRECTORY", "TYPE", "STATE", "START AT BOOT", "SHARED HTTPS"}, rows);
    // Details follow the table as indented lines that repeat the directory, tying them to their
    // row. A record can have an account line, a problem line, both or neither.
    for (const auto& r : records) {
      if (!written) break;
      const std::string dir = display_dir_path(r.pool_dir);
      if (r.setup) {
        // This is the address the installed server is set to listen on, whereas the SHARED HTTPS
        // column shows the remote URL; either can be absent without the other.
        const auto& listener = r.setup->run.remote_bind;
        written = write_stdout("  " + dir + "  Account: " + core::escape_control_chars(r.setup->account) +
                               "  Local: " + core::escape_control_chars(r.local_url) + "  HTTPS listener: " +
                               (listener ? core::escape_control_chars(*listener) : kDash) + "\n");
      }
      if (written && r.problem) written = write_stdout("  " + dir + "  " + core::escape_control_chars(*r.problem) + "\n");
    }
  }
  if (!written) return fail(std::move(written.error()));
  // Structured output must stay free of color codes, so the color setting is overridden for JSON
  // and YAML.
  const ColorMode color = structured ? ColorMode::Never : context.color;
  for (const auto& problem : problems) render_error(problem, color, context.format);
  return problems.empty() ? 0 : 1;
}

// Common ending of the service commands: an error passes through unprinted, and a status is
// reported and becomes exit code 0. The service call is an argument, so it has already finished
// when this starts.
Result<int> reported(std::string_view command, Result<service::Status> status, const CliContext& context) {
  if (!status) return fail(std::move(status.error()));
  if (auto written = print_serve_report(command, *status, context.format); !written) {
    return fail(std::move(written.error()));
  }
  return 0;
}

// An install or uninstall that went through names the entries of a pool's
// name that it left out of the service's access to the pools, not being
// regular files.
Result<int> told_entries_passed_by(std::string_view command, Result<int> done, const CliContext& context) {
  // A failed command keeps its own error, with no notice added.
  if (!done) return done;
  auto canonical = platform::real_path(context.pool_dir);
  // The command has already succeeded here, so a directory that cannot be resolved only costs the
  // notice, not the result. A notice that was built but cannot be written does turn the result
  // into an error.
  if (!canonical) return done;
  const auto passed = service::pool_entries_passed_by(*canonical);
  if (passed.empty()) return done;
  Notice notice;
  notice.kind = "service-pool-entries";
  notice.cmd = "serve " + std::string(command);
  if (auto time = now_rfc3339()) notice.time = std::move(*time);
  std::string names;
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& path : passed) {
    // The message lists bare file names, such as "a, b", with control characters escaped; the
    // structured details carry the full paths for programs.
    if (!names.empty()) names += ", ";
    names += core::escape_control_chars(core::path_text_lossy(path.filename()));
    entries.push_back(core::path_text_lossy(path));
  }
  notice.message = "Not regular files, so left out of the service's access to the pools in " +
                   display_dir_path(*canonical) + ": " + names;
  notice.details = {{"pool_dir", core::path_text_lossy(*canonical)}, {"entries", std::move(entries)}};
  if (auto told = emit_notice(notice, context.color, context.format); !told) return fail(std::move(told.error()));
  return done;
}

// The action word is used three times: to select the service operation, to choose the wording in
// print_serve_report, and in the uninstall notice. Its spelling must therefore agree across all of
// them.
Result<int> control(std::string_view action, const CliContext& context) {
  auto done = reported(action, service::serve_control_command(context.pool_dir, action), context);
  if (action != "uninstall") return done;
  return told_entries_passed_by(action, std::move(done), context);
}

}  // namespace

// Each name registered here needs a branch in extract_serve_command, which otherwise reports it as
// unrecognized. `install` gets two removal flags besides the run options, because leaving out
// `--udp` only yields an empty field and cannot ask for removal. Each flag conflicts with the
// option it undoes.
Command add_serve_subcommands(Command serve) {
  Command install =
      add_serve_run_args(plain_subcommand("install", "Install this server as a service that starts at boot"))
                .arg(Arg::flag("no_udp").with_help("Remove UDP input from the installed server").conflicts_with("udp"))
                .arg(Arg::flag("no_udp_follow")
                         .with_help("Remove UDP reads from the installed server while retaining UDP input")
                         .conflicts_with("udp_follow"));
  return std::move(serve)
      .subcommand(std::move(install))
      .subcommand(plain_subcommand("start", "Start the installed background service"))
      .subcommand(plain_subcommand("stop", "Stop the background service"))
      .subcommand(plain_subcommand("restart", "Restart the background service"))
      .subcommand(plain_subcommand("uninstall", "Remove the background service"))
      .subcommand(plain_subcommand("logs", "Show recent server logs")
                      .arg(Arg::option("tail")
                               .with_value_name("N")
                               .with_help("Number of recent lines to show")
                               .with_check(kit::check_usize()))
                      .arg(Arg::flag("follow").with_help("Continue following new log lines")))
      .subcommand(plain_subcommand("status", "Show running servers for this user")
                      .arg(Arg::flag("all").with_help("Include installed servers that are stopped or failed")));
}

// Three outcomes are kept apart: an empty optional means plain `serve`, a filled one a service
// command, and an error an unknown name. For example, `serve logs --tail 20` gives Logs with tail
// 20 and follow false.
std::expected<std::optional<ServeCommand>, kit::ExtractError> extract_serve_command(kit::Matches& matches) {
  // Copied before the nested matches are taken out, as the name is still needed for the
  // comparisons and the error text below.
  const std::string name = matches.subcommand_name();
  if (name.empty()) return std::optional<ServeCommand>();
  std::unique_ptr<kit::Matches> sub = matches.take_subcommand();
  if (!sub) return std::optional<ServeCommand>();
  if (name == "install") {
    // Reads from the nested matches: options typed after `install` belong to it, not to `serve`.
    return std::optional<ServeCommand>(
        serve_cmd::Install{extract_serve_run_args(*sub), sub->flag("no_udp"), sub->flag("no_udp_follow")});
  }
  if (name == "start") return std::optional<ServeCommand>(serve_cmd::Start{});
  if (name == "stop") return std::optional<ServeCommand>(serve_cmd::Stop{});
  if (name == "restart") return std::optional<ServeCommand>(serve_cmd::Restart{});
  if (name == "uninstall") return std::optional<ServeCommand>(serve_cmd::Uninstall{});
  if (name == "logs") {
    serve_cmd::Logs logs;
    if (auto n = sub->unsigned_value("tail")) logs.tail = static_cast<std::size_t>(*n);
    logs.follow = sub->flag("follow");
    return std::optional<ServeCommand>(logs);
  }
  if (name == "status") return std::optional<ServeCommand>(serve_cmd::Status{sub->flag("all")});
  return std::unexpected(kit::ExtractError{"the subcommand '" + name + "' wasn't recognized"});
}

// std::visit needs a handler for every alternative, so a new ServeCommand type will not compile
// until it has one here. All handlers must also return the same type, which is why those ending in
// a plain 0 spell out Result<int>.
Result<int> run_serve_command(ServeCommand command, const CliContext& context) {
  return std::visit(
      Overload{[&](serve_cmd::Install& i) -> Result<int> {
                 return told_entries_passed_by(
                     "install",
                     reported("install",
                              service::serve_install_command(context.pool_dir, i.run, i.no_udp, i.no_udp_follow),
                              context),
                     context);
               },
               [&](serve_cmd::Start&) { return control("start", context); },
               [&](serve_cmd::Stop&) { return control("stop", context); },
               [&](serve_cmd::Restart&) { return control("restart", context); },
               [&](serve_cmd::Uninstall&) { return control("uninstall", context); },
               [&](serve_cmd::Logs& logs) -> Result<int> {
                 // The default of 50 applies only when `--tail` was left out. An explicit 0 is
                 // kept and prints no old lines, which with `--follow` shows new output only.
                 auto shown = serve_logs_command(context.pool_dir, logs.tail.value_or(50), logs.follow, context.format);
                 if (!shown) return fail(std::move(shown.error()));
                 return 0;
               },
               [&](serve_cmd::Status& s) -> Result<int> {
                 if (s.all) return server_status_table(context);
                 if (auto written = running_server_table(context.format); !written) {
                   return fail(std::move(written.error()));
                 }
                 if (auto told = tell_recovery_needed(context); !told) return fail(std::move(told.error()));
                 return 0;
               }},
      command);
}

// In JSON and YAML the status is emitted in the same form for every command, and `command` matters
// only for the text. There, uninstall and stop have their own wording, while every other word
// falls to the last branch.
core::Status print_serve_report(std::string_view command, const service::Status& status, OutputFormat format) {
  if (format == OutputFormat::Json || format == OutputFormat::Yaml) {
    return emit_report(service::status_json(status), format);
  }
  const std::string dir = display_dir_path(status.pool_dir);
  std::vector<std::string> lines;
  if (command == "uninstall") {
    lines.push_back("Uninstalled the server for " + dir + ". Pools, certificates, and access keys remain available.");
  } else if (command == "stop") {
    lines.push_back("Stopped " + dir + ".");
    // Stopping and starting at boot are separate matters, so the second line tells whether the
    // server will come back after a reboot.
    lines.push_back(status.startup ? "Startup remains enabled; this server will start at the next boot."
                                   : "Startup is off. Run `serve install` to restore startup at boot.");
  } else {
    // The headline follows the state reported, not the command: a start or install whose status is
    // not "running" says "Saved setup for".
    lines.push_back(std::string(status.state == "running" ? "Serving" : "Saved setup for") + " " + dir);
    if (status.setup) {
      const auto& setup = *status.setup;
      lines.push_back("Account: " + core::escape_control_chars(setup.account));
      lines.push_back(std::string("Startup: ") + (status.startup ? "at boot, before login" : "off"));
      lines.push_back("Local: " + core::escape_control_chars(status.local_url) + "/ui");
      lines.push_back("HTTPS listener: " +
                      (setup.run.remote_bind ? core::escape_control_chars(*setup.run.remote_bind) : kDash));
      if (status.remote_url) lines.push_back("Shared: " + core::escape_control_chars(*status.remote_url));
      // Prepares the directory for a single-quoted shell word, where a quote cannot be escaped
      // directly. Each one closes the word, adds an escaped quote and reopens it, so /data/it's is
      // shown as '/data/it'\''s' once the outer quotes are added. Going byte by byte is fine in
      // UTF-8, because no byte of a multi-byte character equals the quote.
      std::string quoted;
      for (char c : core::path_text_lossy(status.pool_dir)) {
        if (c == '\'') {
          quoted += "'\\''";
        } else {
          quoted.push_back(c);
        }
      }
      lines.push_back("Invite someone: tarnwick --dir '" + core::escape_control_chars(quoted) +
                      "' access invite NAME");
    }
  }
  // Nothing is written until all lines are ready; the first failed write ends the report and is
  // returned.
  for (const auto& line : lines) {
    if (auto written = write_stdout(line + "\n"); !written) return written;
  }
  return {};
}

}  // namespace tarnwick::cli
