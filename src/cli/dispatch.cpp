/*
 * Maps the parsed command variant to the function that runs it, and tells message commands from
 * the rest. Both visits name every alternative and have no catch-all, so an alternative added to
 * CliCommand does not compile until each visit has a case for it. Version and completion are
 * carried out here; the others go to their own run functions, whose results are returned as they
 * are.
 */
#include "cli/dispatch.hpp"

#include <nlohmann/json.hpp>

#include "cli/kit/completion.hpp"
#include "cli/output_bridge.hpp"
#include "cli/overload.hpp"

namespace tarnwick::cli {
using core::Result;
using core::Status;

namespace {

Result<int> run_version(const CliContext& context) {
  Status written;
  // Json and Yaml get an object with name and version; any other format gets one text line. Both
  // branches leave their outcome in `written`, so one check covers them.
  if (context.format == OutputFormat::Json || context.format == OutputFormat::Yaml) {
    nlohmann::json report{{"name", std::string(kProgramName)}, {"version", std::string(kProgramVersion)}};
    written = bridge::emit_report(report, context.format);
  } else {
    written = bridge::write_stdout(std::string(kProgramName) + " " + std::string(kProgramVersion) + "\n");
  }
  if (!written) return std::unexpected(std::move(written.error()));
  return 0;
}

// Builds the command tree anew through cli_command, so the script follows the same tree as the
// help and the parser.
Result<int> run_completion(CompletionShell shell) {
  // The script names the fixed program word whatever this binary is called.
  std::string script = kit::completion_script(shell, cli_command(), kProgramName);
  if (auto written = bridge::write_stdout(script); !written) return std::unexpected(std::move(written.error()));
  return 0;
}

}  // namespace

bool is_message_command(const CliCommand& command) {
  return std::visit(Overload{[](const cmd::Pool&) { return false; }, [](const cmd::Feed&) { return true; },
                             [](const cmd::Serve&) { return false; }, [](const cmd::Mcp&) { return false; },
                             [](const cmd::Access&) { return false; },
                             [](const cmd::Fetch&) { return true; }, [](const cmd::Follow&) { return true; },
                             [](const cmd::Tap&) { return false; }, [](const cmd::Duplex&) { return true; },
                             [](const cmd::Doctor&) { return false; }, [](const cmd::Version&) { return false; },
                             [](const cmd::Completion&) { return false; }},
                    command);
}

// Takes the command by value so that the visit can hand out mutable records. The pool and access
// subcommands are moved out of it; the other records are passed by reference and stay alive until
// their driver returns.
Result<int> dispatch_command(CliCommand command, CliContext context) {
  return std::visit(Overload{[&](cmd::Pool& c) { return cli::run_pool_command(std::move(c.subcommand), context); },
                             [&](cmd::Feed& c) { return cli::run_feed(c, context); },
                             [&](cmd::Serve& c) { return cli::run_serve(c, context); },
                             [&](cmd::Mcp& c) { return cli::run_mcp(c, context); },
                             [&](cmd::Access& c) { return cli::run_access_command(std::move(c.subcommand), context); },
                             [&](cmd::Fetch& c) { return cli::run_fetch(c, context); },
                             [&](cmd::Follow& c) { return cli::run_follow(c, context); },
                             [&](cmd::Tap& c) { return cli::run_tap(c, context); },
                             [&](cmd::Duplex& c) { return cli::run_duplex(c, context); },
                             [&](cmd::Doctor& c) { return cli::run_doctor(c, context); },
                             [&](cmd::Version&) { return run_version(context); },
                             [&](cmd::Completion& c) { return run_completion(c.shell); }},
                    command);
}

}  // namespace tarnwick::cli
