// A helper program run to its end by its absolute path with an argument
// vector, never through a shell, its output captured.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/process.hpp"

namespace tarnwick::api {

// Failing to start the program is `Io` "could not <operation>".
core::Result<platform::CapturedRun> run_program(std::vector<std::string> argv, std::string_view operation);
// Whether the program exited by itself with exit code 0.
bool succeeded(const platform::CapturedRun& run);
// The bytes a program printed, as trimmed text.
std::string trimmed_text(std::string_view bytes);

}  // namespace tarnwick::api
