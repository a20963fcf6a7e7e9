// The connection subcommands of `access`: the key read from a hidden prompt
// or a pipe, the connection reports, the MCP client setup commands and the
// offer to trust a server's certificate in the browser.
#include <unistd.h>

#include "api/browser_opener.hpp"
#include "api/browser_trust.hpp"
#include "api/connect_access.hpp"
#include "cli/access_support.hpp"
#include "cli/context.hpp"
#include "cli/output.hpp"
#include "cli/shell_command.hpp"
#include "core/utf8.hpp"
#include "platform/file.hpp"
#include "platform/terminal.hpp"

namespace tarnwick::cli {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::Status;
using core::escape_control_chars;
using core::fail;

namespace {

// Where browser trust lives on this system (the user's NSS database), in
// place of the other system's root store.
constexpr std::string_view kTrustStore = "browser trust store";
constexpr std::string_view kTrustScope =
    "Scope: this user's NSS database ($HOME/.pki/nssdb). Chromium-based browsers read it; other browsers keep their "
    "own stores.";

// `code` is the system error number, kept as the source of the error beside the message.
Error io_error(std::string_view message, int code) {
  return Error(ErrorKind::Io).with_message(message).with_io_source(code);
}

// Piped input is read as one line with no prompt. At a terminal the prompt goes to stderr, so that
// stdout carries only the report.
Result<std::string> read_access_key() {
  if (!platform::is_terminal(STDIN_FILENO)) {
    auto line = platform::read_line(STDIN_FILENO);
    if (!line) return fail(io_error("failed to read access key from stdin", line.error()));
    return strip_key_line(std::move(*line));
  }
  // If the prompt cannot be shown, nothing is read, so the user is not left at a silent wait.
  if (int code = write_stderr_code("Access key: "); code != 0) return fail(io_error("failed to prompt for access key", code));
  auto hidden = platform::HiddenInput::begin(STDIN_FILENO);
  // When the input cannot be hidden the key is not read at all, so it is not typed in plain sight.
  if (!hidden) return fail(Error(ErrorKind::Io).with_message("failed to hide access key input"));
  auto line = platform::read_line(STDIN_FILENO);
  if (!line) {
    // The terminal is put back before the error goes up, so that later typing shows again.
    hidden->restore();
    return fail(io_error("failed to read access key", line.error()));
  }
  // The hidden input shows no line break of its own, so this one ends the prompt line.
  write_stderr("\n");
  hidden->restore();
  return strip_key_line(std::move(*line));
}

const char* yes_no(bool value) { return value ? "yes" : "no"; }

// Each inner pair starts with a string, which makes nlohmann build an object here instead of an
// array of arrays.
nlohmann::json trust_json(const api::BrowserTrustStatus& trust) {
  return {{"certificate_sha256", trust.certificate_sha256},
          {"expires_at", trust.expires_at},
          {"installed", trust.installed},
          {"names", trust.names}};
}

// Exactly one of `trust` and `trust_failure` at most.
Status print_connection_report(const api::ConnectionStatus& status, const api::BrowserTrustStatus* trust,
                               const Error* trust_failure,
                               const std::optional<std::pair<std::string, std::string>>& setup, OutputFormat format) {
  // The structured form has the same members every time and uses null for what is not known, so
  // accepted can be true, false or null. The text form leaves out lines that have nothing to say.
  if (is_structured(format)) {
    nlohmann::json report{
        {"accepted", status.accepted ? nlohmann::json(*status.accepted) : nlohmann::json(nullptr)},
        {"browser_trust", trust != nullptr ? trust_json(*trust) : nlohmann::json(nullptr)},
        {"browser_trust_problem", trust_failure != nullptr ? nlohmann::json(trust_failure->display()) : nlohmann::json(nullptr)},
        {"credentials_saved", status.credentials_saved},
        {"destination", status.destination},
        {"mcp_setup_commands", setup ? nlohmann::json::array({setup->first, setup->second}) : nlohmann::json(nullptr)},
        {"problem", status.problem ? nlohmann::json(*status.problem) : nlohmann::json(nullptr)},
        {"reachable", status.reachable}};
    return emit_report(std::move(report), format);
  }
  // Text from the connection is escaped before printing, so control characters in it cannot act on
  // the terminal.
  std::vector<std::string> lines{
      "Server: " + escape_control_chars(status.destination) + "\n",
      std::string("Credentials saved: ") + yes_no(status.credentials_saved) + "\n",
      std::string("Reachable: ") + yes_no(status.reachable) + "\n",
      std::string("Access accepted: ") + (status.accepted ? yes_no(*status.accepted) : "unknown") + "\n"};
  // When both pointers are null, as in a status report without saved credentials, no line on trust
  // is printed.
  if (trust != nullptr) {
    lines.push_back(std::string("Certificate installed in ") + std::string(kTrustStore) + ": " +
                    yes_no(trust->installed) + "\n");
    lines.push_back("Certificate SHA-256: " + escape_control_chars(trust->certificate_sha256) + "\n");
    lines.push_back("Certificate expires: " + format_unix_time(trust->expires_at) + "\n");
  } else if (trust_failure != nullptr) {
    lines.push_back("Browser trust: unavailable (" + escape_control_chars(trust_failure->display()) + ")\n");
  }
  if (status.problem) lines.push_back("What to do: " + escape_control_chars(*status.problem) + "\n");
  if (setup) {
    lines.push_back("\nAdd Tarnwick to your MCP client:\n");
    lines.push_back("Claude Code: " + escape_control_chars(setup->first) + "\n");
    lines.push_back("Codex CLI:  " + escape_control_chars(setup->second) + "\n");
    lines.push_back("Run these commands in your shell.\n");
    lines.push_back("Then sign in from the MCP client and enter the access key in its browser approval page.\n");
    lines.push_back("The saved native connection is for Tarnwick commands; it does not sign in the MCP client.\n");
  }
  // Stops at the first line that cannot be written; the lines before it are already out.
  for (const std::string& line : lines) {
    if (auto written = write_stdout(line); !written) return written;
  }
  return {};
}

// For " y\n" both searches find index 1, so the length is 1 - 1 + 1 and the result is "y". Text of
// nothing but white space gives an empty string.
std::string trim_connection_text(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Only a failed write to stdout is an error here. A refusal, an unreadable answer or a failed
// installation returns success, because the connection does not depend on browser trust.
Status prompt_browser_trust(const api::BrowserTrustStatus& trust) {
  std::string names;
  for (const std::string& name : trust.names) names += (names.empty() ? "" : ", ") + name;
  const std::string offer = "\nBrowser certificate trust for " + escape_control_chars(trust.destination) +
                            "\nNamed addresses: " + escape_control_chars(names) +
                            "\nCertificate SHA-256: " + escape_control_chars(trust.certificate_sha256) +
                            "\nCertificate expires: " + format_unix_time(trust.expires_at) + "\n" +
                            std::string(kTrustScope) + "\n";
  if (auto written = write_stdout(offer); !written) return written;
  // If the question cannot be shown, the answer counts as no.
  if (write_stderr_code("Trust this certificate for browser access? [y/N] ") != 0) return {};
  auto answer = platform::read_line(STDIN_FILENO);
  // End of input or a read error gives an empty word, which declines like any other answer than
  // "y" or "Y"; "yes" declines too.
  const std::string word = answer ? trim_connection_text(*answer) : std::string();
  if (word != "y" && word != "Y") return {};

  // Passes the digest the user was just shown together with the destination, so both describe the
  // certificate that was agreed to.
  auto installed = api::install_browser_trust(trust.destination, trust.certificate_sha256);
  if (!installed) {
    write_stderr("Browser trust setup failed: " + escape_control_chars(installed.error().display()) +
                 ". Native access remains saved.\n");
    return {};
  }
  if (auto written = write_stdout(std::string("Certificate installed in ") + std::string(kTrustStore) +
                                  ". To remove it later: tarnwick access untrust " +
                                  escape_control_chars(trust.certificate_sha256) + "\n");
      !written) {
    return written;
  }
  // The browser is opened only after the installation succeeded. If it does not open, the
  // certificate stays installed and the command still succeeds.
  if (auto opened = api::open_browser(trust.destination); !opened) {
    write_stderr("Could not open " + escape_control_chars(trust.destination) + ": " +
                 escape_control_chars(opened.error().display()) + "\n");
  }
  return {};
}

// The saved connections live in an owner-only directory: one that others
// may open is refused as denied, and its owner can close it.
Error hint_private_connection_dir(Error error) {
  // The hint needs a path to name and does not replace one the error already has. The path is
  // quoted for the shell, and bytes that are not UTF-8 are replaced, as hints are text.
  if (error.kind() == ErrorKind::Permission && error.path() && !error.hint()) {
    error.set_hint("Make it private: chmod 700 " + shell_quote_arg(core::lossy_utf8(error.path()->string())));
  }
  return error;
}

}  // namespace

Result<int> run_access_connect(const access_args::Connect& args, const CliContext& context) {
  // The key comes first: a bad address is reported only once it is read.
  auto key = read_access_key();
  if (!key) return fail(std::move(key.error()));
  auto status = api::connect_access(args.url, *key);
  if (!status) return fail(hint_private_connection_dir(std::move(status.error())));
  const auto setup = mcp_setup_commands(status->destination);
  // A failure here does not end the command: it goes into the report as the browser trust problem.
  auto trust = api::browser_trust_status(status->destination);
  // Exactly one of the two pointers is set. Both point into `trust`, which outlives the call.
  if (auto printed = print_connection_report(*status, trust ? &*trust : nullptr, trust ? nullptr : &trust.error(),
                                             setup, context.format);
      !printed) {
    return fail(std::move(printed.error()));
  }
  // The question is asked only in text format with a terminal on both sides, so scripts are not
  // held up and structured output stays a single document. It also needs a trust status that was
  // read and a certificate not yet installed.
  if (!is_structured(context.format) && platform::is_terminal(STDIN_FILENO) && stdout_is_terminal() && trust &&
      !trust->installed) {
    if (auto prompted = prompt_browser_trust(*trust); !prompted) return fail(std::move(prompted.error()));
  }
  // The code is 0 even when the report says unreachable or not accepted; run_access_status is the
  // command whose exit code reflects those.
  return 0;
}

Result<int> run_access_status(const access_args::Status& args, const CliContext& context) {
  auto status = api::report_access_status(args.url);
  if (!status) return fail(std::move(status.error()));
  // Has three states: empty when trust was not looked up, an error when the lookup failed, or a
  // status. The two pointers below keep them apart for the report.
  std::optional<Result<api::BrowserTrustStatus>> trust;
  if (status->credentials_saved) trust = api::browser_trust_status(status->destination);
  const api::BrowserTrustStatus* shown = trust && *trust ? &**trust : nullptr;
  const Error* failure = trust && !*trust ? &trust->error() : nullptr;
  if (auto printed = print_connection_report(*status, shown, failure, std::nullopt, context.format); !printed)
    return fail(std::move(printed.error()));
  // `accepted` is optional, and an empty one does not equal true. An unknown answer therefore
  // exits with 1, like a refusal.
  return status->reachable && status->accepted == true ? 0 : 1;
}

Result<int> run_access_list(const CliContext& context) {
  auto destinations = api::list_saved_destinations();
  if (!destinations) return fail(hint_private_connection_dir(std::move(destinations.error())));
  // A default Status is a success; one of the branches below replaces it with the result of its
  // write.
  Status written;
  if (is_structured(context.format)) {
    nlohmann::json list = nlohmann::json::array();
    // The double braces make an object with one member; a single pair would be pushed as an array
    // of two strings. With no connections the result is an empty array, not the sentence of the
    // text form.
    for (const std::string& d : *destinations) list.push_back({{"destination", d}});
    written = emit_report(std::move(list), context.format);
  } else if (destinations->empty()) {
    written = write_stdout("No saved connections.\n");
  } else {
    std::string text;
    for (const std::string& d : *destinations) text += escape_control_chars(d) + "\n";
    written = write_stdout(text);
  }
  if (!written) return fail(std::move(written.error()));
  return 0;
}

// Removes what this user has saved and leaves the key on the server alone, as the text output
// says. The address is reported as typed.
Result<int> run_access_disconnect(const access_args::Disconnect& args, const CliContext& context) {
  if (auto removed = api::disconnect_access(args.url); !removed) {
    return fail(hint_private_connection_dir(std::move(removed.error())));
  }
  Status written;
  if (is_structured(context.format)) {
    written = emit_report({{"credentials_saved", false}, {"destination", args.url}}, context.format);
  } else {
    written = write_stdout("Removed saved credentials for " + escape_control_chars(args.url) +
                           ".\nThe server key remains valid until its owner revokes it.\n");
  }
  if (!written) return fail(std::move(written.error()));
  return 0;
}

// The counterpart of the installation in prompt_browser_trust, which prints the fingerprint to
// pass here. Nothing is printed on stdout unless the removal succeeded.
Result<int> run_access_untrust(const access_args::Untrust& args, const CliContext& context) {
  if (auto removed = api::remove_browser_trust(args.fingerprint); !removed) return fail(std::move(removed.error()));
  Status written;
  if (is_structured(context.format)) {
    written = emit_report({{"browser_trust_installed", false}, {"certificate_sha256", args.fingerprint}}, context.format);
  } else {
    written = write_stdout("Removed browser trust for certificate " + escape_control_chars(args.fingerprint) +
                           ".\nSaved native credentials remain available.\n");
  }
  if (!written) return fail(std::move(written.error()));
  return 0;
}

}  // namespace tarnwick::cli
