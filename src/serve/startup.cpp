/*
 * Sets up the server's log output from an environment filter and publishes the bound address to a
 * file when one is asked for. The filter text is parsed into a default level plus a list of target
 * prefixes, and that result is kept in one process-wide state together with the shared stderr
 * sink. Loggers are made from this state and kept in spdlog's registry by name, so a logger takes
 * its level from the filter once, when it is created. Asking for a logger runs the one-time setup
 * first, so callers need no order of their own. Publishing the address is independent of logging
 * and reports failure through its status.
 */
#include "serve/startup.hpp"

#include <algorithm>
#include <mutex>

#include <unistd.h>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/env.hpp"
#include "platform/file.hpp"
#include "api/socket_address.hpp"

namespace tarnwick::serve {
using core::Error;
using core::ErrorKind;
using core::Status;
using core::fail;

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
  std::string lower(name);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::ranges::all_of(target, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
  });
}

// The process's log output, made once.
struct Logging {
  LogFilter filter = LogFilter::fallback();
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink;
  std::mutex mutex;  // guards making loggers
};

Logging& logging() {
  static Logging state;
  return state;
}

std::once_flag logging_once;

// The registered logger of `name`, made with the filter's level when there
// is none yet.
std::shared_ptr<spdlog::logger> registered_logger(Logging& state, std::string_view target) {
  // Held across lookup and registration: spdlog throws when a name is registered twice, which two
  // threads asking for the same new name could otherwise cause.
  std::lock_guard lock(state.mutex);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, state.sink);
  logger->set_level(state.filter.level_for(name));
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace

// ---- logging -----------------------------------------------------------------

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (true) {
    auto comma = text.find(',');
    // Without a comma left, substr with npos takes the whole remainder. Empty pieces are skipped,
    // so "info,,debug," parses and ends with debug, as a later bare level replaces an earlier one.
    std::string_view directive = trim(text.substr(0, comma));
    if (!directive.empty()) {
      auto equals = directive.find('=');
      if (equals == std::string_view::npos) {
        // Level names are tried before targets, so a bare "debug" sets the default and can't
        // select a target of that name.
        if (auto level = level_named(directive)) {
          filter.default_ = *level;
        } else if (valid_target(directive)) {
          filter.targets_.emplace_back(directive, spdlog::level::trace);
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim(directive.substr(0, equals));
        // The split is at the first '=', so "a=b=c" looks up the level "b=c" and the whole text is
        // rejected.
        auto level = level_named(trim(directive.substr(equals + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        filter.targets_.emplace_back(target, *level);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // A variable that holds no directive says no more than one that is unset.
  if (!filter.default_ && filter.targets_.empty()) return fallback();
  return filter;
}

LogFilter LogFilter::fallback() {
  LogFilter filter;
  filter.default_ = spdlog::level::info;
  return filter;
}

// Matching is by plain text prefix. With "tarnwick::serve=warn,tarnwick::serve::oauth=debug", the
// oauth target matches both directives and the longer one (22 characters against 15) gives debug,
// while tarnwick::serve matches only the first and gets warn.
spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  const std::pair<std::string, spdlog::level::level_enum>* best = nullptr;
  for (const auto& directive : targets_) {
    // The later of two equally long directives wins, as it was written last.
    if (target.starts_with(directive.first) && (best == nullptr || directive.first.size() >= best->first.size())) {
      best = &directive;
    }
  }
  if (best != nullptr) return best->second;
  // Reached without a default when only targets were given: "tarnwick::serve::oauth=debug" alone
  // leaves tarnwick::serve off.
  return default_.value_or(spdlog::level::off);
}

void init_server_logging() {
  std::call_once(logging_once, [] {
    Logging& state = logging();
    auto text = platform::env_var(kLogFilterVariable);
    if (text) {
      if (auto parsed = LogFilter::parse(*text)) state.filter = std::move(*parsed);
    }
    // Colour escapes only for a person at a terminal, never into a log file.
    auto no_color = platform::env_var("NO_COLOR");
    const bool color = platform::is_terminal(STDERR_FILENO) && (!no_color || no_color->empty());
    state.sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color ? spdlog::color_mode::always
                                                                             : spdlog::color_mode::never);
    // Comes last because making a logger reads both the filter and the sink set above.
    for (std::string_view target : {kServeTarget, kOAuthTarget}) registered_logger(state, target);
  });
}

std::shared_ptr<spdlog::logger> server_logger(std::string_view target) {
  init_server_logging();
  return registered_logger(logging(), target);
}

// ---- ready file --------------------------------------------------------------

Status publish_ready_file(const boost::asio::ip::tcp::endpoint& address) {
  auto path = platform::env_var(kReadyFileVariable);
  // An unset variable means nobody asked for the file, which counts as success.
  if (!path) return {};
  const std::string text = api::socket_address_text(address.address(), address.port());
  if (int rc = platform::replace_file_contents(*path, text); rc != 0) {
    return fail(Error(ErrorKind::Io).with_message("failed to publish bound server address").with_io_source(rc));
  }
  return {};
}

}  // namespace tarnwick::serve
