// Operational events of the server's HTTP engine, on the logger of the
// "tarnwick::serve" target (server_logger, startup.hpp).
// Never pass a header, cookie, body or query string to these.
#pragma once

#include <fmt/format.h>

#include <string>

namespace tarnwick::serve {

void log_warn_text(const std::string& text);
void log_error_text(const std::string& text);

template <typename... Args>
void log_warn(fmt::format_string<Args...> format, Args&&... args) {
  log_warn_text(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void log_error(fmt::format_string<Args...> format, Args&&... args) {
  log_error_text(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tarnwick::serve
