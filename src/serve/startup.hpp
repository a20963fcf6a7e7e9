// Three steps of starting a server: the limit checks made before anything
// is bound, the server's log output, and the ready file that tells a
// launcher where the server listens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "core/error.hpp"

namespace tarnwick::serve {

// ---- limits ------------------------------------------------------------------

// ---- logging -----------------------------------------------------------------

// The environment variable holding the log filter: comma-separated
// directives, each a level ("info"), a target and a level
// ("tarnwick::serve::oauth=debug") or a target alone (every level). A
// target matches the loggers whose names begin with it, the longest
// matching directive decides, and a name no directive matches logs
// nothing unless a bare level is given. Levels: trace, debug, info, warn,
// error, off, in any letter case.
inline constexpr const char* kLogFilterVariable = "TARNWICK_LOG";

inline constexpr std::string_view kServeTarget = "tarnwick::serve";
inline constexpr std::string_view kOAuthTarget = "tarnwick::serve::oauth";

class LogFilter {
 public:
  // Nothing when any directive does not parse; an empty text is "info".
  static std::optional<LogFilter> parse(std::string_view text);
  // "info".
  static LogFilter fallback();
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  std::optional<spdlog::level::level_enum> default_;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

// Installs the server's log output the first time it is called: one line
// per event on standard error, coloured only when that is a terminal and
// NO_COLOR is not set to a non-empty value, levels from kLogFilterVariable ("info" when it is unset
// or does not parse). Later calls do nothing.
void init_server_logging();
// The logger of one target, made on first use with the filter's level
// (logging is initialised first when it was not).
std::shared_ptr<spdlog::logger> server_logger(std::string_view target);

// ---- ready file --------------------------------------------------------------

inline constexpr const char* kReadyFileVariable = "TARNWICK_SERVE_READY_FILE";

// When kReadyFileVariable is set, writes the address ("127.0.0.1:9743",
// "[::1]:9743", no line feed) to that path so that a reader sees all of it
// or nothing: through a new file under a random name beside it, moved over
// the path. `Io` "failed to publish bound server address" with the system
// error as cause when that fails (an empty value names no file and fails).
core::Status publish_ready_file(const boost::asio::ip::tcp::endpoint& address);

}  // namespace tarnwick::serve
