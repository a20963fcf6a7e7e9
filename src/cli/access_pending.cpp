// Stand-ins until the saved connections land.
#include "cli/access_support.hpp"

namespace tarnwick::cli {
namespace {
// The connect, status, list, disconnect and untrust commands all end here with the same Internal
// error; they ignore their arguments and context, so a call changes nothing and cannot be mistaken
// for a success.
Result<int> pending() { return fail(ErrorKind::Internal, "not built yet"); }
}  // namespace
Result<int> run_access_connect(const access_args::Connect&, const frontend::CliContext&) { return pending(); }
Result<int> run_access_status(const access_args::Status&, const frontend::CliContext&) { return pending(); }
Result<int> run_access_list(const frontend::CliContext&) { return pending(); }
Result<int> run_access_disconnect(const access_args::Disconnect&, const frontend::CliContext&) { return pending(); }
Result<int> run_access_untrust(const access_args::Untrust&, const frontend::CliContext&) { return pending(); }
}  // namespace tarnwick::cli
