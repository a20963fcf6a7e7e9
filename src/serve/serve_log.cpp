#include "serve/serve_log.hpp"

#include <spdlog/spdlog.h>

namespace tarnwick::serve {

void log_warn_text(const std::string& text) {
  if (auto logger = spdlog::get(kServeLoggerName)) logger->warn(text);
}

void log_error_text(const std::string& text) {
  if (auto logger = spdlog::get(kServeLoggerName)) logger->error(text);
}

}  // namespace tarnwick::serve
