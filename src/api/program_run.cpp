/*
 * Runs a helper program through the platform layer and turns a failed start, the exit state and
 * the printed bytes into values that callers can use.
 */
#include "api/program_run.hpp"

#include "core/utf8.hpp"

namespace tarnwick::api {
using core::Error;
using core::ErrorKind;
using core::Result;
using core::fail;
using core::lossy_utf8;
using core::trim_white_space;

Result<platform::CapturedRun> run_program(std::vector<std::string> argv, std::string_view operation) {
  auto run = platform::run_captured(argv);
  if (!run) {
    return fail(Error(ErrorKind::Io).with_message("could not " + std::string(operation)).with_io_source(run.error()));
  }
  return std::move(*run);
}

// A run ended by a signal counts as failed even when its code reads 0.
bool succeeded(const platform::CapturedRun& run) { return !run.exit.signal && run.exit.code == 0; }

std::string trimmed_text(std::string_view bytes) { return std::string(trim_white_space(lossy_utf8(bytes))); }

}  // namespace tarnwick::api
