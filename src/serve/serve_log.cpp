/*
 * Sends finished text to the serve target's logger; braces in it are not read as format fields.
 */
#include "serve/serve_log.hpp"

#include <spdlog/logger.h>

#include "serve/startup.hpp"

namespace tarnwick::serve {

void log_warn_text(const std::string& text) { server_logger(kServeTarget)->warn(text); }

void log_error_text(const std::string& text) { server_logger(kServeTarget)->error(text); }

}  // namespace tarnwick::serve
