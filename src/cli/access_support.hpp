// What the files of the `access` driver share: the branches of its
// subcommands.
#pragma once

#include "cli/access.hpp"
#include "cli/option_values.hpp"
#include "cli/output.hpp"

namespace tarnwick::cli {

// JSON and YAML print the report objects; every other format prints text.
inline bool is_structured(OutputFormat format) { return is_report_format(format); }

core::Result<int> run_access_invite(const access_args::Invite& args, const CliContext& context);
core::Result<int> run_access_keys(const CliContext& context);
core::Result<int> run_access_revoke(const access_args::Revoke& args, const CliContext& context);

core::Result<int> run_access_connect(const access_args::Connect& args, const CliContext& context);
core::Result<int> run_access_status(const access_args::Status& args, const CliContext& context);
core::Result<int> run_access_list(const CliContext& context);
core::Result<int> run_access_disconnect(const access_args::Disconnect& args, const CliContext& context);
core::Result<int> run_access_untrust(const access_args::Untrust& args, const CliContext& context);

}  // namespace tarnwick::cli
